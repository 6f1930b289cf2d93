// ".reg" text import and export.
#include <gtest/gtest.h>

#include "platform/registry/Registry.h"
#include "platform/registry/tests/Helpers.h"
#include "testing/TempRoot.h"

using namespace platform::registry;
using namespace platform::win;
using namespace regtest;

namespace {

// One value as the store hands it back. The defaulted comparison covers name, type and bytes, so
// two dumps that differ just in the case of a value name are unequal.
struct Val {
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
    bool operator==(const Val&) const = default;
};

// Every key below `path` with its values, depth first.
std::vector<std::pair<std::u16string, std::vector<Val>>> dump(Root root, const std::u16string& path) {
    // A key that cannot be opened gives an empty list and no failure, so a tree that went missing
    // shows up as a difference from the dump taken earlier.
    std::vector<std::pair<std::u16string, std::vector<Val>>> out;
    Key key;
    if (openKey(root, path, KEY_READ, key) != ERROR_SUCCESS) return out;
    std::vector<Val> values;
    Val v;
    // The same v is refilled on each round and copied into the list; the loop stops at the first
    // code other than ERROR_SUCCESS, which is how the end of the values is reported.
    for (uint32_t i = 0; key.enumValue(i, v.name, &v.type, &v.data) == ERROR_SUCCESS; ++i) values.push_back(v);
    // Records the path the key reports, not the argument, so the spelling kept by the store takes
    // part in the comparison as well.
    out.emplace_back(key.path(), values);
    for (const auto& sub : subKeyNames(key)) {
        auto below = dump(root, path + u"\\" + sub);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

// Being a void helper, a failed ASSERT here leaves just this function; the test goes on and fails
// again where the value is expected.
void put(Key& k, std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data) {
    ASSERT_EQ(k.setValue(name, type, data.data(), uint32_t(data.size())), ERROR_SUCCESS);
}

}  // namespace

// Builds a tree of awkward names and types, dumps and exports it, deletes it, imports the text and
// compares the new dump with the first. A second export must give the same text, so the output is
// stable as well as lossless.
TEST(RegText, ExportImportRoundTripKeepsEveryTypeAndEscape) {
    quorvel::testing::TempRoot root;
    Key k, sub, deeper;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.createSubKey(u"Sub Key [1]", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
    ASSERT_EQ(sub.createSubKey(u"\u00c4\u0436", KEY_ALL_ACCESS, deeper), ERROR_SUCCESS);
    std::vector<uint8_t> longBinary(200);
    // The bytes wrap at 256, so index 37 holds 259 - 256 = 3. At 200 bytes the hex form is too
    // long for one line, which the check for a continuation relies on.
    for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = uint8_t(i * 7);
    put(k, u"", REG_SZ, utf16Bytes(u"default"));
    put(k, u"Path", REG_SZ, utf16Bytes(u"C:\\Program Files\\\"Quorvel\" \u20ac"));
    put(k, u"na\"me\\x", REG_SZ, utf16Bytes(u""));
    // The false argument leaves off the final zero character. A quoted string would come back with
    // a terminator added, so this value has to be exported as raw bytes, hex(1), to keep its
    // length.
    put(k, u"NoTerminator", REG_SZ, utf16Bytes(u"ab", false));
    put(k, u"TwoLines", REG_SZ, utf16Bytes(u"a\r\nb"));
    put(k, u"Expand", REG_EXPAND_SZ, utf16Bytes(u"%TEMP%\\x"));
    put(k, u"Dword", REG_DWORD, dwordBytes(0xDEADBEEF));
    // Two bytes under REG_DWORD do not fill a 32-bit number. The dump comparison after the import
    // requires that they come back as two bytes and are not padded to four.
    put(k, u"ShortDword", REG_DWORD, {1, 2});
    put(k, u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    put(k, u"Binary", REG_BINARY, longBinary);
    put(k, u"EmptyBinary", REG_BINARY, {});
    put(k, u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0});
    put(k, u"None", REG_NONE, {0xff});
    // A type number with no name of its own is written in hexadecimal inside the brackets, here
    // hex(12345), and must be read back the same way.
    put(k, u"Odd", 0x12345, {9});
    put(sub, u"x", REG_DWORD, dwordBytes(1));
    put(deeper, u"\u00fc", REG_SZ, utf16Bytes(u"\u00fc"));

    // Taken before the tree is deleted, as the reference for the import.
    const auto before = dump(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel");
    std::string text;
    ASSERT_EQ(exportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", text), ERROR_SUCCESS);
    // Searching backwards from position 0 can match just at the start of the text, so this checks
    // a prefix.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel]\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"Path\"=\"C:\\\\Program Files\\\\\\\"Quorvel\\\" \xe2\x82\xac\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"na\\\"me\\\\x\"=\"\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Dword\"=dword:deadbeef\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"NoTerminator\"=hex(1):61,00,62,00\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Odd\"=hex(12345):09\n"), std::string::npos) << text;
    EXPECT_NE(text.find(",\\\n  "), std::string::npos) << "long data wraps";
    // Key names are written without escapes, even with brackets in them. The import below must
    // therefore not end the path at the bracket that closes [1].
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Sub Key [1]\\\xc3\x84\xd0\xb6]\n"), std::string::npos)
        << text;

    ASSERT_EQ(deleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel"), ERROR_SUCCESS);
    ASSERT_EQ(importRegText(text), ERROR_SUCCESS) << lastErrorText();
    EXPECT_EQ(dump(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel"), before);
    std::string again;
    ASSERT_EQ(exportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", again), ERROR_SUCCESS);
    EXPECT_EQ(again, text);
}

// Feeds one import that deletes, creates and edits in both hives. Deleting a key or value that
// does not exist has to pass without an error.
TEST(RegText, ImportsUtf16WithBomDeletionsAndBothHives) {
    quorvel::testing::TempRoot root;
    Key old;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old\\Child", KEY_ALL_ACCESS, old), ERROR_SUCCESS);
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_ALL_ACCESS, old), ERROR_SUCCESS);
    // By now old refers to the HKEY_CURRENT_USER key, since the second createKey reused the
    // handle; Gone is therefore written there.
    ASSERT_EQ(setDword(old, u"Gone", 1), ERROR_SUCCESS);
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n"
        u"\r\n"
        u"; a comment\r\n"
        u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n"
        u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverThere]\r\n"
        u"\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n"
        u"@=\"d\"\r\n"
        u"\"Str\" = \"\u00e9t\u00e9\"\r\n"
        u"\"Num\"=dword:2A\r\n"
        u"\"Multi\"=hex(7):61,00,00,00,\\\r\n"
        u"  62,00,00,00,00,00\r\n"
        u"[HKCU\\Software\\Quorvel]\r\n"
        u"\"Gone\"=-\r\n"
        u"\"NeverThere\"=-\r\n"
        u"\"Kept\"=hex(2):25,00,00,00\r\n";
    // The mark ff fe announces little-endian UTF-16, so the loop writes the low byte first: U+00E9
    // becomes e9 00.
    std::string bytes = "\xff\xfe";
    for (char16_t c : text) {
        bytes.push_back(char(c & 0xFF));
        bytes.push_back(char(c >> 8));
    }
    ASSERT_EQ(importRegText(bytes), ERROR_SUCCESS) << lastErrorText();

    Key k;
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", KEY_READ, k), ERROR_SUCCESS);
    std::vector<uint8_t> data;
    uint32_t type = 0;
    ASSERT_EQ(k.getValue(u"", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, utf16Bytes(u"d"));
    ASSERT_EQ(k.getValue(u"str", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, utf16Bytes(u"\u00e9t\u00e9"));
    // dword takes fewer than eight digits and capital letters: 2A is 2 * 16 + 10 = 42.
    EXPECT_EQ(readDword(k, u"Num"), 42u);
    ASSERT_EQ(k.getValue(u"Multi", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(data, (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_READ, k), ERROR_SUCCESS);
    // An exact list shows both that Gone was removed and that deleting NeverThere did not create
    // it.
    EXPECT_EQ(valueNames(k), std::vector<std::u16string>{u"Kept"});
    ASSERT_EQ(k.getValue(u"Kept", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
}

TEST(RegText, BadTextNamesTheLineAndChangesNothing) {
    quorvel::testing::TempRoot root;
    Key k;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    // Starts with a valid deletion and a valid new value. If the import applied lines as it read
    // them, Keep would vanish and Partial would appear before the error was met.
    const std::string head = "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Partial]\n\"ok\"=dword:1\n";  // lines 1-5
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n", "line 1:"},
        {"", "line 1:"},
        {head + "\"bad\"=\"a\\nb\"\n", "line 6:"},
        {head + "\"bad\"=dword:123456789\n", "line 6:"},
        {head + "\"bad\"=dword:\n", "line 6:"},
        {head + "\"bad\"=hex:0g\n", "line 6:"},
        {head + "\"bad\"=hex:123\n", "line 6:"},
        {head + "\"bad\"=hex(zz):00\n", "line 6:"},
        {head + "\"bad\"=\"unterminated\n", "line 6:"},
        {head + "\"bad\"=\"x\" trailing\n", "line 6:"},
        {head + "\"bad\"\n", "line 6:"},
        {head + "\"bad\"=str:x\n", "line 6:"},
        {head + "\n\"bin\"=hex:00,\\\n", "line 7:"},
        {head + "[HKEY_CLASSES_ROOT\\X]\n", "line 6:"},
        {head + "[HKEY_LOCAL_MACHINE\\X\n", "line 6:"},
        {head + "[-HKEY_LOCAL_MACHINE]\n", "line 6:"},
        {head + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'x') + "]\n", "line 6:"},
        {head + "garbage\n", "line 6:"},
        {"Windows Registry Editor Version 5.00\n\"outside\"=dword:1\n", "line 2:"},
        {"Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\X]\n\"in deleted\"=dword:1\n", "line 3:"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(importRegText(c.text), ERROR_INVALID_DATA) << c.text;
        EXPECT_EQ(lastErrorText().rfind(c.line, 0), 0u) << c.text << "\n=> " << lastErrorText();
        // Looked up after each case, so the case that broke the all-or-nothing rule is the one
        // named in the failure.
        EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep", KEY_READ, k), ERROR_SUCCESS) << c.text;
        EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Partial", KEY_READ, k), ERROR_FILE_NOT_FOUND) << c.text;
    }
    // A value name that text cannot carry is refused on export rather than mangled.
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    // The bad name sits in SOFTWARE\Keep while the export below starts at SOFTWARE, so the refusal
    // has to come up from a key further down.
    ASSERT_EQ(setDword(k, u"two\nlines", 1), ERROR_SUCCESS);
    std::string out;
    EXPECT_EQ(exportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE", out), ERROR_INVALID_DATA);
}
