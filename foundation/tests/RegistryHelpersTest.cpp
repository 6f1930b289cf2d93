/*
 * Checks the registry helpers by crossing them with direct platform::registry calls: values
 * written by a helper are inspected as raw bytes, and raw bytes planted directly are read through
 * a helper. The fixture creates one base key before a test body runs, because the value writers
 * refuse to work on a missing key. The tests pin down byte widths, string terminators, the values
 * that stand for failure, and which paths a recursive delete may touch. Key name checks need no
 * registry and run outside the fixture.
 */
#include "foundation/src/registry/RegistryHelpers.h"

#include <gtest/gtest.h>

#include "platform/WinError.h"
#include "testing/TempRoot.h"

namespace reg = platform::registry;

namespace {

const std::u16string kKey = u"SOFTWARE\\Quorvel";

// Gives the tests an existing kKey plus direct access that bypasses the helpers under test. A
// fatal failure in SetUp keeps the test body from running, so a broken base key shows up once and
// not as many misleading mismatches.
class RegistryHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegKey key;
        ASSERT_EQ(reg::createKey(HKEY_LOCAL_MACHINE, kKey, reg::KEY_ALL_ACCESS, key), 0u);
    }
    // Stores the bytes exactly as given under whatever type is named, which lets tests plant
    // values the helpers would not write, such as a string without a terminator or with an odd
    // byte count. The assertions return from this method only, so the calling test goes on after a
    // failure.
    void setRaw(std::u16string_view name, uint32_t type, std::vector<uint8_t> bytes) {
        RegKey key;
        ASSERT_EQ(reg::openKey(HKEY_LOCAL_MACHINE, kKey, reg::KEY_ALL_ACCESS, key), 0u);
        ASSERT_EQ(key.setValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure
    // the test still continues, with whatever data holds. Pass type only when the stored type
    // matters.
    std::vector<uint8_t> raw(std::u16string_view name, uint32_t* type = nullptr) {
        RegKey key;
        std::vector<uint8_t> data;
        EXPECT_EQ(reg::openKey(HKEY_LOCAL_MACHINE, kKey, reg::KEY_READ, key), 0u);
        EXPECT_EQ(key.getValue(name, type, data), 0u);
        return data;
    }
    // Any error from the open counts as absent, not just a missing key.
    bool keyExists(std::u16string_view path) {
        RegKey key;
        return reg::openKey(HKEY_LOCAL_MACHINE, path, reg::KEY_READ, key) == 0;
    }
    // Creates missing parents too: tests pass paths several levels deep in one call.
    void makeKey(std::u16string_view path) {
        RegKey key;
        ASSERT_EQ(reg::createKey(HKEY_LOCAL_MACHINE, path, reg::KEY_ALL_ACCESS, key), 0u);
    }

    // As a member it is constructed before SetUp makes its first registry call and destroyed after
    // the test has ended.
    quorvel::testing::TempRoot root_;
};

TEST_F(RegistryHelpersTest, NumbersRoundTripWithExactWidths) {
    EXPECT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kKey, u"d", 0x12345678));
    EXPECT_TRUE(regWriteQword(HKEY_LOCAL_MACHINE, kKey, u"q", 0x7FFFFFFFFFFFFFFFull));
    uint32_t type = 0;
    // The low byte comes first: 0x12345678 is stored as 78 56 34 12.
    EXPECT_EQ(raw(u"d", &type), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(type, reg::REG_DWORD);
    EXPECT_EQ(raw(u"q", &type).size(), 8u);
    EXPECT_EQ(type, reg::REG_QWORD);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kKey, u"d"), 0x12345678u);
    EXPECT_EQ(regReadQword(HKEY_LOCAL_MACHINE, kKey, u"q"), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(regReadDwordLegacy(HKEY_LOCAL_MACHINE, kKey, u"d"), 0x12345678u);
}

// The stored size decides and the type is ignored. A missing key, a missing value and a wrong size
// all read as 0, so callers cannot tell these from a stored 0.
TEST_F(RegistryHelpersTest, DwordReaderTakesOnlyFourBytesOfAnyKind) {
    regWriteQword(HKEY_LOCAL_MACHINE, kKey, u"eight", 5);
    setRaw(u"str4", reg::REG_SZ, {'a', 0, 'b', 0});
    setRaw(u"two", reg::REG_BINARY, {1, 2});
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kKey, u"missing"), 0u);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"x"), 0u);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kKey, u"eight"), 0u);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kKey, u"two"), 0u);
    // The units 'a' (0x0061) and 'b' (0x0062) occupy bytes 61 00 62 00, which read low byte first
    // give 0x00620061.
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kKey, u"str4"), 0x00620061u);
    EXPECT_EQ(regReadQword(HKEY_LOCAL_MACHINE, kKey, u"str4"), 0u);
}

TEST_F(RegistryHelpersTest, WritersNeverCreateKeys) {
    const std::u16string missing = u"SOFTWARE\\Quorvel\\Missing";
    EXPECT_FALSE(regWriteDword(HKEY_LOCAL_MACHINE, missing, u"x", 1));
    EXPECT_FALSE(regWriteString(HKEY_LOCAL_MACHINE, missing, u"x", u"y"));
    EXPECT_FALSE(regWriteStringLegacy(HKEY_LOCAL_MACHINE, missing, u"x", u"y"));
    EXPECT_FALSE(regWriteBinary(HKEY_LOCAL_MACHINE, missing, u"x", "ab", 2));
    // A writer that created the key and then failed would pass the checks above, so the key's
    // absence is tested separately.
    EXPECT_FALSE(keyExists(missing));
}

TEST_F(RegistryHelpersTest, Utf8TextStoresUtf16WithOneTerminator) {
    const std::string text = "Drucker \xC3\xBC \xF0\x9F\x98\x80";  // u-umlaut and U+1F600
    EXPECT_TRUE(regWriteStringUtf8(HKEY_LOCAL_MACHINE, kKey, u"t", text));
    uint32_t type = 0;
    std::vector<uint8_t> bytes = raw(u"t", &type);
    EXPECT_EQ(type, reg::REG_SZ);
    std::u16string expected = u"Drucker \u00FC \U0001F600";
    // Twelve UTF-16 units are expected, since the umlaut takes one and U+1F600 takes a surrogate
    // pair. With the terminator that makes 13 units, or 26 bytes.
    ASSERT_EQ(bytes.size(), (expected.size() + 1) * 2);
    EXPECT_EQ(bytes[bytes.size() - 1], 0);
    EXPECT_EQ(bytes[bytes.size() - 2], 0);
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"t"), expected);
    EXPECT_EQ(regReadStringUtf8(HKEY_LOCAL_MACHINE, kKey, u"t"), text);
    EXPECT_EQ(regReadStringUtf8Legacy(HKEY_LOCAL_MACHINE, kKey, u"t"), text);
    // Malformed UTF-8 stores nothing.
    EXPECT_FALSE(regWriteStringUtf8(HKEY_LOCAL_MACHINE, kKey, u"bad", "\xC3"));
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"bad"), u"");
}

// Two policies for an unterminated string: regReadString and its legacy twin give up the last unit
// as if it were the terminator, so "ab" reads as "a", while regReadStringDefaultView keeps both
// letters and still returns a terminated "abc" without its zero.
TEST_F(RegistryHelpersTest, StringReadersAndMissingTerminator) {
    setRaw(u"ab", reg::REG_SZ, {'a', 0, 'b', 0});
    // A single byte does not fill one UTF-16 unit, so the result is empty.
    setRaw(u"odd", reg::REG_SZ, {'x'});
    setRaw(u"empty", reg::REG_SZ, {});
    setRaw(u"lone", reg::REG_SZ, {0x00, 0xD8, 0, 0});  // unpaired surrogate
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"ab"), u"a");
    EXPECT_EQ(regReadStringLegacy(HKEY_LOCAL_MACHINE, kKey, u"ab"), u"a");
    EXPECT_EQ(regReadStringDefaultView(HKEY_LOCAL_MACHINE, kKey, u"ab"), u"ab");
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"odd"), u"");
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"empty"), u"");
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"missing"), u"");
    // The unit 0xD800 has no UTF-8 form, and the failed conversion yields an empty string.
    EXPECT_EQ(regReadStringUtf8(HKEY_LOCAL_MACHINE, kKey, u"lone"), "");
    regWriteString(HKEY_LOCAL_MACHINE, kKey, u"full", u"abc");
    EXPECT_EQ(regReadStringDefaultView(HKEY_LOCAL_MACHINE, kKey, u"full"), u"abc");
}

TEST_F(RegistryHelpersTest, AnsiTextGoesThroughTheWideStore) {
    EXPECT_TRUE(regWriteStringAnsi(HKEY_LOCAL_MACHINE, kKey, "narrow", "gr\xC3\xBC\xC3\x9F"));
    EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kKey, u"narrow"), u"gr\u00FC\u00DF");
    // The narrow calls carry UTF-8, so both non-ASCII letters come back as the same two-byte
    // sequences.
    EXPECT_EQ(regReadStringAnsi(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvel", "narrow"), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(regReadStringAnsi(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvel", "missing"), "");
}

// Every zero unit closes an entry, and a non-empty rest after the last zero is an entry too. So
// x,0,0 gives "x" and "", whereas a,0,b gives "a" and "b" with no empty entry.
TEST_F(RegistryHelpersTest, MultiStringEntriesKeepTheTrailingEmptyEntry) {
    setRaw(u"x", reg::REG_MULTI_SZ, {'x', 0, 0, 0, 0, 0});
    setRaw(u"ab", reg::REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0});
    setRaw(u"open", reg::REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0});
    using V = std::vector<std::u16string>;
    EXPECT_EQ(regReadMultiString(HKEY_LOCAL_MACHINE, kKey, u"x"), (V{u"x", u""}));
    EXPECT_EQ(regReadMultiString(HKEY_LOCAL_MACHINE, kKey, u"ab"), (V{u"a", u"b", u""}));
    EXPECT_EQ(regReadMultiString(HKEY_LOCAL_MACHINE, kKey, u"open"), (V{u"a", u"b"}));
    EXPECT_EQ(regReadMultiString(HKEY_LOCAL_MACHINE, kKey, u"missing"), V{});
    using N = std::vector<std::string>;
    EXPECT_EQ(regReadMultiStringAnsi(HKEY_LOCAL_MACHINE, kKey, "ab"), (N{"a", "b", ""}));
    EXPECT_EQ(regReadMultiStringAnsi(HKEY_LOCAL_MACHINE, kKey, "missing"), N{});
}

// The size output is written on failure only: the stored size when the buffer is too short, 0 when
// the value is missing. The marker 77 shows whether a call touched it, so a caller must not take a
// length from it after success.
TEST_F(RegistryHelpersTest, BinaryReaderSizeProtocol) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(regWriteBinary(HKEY_LOCAL_MACHINE, kKey, u"bin", data, 5));
    uint8_t buffer[8] = {};
    uint32_t needed = 77;
    EXPECT_FALSE(regReadBinary(HKEY_LOCAL_MACHINE, kKey, u"bin", buffer, 0, &needed));
    EXPECT_EQ(needed, 5u);
    needed = 77;
    EXPECT_FALSE(regReadBinary(HKEY_LOCAL_MACHINE, kKey, u"bin", buffer, 4, &needed));
    EXPECT_EQ(needed, 5u);
    EXPECT_EQ(buffer[0], 0);  // nothing copied into a short buffer
    needed = 77;
    EXPECT_TRUE(regReadBinary(HKEY_LOCAL_MACHINE, kKey, u"bin", buffer, sizeof buffer, &needed));
    EXPECT_EQ(needed, 77u);
    EXPECT_EQ(buffer[4], 5);
    EXPECT_FALSE(regReadBinary(HKEY_LOCAL_MACHINE, kKey, u"missing", buffer, sizeof buffer, &needed));
    EXPECT_EQ(needed, 0u);
}

TEST_F(RegistryHelpersTest, DeleteValueAndKey) {
    regWriteDword(HKEY_LOCAL_MACHINE, kKey, u"v", 1);
    EXPECT_TRUE(regDeleteValue(HKEY_LOCAL_MACHINE, kKey, u"v"));
    EXPECT_FALSE(regDeleteValue(HKEY_LOCAL_MACHINE, kKey, u"v"));
    makeKey(u"SOFTWARE\\Quorvel\\A\\B");
    // A key that still has a subkey is refused, so the plain delete has to work from the leaf
    // upwards.
    EXPECT_NE(regDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\A"), 0u);
    EXPECT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\A\\B"), 0u);
    EXPECT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\A"), 0u);
}

TEST_F(RegistryHelpersTest, OpenAndCreateKey) {
    RegKey key;
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\New", reg::KEY_READ, key),
              platform::win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\New", reg::KEY_ALL_ACCESS, key), 0u);
    key.close();
    EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\New", reg::KEY_READ, key), 0u);
}

TEST_F(RegistryHelpersTest, DeleteKeyTreeRemovesEveryLevel) {
    makeKey(u"SOFTWARE\\Quorvel\\T\\a\\x");
    makeKey(u"SOFTWARE\\Quorvel\\T\\a\\y");
    makeKey(u"SOFTWARE\\Quorvel\\T\\b");
    // Shares the leading text of T without lying below it, which catches a delete that matches by
    // string prefix.
    makeKey(u"SOFTWARE\\Quorvel\\Tsibling");
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\T\\a\\x", u"v", 1);
    EXPECT_TRUE(regDeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\T"));
    EXPECT_FALSE(keyExists(u"SOFTWARE\\Quorvel\\T"));
    EXPECT_TRUE(keyExists(u"SOFTWARE\\Quorvel\\Tsibling"));
    EXPECT_TRUE(keyExists(kKey));
    // A missing key counts as gone.
    EXPECT_TRUE(regDeleteKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\T"));
    EXPECT_TRUE(regDeleteMachineKeyTree(u"SOFTWARE\\Quorvel\\Nothing\\Here"));
}

TEST_F(RegistryHelpersTest, DeleteKeyTreeHandlesPathsBeyondFiveHundredTwentyCharacters) {
    // 40 levels of 20-character names: the full paths run past 800 characters.
    std::u16string path = u"SOFTWARE\\Quorvel\\Deep";
    std::u16string deepest = path;
    // Each round adds 20 units: a backslash, "level-" and 13 letters. With the 21 of the base path
    // the total is 21 + 40 * 20 = 821.
    for (int i = 0; i < 40; ++i) deepest += u"\\level-" + std::u16string(13, static_cast<char16_t>(u'a' + i % 26));
    ASSERT_GT(deepest.size(), 800u);
    makeKey(deepest);
    makeKey(path + u"\\other");
    // A sibling whose name is the first 519 characters of the deep path must survive:
    // a cut path would have named it.
    std::u16string cut = deepest.substr(0, 519);
    while (cut.back() == u'\\') cut.pop_back();
    // The cut falls inside the 25th level: 21 + 24 * 20 = 501, leaving 18 units, which are the
    // backslash, "level-" and 11 of the 13 letters. The key made here is therefore a neighbour of
    // the real 25th level.
    makeKey(cut + u"-keep");
    regWriteDword(HKEY_LOCAL_MACHINE, deepest, u"v", 7);
    EXPECT_TRUE(regDeleteMachineKeyTree(deepest));
    EXPECT_FALSE(keyExists(deepest));
    EXPECT_TRUE(keyExists(cut + u"-keep"));
    EXPECT_TRUE(regDeleteKeyTree(HKEY_LOCAL_MACHINE, path));
    EXPECT_FALSE(keyExists(path));
}

// Joining a parent path with an empty name leaves a trailing backslash. If that were read as the
// parent itself, the whole Models tree would go, so such paths are refused before anything is
// deleted.
TEST_F(RegistryHelpersTest, DeleteKeyTreeRefusesPathsWithEmptyElements) {
    makeKey(u"SOFTWARE\\Quorvel\\Models\\m");
    for (std::u16string bad : {u"", u"\\", u"SOFTWARE\\Quorvel\\Models\\", u"SOFTWARE\\\\Quorvel",
                               u"\\SOFTWARE\\Quorvel\\Models"}) {
        EXPECT_FALSE(regDeleteKeyTree(HKEY_LOCAL_MACHINE, bad));
    }
    EXPECT_TRUE(keyExists(u"SOFTWARE\\Quorvel\\Models\\m"));
}

TEST(RegistryKeyNameTest, KeyNameElements) {
    EXPECT_TRUE(regIsKeyNameElement(u"9593F674-2B93-4aa2-A302-EB33E905188A"));
    EXPECT_TRUE(regIsKeyNameElement(std::u16string(255, u'a')));
    EXPECT_FALSE(regIsKeyNameElement(std::u16string(256, u'a')));
    EXPECT_FALSE(regIsKeyNameElement(u""));
    EXPECT_FALSE(regIsKeyNameElement(u"..\\Servers"));
    // The explicit length keeps the embedded zero in the string; without it the constructor would
    // stop after "a".
    EXPECT_FALSE(regIsKeyNameElement(std::u16string(u"a\0b", 3)));
}

}  // namespace
