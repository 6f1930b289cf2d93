#include "platform/security/SecurityDescriptor.h"

#include <gtest/gtest.h>

#include "platform/WinError.h"
#include "testing/TempRoot.h"

using namespace platform::security;
using platform::win::ERROR_ACCESS_DENIED;
using platform::win::ERROR_SUCCESS;

namespace {

class AccessCheck : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root;

    static SecurityDescriptor sddl(const char* text) {
        SecurityDescriptor sd;
        std::string error;
        EXPECT_EQ(SecurityDescriptor::fromSddl(std::string_view(text), sd, &error), ERROR_SUCCESS) << error;
        return sd;
    }
    static Token user(uint32_t uid, std::vector<uint32_t> groups = {}) {
        Identity who;
        who.uid = uid;
        who.gid = uid;
        who.groups = std::move(groups);
        return Token(who);
    }
    static bool allowed(const SecurityDescriptor& sd, const Token& token, uint32_t desired) {
        return accessCheck(sd, token, desired, fileGenericMapping()) == ERROR_SUCCESS;
    }
};

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;

}  // namespace

TEST_F(AccessCheck, TheDefaultServicePipeDescriptor) {
    // Built-in guests get everything, anonymous nothing, authenticated users
    // and administrators read/write/execute.
    const SecurityDescriptor sd =
        sddl("D:(A;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GRGWGX;;;BA)");
    EXPECT_TRUE(allowed(sd, user(1000), kReadWrite));
    EXPECT_TRUE(allowed(sd, user(0), kReadWrite));
    EXPECT_FALSE(allowed(sd, user(1000), GENERIC_ALL));
    // nobody is anonymous and a guest: the deny comes after the guests' allow
    // of everything, so it is never reached for those rights.
    EXPECT_TRUE(allowed(sd, user(65534), kReadWrite));
    // Without the guest entry the deny applies.
    EXPECT_FALSE(allowed(sddl("D:(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;;GA;;;BG)"), user(65534), kReadWrite));
}

TEST_F(AccessCheck, EntriesAreEvaluatedInOrder) {
    struct Case {
        const char* sddl;
        uint32_t uid;
        uint32_t desired;
        bool allowed;
    };
    const Case cases[] = {
        {"D:(D;;0x2;;;BU)(A;;GA;;;WD)", 1000, GENERIC_READ, true},       // deny of other rights
        {"D:(D;;0x2;;;BU)(A;;GA;;;WD)", 1000, kReadWrite, false},        // deny first
        {"D:(A;;GA;;;WD)(D;;0x2;;;BU)", 1000, kReadWrite, true},         // allow completes first
        // Generic write holds READ_CONTROL and SYNCHRONIZE, which reading
        // needs as well: denying it denies reading too.
        {"D:(D;;GW;;;BU)(A;;GA;;;WD)", 1000, GENERIC_READ, false},
        {"D:(A;;GR;;;WD)(D;;GW;;;BU)(A;;GW;;;WD)", 1000, kReadWrite, false},  // deny before the rest
        {"D:(A;;GR;;;WD)(A;;GW;;;AU)", 1000, kReadWrite, true},          // rights add up
        {"D:(A;;GR;;;WD)", 1000, kReadWrite, false},
        {"D:", 0, GENERIC_READ, false},                                  // empty DACL: nobody
        {"D:NO_ACCESS_CONTROL", 1000, GENERIC_ALL, true},                // null DACL: everybody
        {"O:SY", 1000, GENERIC_ALL, true},                               // no DACL: everybody
        {"D:(A;;GA;;;SY)", 0, GENERIC_ALL, true},
        {"D:(A;;GA;;;SY)", 1000, GENERIC_READ, false},
        {"D:(A;;GA;;;BA)", 0, GENERIC_ALL, true},
        {"D:(A;;GA;;;BA)", 1000, GENERIC_READ, false},
        {"D:(A;IO;GA;;;WD)", 1000, GENERIC_READ, false},                 // inherit-only: not for this object
        {"D:(A;OICI;GA;;;WD)", 1000, GENERIC_READ, true},
        {"D:(A;;GA;;;CO)", 1000, GENERIC_READ, false},                   // creator owner is only a template
        {"D:(A;;FR;;;WD)", 1000, GENERIC_READ, true},                     // generic maps to specific
        {"D:(A;;FR;;;WD)", 1000, GENERIC_WRITE, false},
        {"D:(A;;0x120089;;;IU)", 1000, FILE_GENERIC_READ, true},
        {"D:(A;;GA;;;IU)", 65534, GENERIC_READ, false},                   // nobody is not interactive
        {"D:(A;;GA;;;AN)", 65534, GENERIC_READ, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sddl) + " uid " + std::to_string(c.uid));
        EXPECT_EQ(allowed(sddl(c.sddl), user(c.uid), c.desired), c.allowed);
    }
}

TEST_F(AccessCheck, UsersAndGroupsBySid) {
    const std::string userSid = sidForUid(1234).toString();
    const SecurityDescriptor sd = sddl(("D:(A;;GA;;;" + userSid + ")(A;;GR;;;S-1-22-2-77)").c_str());
    EXPECT_TRUE(sd.namesUnixGroups());
    EXPECT_TRUE(allowed(sd, user(1234), GENERIC_ALL));
    EXPECT_FALSE(allowed(sd, user(1235), GENERIC_READ));
    EXPECT_TRUE(allowed(sd, user(1235, {77}), GENERIC_READ));
    EXPECT_FALSE(allowed(sd, user(1235, {77}), GENERIC_WRITE));
    EXPECT_FALSE(sddl("D:(A;;GA;;;WD)").namesUnixGroups());
}

TEST_F(AccessCheck, OwnerAndMaximumAllowed) {
    const std::string owner = sidForUid(1500).toString();
    const SecurityDescriptor sd = sddl(("O:" + owner + "D:(A;;FR;;;WD)").c_str());
    uint32_t granted = 0;
    ASSERT_EQ(accessCheck(sd, user(1500), READ_CONTROL | WRITE_DAC, fileGenericMapping(), &granted), ERROR_SUCCESS);
    EXPECT_EQ(granted, READ_CONTROL | WRITE_DAC);
    EXPECT_EQ(accessCheck(sd, user(1501), WRITE_DAC, fileGenericMapping()), ERROR_ACCESS_DENIED);

    ASSERT_EQ(accessCheck(sd, user(1501), MAXIMUM_ALLOWED, fileGenericMapping(), &granted), ERROR_SUCCESS);
    EXPECT_EQ(granted, FILE_GENERIC_READ);
    const SecurityDescriptor denied = sddl("D:(D;;FW;;;BU)(A;;FA;;;WD)");
    ASSERT_EQ(accessCheck(denied, user(1501), MAXIMUM_ALLOWED, fileGenericMapping(), &granted), ERROR_SUCCESS);
    EXPECT_EQ(granted & FILE_GENERIC_WRITE & ~SYNCHRONIZE & ~READ_CONTROL, 0u);
    EXPECT_EQ(granted & 0x1, 0x1u);  // FILE_READ_DATA
    EXPECT_EQ(accessCheck(sddl("D:"), user(1501), MAXIMUM_ALLOWED, fileGenericMapping()), ERROR_ACCESS_DENIED);

    // OWNER RIGHTS replaces the owner's implicit rights.
    const SecurityDescriptor ownerRights = sddl(("O:" + owner + "D:(A;;FR;;;OW)").c_str());
    EXPECT_EQ(accessCheck(ownerRights, user(1500), WRITE_DAC, fileGenericMapping()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(accessCheck(ownerRights, user(1500), FILE_GENERIC_READ, fileGenericMapping()), ERROR_SUCCESS);

    // Audit rights need privileges.
    EXPECT_EQ(accessCheck(sddl("D:NO_ACCESS_CONTROL"), user(1500), ACCESS_SYSTEM_SECURITY, fileGenericMapping()),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(accessCheck(sddl("D:NO_ACCESS_CONTROL"), user(0), ACCESS_SYSTEM_SECURITY, fileGenericMapping()),
              ERROR_SUCCESS);
    // An entry cannot grant them, nor MAXIMUM_ALLOWED as a right.
    const SecurityDescriptor audit = sddl("D:(A;;0x031F01FF;;;WD)");
    ASSERT_EQ(accessCheck(audit, user(1500), MAXIMUM_ALLOWED, fileGenericMapping(), &granted), ERROR_SUCCESS);
    EXPECT_EQ(granted, FILE_ALL_ACCESS);
    EXPECT_EQ(accessCheck(audit, user(1500), ACCESS_SYSTEM_SECURITY, fileGenericMapping()), ERROR_ACCESS_DENIED);
}

TEST_F(AccessCheck, InheritanceToChildObjects) {
    const SecurityDescriptor printer =
        sddl("O:SYD:(A;;GA;;;BA)(A;OIIO;GA;;;CO)(A;CI;GR;;;WD)(A;OINP;0x20;;;AU)");
    const Sid owner = sidForUid(2001);

    const SecurityDescriptor job = inheritedDescriptor(printer, owner, std::nullopt, false);
    ASSERT_TRUE(job.dacl.has_value());
    ASSERT_EQ(job.dacl->size(), 2u);
    EXPECT_EQ((*job.dacl)[0].sid, owner);  // CREATOR OWNER became the job's owner
    EXPECT_EQ((*job.dacl)[0].flags, INHERITED_ACE);
    EXPECT_EQ((*job.dacl)[1].mask, 0x20u);
    EXPECT_EQ((*job.dacl)[1].flags, INHERITED_ACE);
    EXPECT_TRUE(allowed(job, user(2001), GENERIC_ALL));
    EXPECT_FALSE(allowed(job, user(2002), GENERIC_ALL));

    const SecurityDescriptor folder = inheritedDescriptor(printer, owner, std::nullopt, true);
    ASSERT_EQ(folder.dacl->size(), 2u);
    // The object-only entry passes through the container, still a template.
    EXPECT_EQ((*folder.dacl)[0].sid, wellknown::creatorOwner());
    EXPECT_EQ((*folder.dacl)[0].flags, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE);
    EXPECT_EQ((*folder.dacl)[1].flags, CONTAINER_INHERIT_ACE | INHERITED_ACE);

    // A container-inheritable CREATOR OWNER entry splits into an effective
    // copy for the owner and the template for what lies below.
    const SecurityDescriptor split =
        inheritedDescriptor(sddl("D:(A;OICI;GA;;;CO)"), owner, std::nullopt, true);
    ASSERT_EQ(split.dacl->size(), 2u);
    EXPECT_EQ((*split.dacl)[0], (Ace{AceType::AccessAllowed, INHERITED_ACE, GENERIC_ALL, owner}));
    EXPECT_EQ((*split.dacl)[1].sid, wellknown::creatorOwner());
    EXPECT_TRUE((*split.dacl)[1].flags & INHERIT_ONLY_ACE);
}
