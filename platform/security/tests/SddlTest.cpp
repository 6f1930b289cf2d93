/*
 * Checks the conversion of security descriptors between SDDL text, the SecurityDescriptor
 * structure and the self-relative binary form. Tables of accepted and refused strings fix what the
 * text parser takes and which error it gives. Round trips then compare the structures, because
 * different texts can mean the same descriptor. The last tests feed both parsers truncated,
 * damaged and randomly edited input, and whatever they accept must survive being written and read
 * again.
 */
#include "platform/security/SecurityDescriptor.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/WinError.h"
#include "testing/TempRoot.h"

using namespace platform::security;
using platform::win::ERROR_INVALID_PARAMETER;
using platform::win::ERROR_NONE_MAPPED;
using platform::win::ERROR_SUCCESS;

namespace {

class Sddl : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root;
};

// Dereferences the parse result without a check, so it is meant for literals known to be valid
// SIDs.
Sid S(const char* text) { return *Sid::parse(std::string_view(text)); }

}  // namespace

// Entry order is compared as well, since access checks walk a DACL from the front and a deny entry
// works by its position.
TEST_F(Sddl, ParsesTheDescriptorsThePipesUse) {
    SecurityDescriptor sd;
    std::string error;
    ASSERT_EQ(SecurityDescriptor::fromSddl(
                  std::u16string_view(u"D:(A;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GRGWGX;;;BA)"),
                  sd, &error),
              ERROR_SUCCESS)
        << error;
    EXPECT_TRUE(sd.control & SE_DACL_PRESENT);
    // The string has no O: part, so the owner must stay absent and not be filled with a default.
    EXPECT_FALSE(sd.owner.has_value());
    ASSERT_TRUE(sd.dacl.has_value());
    ASSERT_EQ(sd.dacl->size(), 4u);
    // Rights written side by side are combined: GRGWGX gives the three generic bits in one mask.
    const Ace expected[] = {
        {AceType::AccessAllowed, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, S("S-1-5-32-546")},
        {AceType::AccessDenied, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, S("S-1-5-7")},
        {AceType::AccessAllowed, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
         GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, S("S-1-5-11")},
        {AceType::AccessAllowed, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
         GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, S("S-1-5-32-544")},
    };
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*sd.dacl)[i], expected[i]) << i;
}

TEST_F(Sddl, TableOfAcceptedStrings) {
    // One row holds the input and what must come out of it. Of the entries in the DACL only the
    // first is compared in detail.
    struct Case {
        const char* sddl;
        const char* owner;       // "" when absent
        uint16_t control;        // without SE_SELF_RELATIVE
        size_t aces;             // DACL entries; SIZE_MAX for a null DACL
        uint8_t firstFlags;
        uint32_t firstMask;
        const char* firstSid;
    };
    // The rows cover DACL flags, symbolic, hexadecimal and decimal masks, SIDs as aliases or in
    // full, and spaces between tokens. "D:" is an empty DACL, which grants nothing, while
    // NO_ACCESS_CONTROL is a null DACL, which restricts nothing; mixing them up would turn a
    // locked object into an open one.
    const Case cases[] = {
        {"O:SYG:SYD:P(A;;FA;;;SY)", "S-1-5-18", SE_DACL_PRESENT | SE_DACL_PROTECTED, 1, 0, FILE_ALL_ACCESS, "S-1-5-18"},
        {"D:PAI(D;OICIIONP;0x1f01ff;;;WD)", "", SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, 1,
         OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE, 0x1f01ff,
         "S-1-1-0"},
        {"D:(A;ID;KR;;;BU)", "", SE_DACL_PRESENT, 1, INHERITED_ACE, KEY_READ_RIGHTS, "S-1-5-32-545"},
        {"D:(A;;KAKW;;;CO)", "", SE_DACL_PRESENT, 1, 0, KEY_ALL_ACCESS_RIGHTS | KEY_WRITE_RIGHTS, "S-1-3-0"},
        {"D:(A;;FRFWFX;;;IU)", "", SE_DACL_PRESENT, 1, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE,
         "S-1-5-4"},
        {"D:(A;;RCSDWDWO;;;NS)", "", SE_DACL_PRESENT, 1, 0, READ_CONTROL | DELETE_RIGHT | WRITE_DAC | WRITE_OWNER,
         "S-1-5-20"},
        {"D:(A;;1179785;;;LS)", "", SE_DACL_PRESENT, 1, 0, 1179785, "S-1-5-19"},
        {"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001", SE_DACL_PRESENT, 1, 0,
         GENERIC_ALL, "S-1-5-21-1-2-3-1001"},
        {"D:(A;;GA;;;S-1-22-2-7)", "", SE_DACL_PRESENT, 1, 0, GENERIC_ALL, "S-1-22-2-7"},
        {"  O:BA G:BU D: ( A ; OI ; GR ; ; ; WD ) ", "S-1-5-32-544", SE_DACL_PRESENT, 1, OBJECT_INHERIT_ACE,
         GENERIC_READ, "S-1-1-0"},
        {"D:", "", SE_DACL_PRESENT, 0, 0, 0, ""},
        {"D:NO_ACCESS_CONTROL", "", SE_DACL_PRESENT, SIZE_MAX, 0, 0, ""},
        {"O:SY", "S-1-5-18", 0, SIZE_MAX, 0, 0, ""},
        {"D:(A;;GA;;;SY)S:(AU;SAFA;GA;;;WD)", "", SE_DACL_PRESENT | SE_SACL_PRESENT, 1, 0, GENERIC_ALL, "S-1-5-18"},
        {"", "", 0, SIZE_MAX, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        SecurityDescriptor sd;
        std::string error;
        ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view(c.sddl), sd, &error), ERROR_SUCCESS) << error;
        EXPECT_EQ(sd.owner ? sd.owner->toString() : "", c.owner);
        EXPECT_EQ(sd.control, c.control);
        // A null DACL and a missing one both leave dacl without a value. They differ in the
        // control field alone, where the null DACL still sets SE_DACL_PRESENT.
        if (c.aces == SIZE_MAX) {
            EXPECT_FALSE(sd.dacl.has_value());
            EXPECT_FALSE(sd.hasDacl());
            continue;
        }
        ASSERT_TRUE(sd.dacl.has_value());
        ASSERT_EQ(sd.dacl->size(), c.aces);
        // An empty DACL has no first entry, so front() must not be called.
        if (c.aces == 0) continue;
        EXPECT_EQ(sd.dacl->front().flags, c.firstFlags);
        EXPECT_EQ(sd.dacl->front().mask, c.firstMask);
        EXPECT_EQ(sd.dacl->front().sid.toString(), c.firstSid);
    }
}

TEST_F(Sddl, MachineRelativeAliasesUseTheMachineDomain) {
    SecurityDescriptor sd;
    // LA and DU have no fixed SID: they are RIDs 500 and 513 below the SID of this machine, so the
    // same text means different accounts on different machines.
    ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view("D:(A;;GA;;;LA)(A;;GR;;;DU)"), sd), ERROR_SUCCESS);
    EXPECT_EQ((*sd.dacl)[0].sid, machineSid().withRid(500));
    EXPECT_EQ((*sd.dacl)[1].sid, machineSid().withRid(513));
}

TEST_F(Sddl, TableOfRefusedStrings) {
    struct Case {
        const char* sddl;
        uint32_t error;
    };
    // Three kinds of failure are kept apart: broken syntax, an alias that nobody knows, and a SID
    // that is written out but has a wrong revision, a number above 32 bits or too many parts. Half
    // a flag such as "O", an empty rights field, a repeated section and trailing text all count as
    // syntax errors.
    const Case cases[] = {
        {"X:SY", ERROR_INVALID_PARAMETER},
        {"D:(A;;GA;;;ZZ)", ERROR_NONE_MAPPED},
        {"O:QQ", ERROR_NONE_MAPPED},
        {"D:(A;;GA;;;S-1-5-)", ERROR_INVALID_PARAMETER},
        {"D:(A;;GA;;;S-2-5-18)", ERROR_INVALID_SID},
        {"D:(A;;GA;;;S-1-5-99999999999)", ERROR_INVALID_SID},
        {"O:S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", ERROR_INVALID_SID},
        {"D:(A;;GA;;;SY", ERROR_INVALID_PARAMETER},
        {"D:(A;;GA;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(Q;;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(AU;;GA;;;SY)", ERROR_INVALID_PARAMETER},          // audit entries belong in the SACL
        {"S:(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;XX;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;O;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;;GQ;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;;0xZZ;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;;0x100000000;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;;;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(OA;;GA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;;GA;x;;SY)", ERROR_INVALID_PARAMETER},
        {"D:Q(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:NO_ACCESS_CONTROL(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"D:(A;;GA;;;SY)D:(A;;GA;;;SY)", ERROR_INVALID_PARAMETER},
        {"O:SYO:BA", ERROR_INVALID_PARAMETER},
        {"O:SYx", ERROR_INVALID_PARAMETER},
        {"D:(A;;GA;;;SY)junk", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        SecurityDescriptor sd;
        // The output starts with a known owner, so a parser that filled it in piece by piece would
        // be noticed.
        sd.owner = S("S-1-5-18");
        std::string error;
        EXPECT_EQ(SecurityDescriptor::fromSddl(std::string_view(c.sddl), sd, &error), c.error);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(sd.owner, S("S-1-5-18")) << "a failed parse must leave the output alone";
    }
    SecurityDescriptor sd;
    // Characters outside ASCII are a syntax error, not an unknown alias. The call also shows that
    // the error text can be left out.
    EXPECT_EQ(SecurityDescriptor::fromSddl(std::u16string_view(u"D:(A;;GA;;;\u00e9\u00e9)"), sd),
              ERROR_INVALID_PARAMETER);
}

TEST_F(Sddl, TextAndBinaryFormsRoundTrip) {
    // Where a SID stands right before "D:", the D is a hexadecimal digit too. In "0x100000000D:"
    // the parser must end the authority before that D, or the DACL section would vanish into the
    // number.
    const char* texts[] = {
        "O:SYG:BAD:PAI(A;OICI;FA;;;SY)(D;CIIO;GW;;;BG)(A;;0x1234;;;S-1-5-21-9-8-7-1500)",
        "D:(A;OICI;GRGWGX;;;AU)(A;OICIID;KR;;;BU)S:(AU;FA;GA;;;WD)",
        "D:NO_ACCESS_CONTROL",
        "O:S-1-22-2-44D:",
        "O:S-1-0x100000000D:(A;;GA;;;WD)",
        "O:SYG:S-1-0x20000000016D:AR(A;ID;FR;;;S-1-22-1-1000)",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        SecurityDescriptor sd;
        ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view(text), sd), ERROR_SUCCESS);

        SecurityDescriptor again;
        // The written text is parsed again and compared as a structure, because toSddl() may spell
        // flags and rights differently from the input.
        ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view(sd.toSddl()), again), ERROR_SUCCESS) << sd.toSddl();
        EXPECT_EQ(again, sd) << sd.toSddl();

        const std::vector<uint8_t> bytes = sd.toSelfRelative();
        SecurityDescriptor fromBytes;
        ASSERT_EQ(SecurityDescriptor::fromSelfRelative(bytes.data(), bytes.size(), fromBytes), ERROR_SUCCESS);
        EXPECT_EQ(fromBytes, sd);
    }
    SecurityDescriptor sd;
    ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view("O:SYD:(A;OICI;FA;;;BA)"), sd), ERROR_SUCCESS);
    // Here the exact text matters: aliases and symbolic rights must be used where they exist, not
    // full SIDs and numbers.
    EXPECT_EQ(sd.toSddl(), "O:SYD:(A;OICI;FA;;;BA)");
}

TEST_F(Sddl, AnAclMustFitTheBinaryForm) {
    // 8 bytes of header and 16 per entry with "S-1-1" (no sub-authorities):
    // 4095 entries fill 65528 bytes, one more passes 65535.
    std::string text = "D:";
    for (int i = 0; i < 4095; ++i) text += "(A;;0x1;;;S-1-1)";
    SecurityDescriptor sd;
    ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view(text), sd), ERROR_SUCCESS);
    const std::vector<uint8_t> bytes = sd.toSelfRelative();
    SecurityDescriptor back;
    ASSERT_EQ(SecurityDescriptor::fromSelfRelative(bytes.data(), bytes.size(), back), ERROR_SUCCESS);
    EXPECT_EQ(back, sd);

    // The size field of an ACL has 16 bits. 4096 entries need 65544 bytes, which would wrap to 8,
    // so the parser has to refuse the text before anything can be written from it.
    text += "(A;;0x1;;;S-1-1)";
    std::string error;
    EXPECT_EQ(SecurityDescriptor::fromSddl(std::string_view(text), sd, &error), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(error.empty());
}

TEST_F(Sddl, DamagedBinaryFormsAreRefused) {
    SecurityDescriptor sd;
    ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view("O:SYG:SYD:(A;;GA;;;WD)(D;;GW;;;BG)"), sd), ERROR_SUCCESS);
    const std::vector<uint8_t> good = sd.toSelfRelative();
    // Every truncation fails cleanly.
    for (size_t n = 0; n < good.size(); ++n) {
        SecurityDescriptor out;
        EXPECT_NE(SecurityDescriptor::fromSelfRelative(good.data(), n, out), ERROR_SUCCESS) << n;
    }
    // Offsets and counts pointing outside the block.
    for (const size_t at : {4u, 8u, 16u}) {
        // The positions are the header's offsets for owner, group and DACL. The two bytes make the
        // low half 0xFFF0, or 65520, far beyond this small block. Position 12 is left out because
        // there is no SACL.
        std::vector<uint8_t> bad = good;
        bad[at] = 0xF0;
        bad[at + 1] = 0xFF;
        SecurityDescriptor out;
        EXPECT_NE(SecurityDescriptor::fromSelfRelative(bad.data(), bad.size(), out), ERROR_SUCCESS) << at;
    }
    std::vector<uint8_t> bad = good;
    // Two bytes are enough to read the DACL offset because the block is far smaller than 64 KiB.
    const size_t dacl = bad[16] | bad[17] << 8;
    // The entry count sits four bytes into the ACL header. The ACL has two entries, so a reader
    // that trusted the 9 would run past its end.
    bad[dacl + 4] = 9;  // more ACEs than the ACL holds
    SecurityDescriptor out;
    EXPECT_EQ(SecurityDescriptor::fromSelfRelative(bad.data(), bad.size(), out), ERROR_INVALID_ACL);
}

TEST_F(Sddl, MangledInputNeverBreaksTheParsers) {
    const std::string seeds[] = {
        "O:SYG:BAD:PAI(A;OICI;FA;;;SY)(D;CIIO;GW;;;BG)(A;;0x1234;;;S-1-5-21-9-8-7-1500)S:(AU;FA;GA;;;WD)",
        "D:(A;OICI;GRGWGX;;;AU)(A;OICIID;KR;;;BU)",
    };
    const std::string alphabet = "OGDSAIPNC:;()-0123456789xXSYBAWDUGRFK _";
    // The fixed seed makes the generator give the same numbers in each run, so a failure can be
    // repeated.
    std::mt19937 random(12345);
    for (const std::string& seed : seeds) {
        SecurityDescriptor base;
        ASSERT_EQ(SecurityDescriptor::fromSddl(std::string_view(seed), base), ERROR_SUCCESS);
        const std::vector<uint8_t> bytes = base.toSelfRelative();
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            std::vector<uint8_t> block = bytes;
            // One to four edits a round keep the input close to valid, so that it gets past the
            // first checks. They remove at most 16 characters, fewer than either seed has, so the
            // text never becomes empty and the remainder stays defined.
            for (int edits = 1 + int(random() % 4); edits > 0; --edits) {
                const size_t at = random() % text.size();
                switch (random() % 3) {
                    case 0: text[at] = alphabet[random() % alphabet.size()]; break;
                    case 1: text.erase(at, 1 + random() % 4); break;
                    default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                }
                block[random() % block.size()] = uint8_t(random());
            }
            // About a quarter of the blocks are also cut short, down to no bytes at all in some
            // cases.
            if (random() % 4 == 0) block.resize(random() % block.size());
            SecurityDescriptor sd;
            // Refusal is a fine outcome here. The test makes demands only on input that was
            // accepted, which must come back equal.
            if (SecurityDescriptor::fromSddl(std::string_view(text), sd) == ERROR_SUCCESS) {
                SecurityDescriptor again;
                EXPECT_EQ(SecurityDescriptor::fromSddl(std::string_view(sd.toSddl()), again), ERROR_SUCCESS) << text;
                EXPECT_EQ(again, sd) << text;
            }
            if (SecurityDescriptor::fromSelfRelative(block.data(), block.size(), sd) == ERROR_SUCCESS) {
                const std::vector<uint8_t> out = sd.toSelfRelative();
                SecurityDescriptor again;
                EXPECT_EQ(SecurityDescriptor::fromSelfRelative(out.data(), out.size(), again), ERROR_SUCCESS);
                EXPECT_EQ(again, sd);
                // What was stored can always be shown and read back as text.
                SecurityDescriptor fromText;
                // Only success is required of this last step; the result is not compared with sd.
                EXPECT_EQ(SecurityDescriptor::fromSddl(std::string_view(sd.toSddl()), fromText), ERROR_SUCCESS)
                    << sd.toSddl();
            }
        }
    }
}
