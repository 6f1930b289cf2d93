// Restoring a key from a hive file. The test hive is made here: an empty hive
// (header, one bin, a root key and its security cell) written byte by byte,
// then filled through libhivex's own write calls.
#include <gtest/gtest.h>
#include <hivex.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/registry/Registry.h"
#include "platform/registry/tests/Helpers.h"
#include "testing/TempRoot.h"

using namespace platform::registry;
using namespace platform::win;
using namespace regtest;
namespace fs = std::filesystem;

namespace {

// Stores v lowest byte first. Nothing checks the range, so at + 4 must not pass the end of b.
void le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// A hive with an empty root key "ROOT".
std::vector<uint8_t> emptyHive() {
    // 0x1000 bytes of base block and 0x1000 of bin. The zero fill means that only fields with
    // another value really need writing.
    std::vector<uint8_t> b(0x2000, 0);
    // Base block.
    std::memcpy(&b[0], "regf", 4);
    // Two equal sequence numbers mark a hive whose last write was completed.
    le32(b, 0x04, 1);       // sequence numbers
    le32(b, 0x08, 1);
    le32(b, 0x14, 1);       // major version
    le32(b, 0x18, 3);       // minor version
    le32(b, 0x1C, 0);       // primary file
    le32(b, 0x20, 1);       // direct memory load
    // Cell offsets count from the first bin, at 0x1000 in the file, so 0x20 means file position
    // 0x1020.
    le32(b, 0x24, 0x20);    // root cell offset
    le32(b, 0x28, 0x1000);  // length of the bins
    le32(b, 0x2C, 1);       // clustering factor
    uint32_t sum = 0;
    // XOR of the 127 little-endian words before 0x1FC, where the result goes. It must run after
    // the header fields above are set, since a later change to any of them would make the sum
    // wrong.
    for (size_t i = 0; i < 0x1FC; i += 4) sum ^= uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | b[i + 3] << 24);
    le32(b, 0x1FC, sum);
    // The bin.
    const size_t bin = 0x1000;
    std::memcpy(&b[bin], "hbin", 4);
    le32(b, bin + 4, 0);
    le32(b, bin + 8, 0x1000);
    // Root key cell at 0x20.
    const size_t nk = bin + 0x20;
    const uint32_t nkSize = 0x58;
    // A negative size marks a cell in use: 0x58 is stored as 0xFFFFFFA8.
    le32(b, nk, uint32_t(-int32_t(nkSize)));
    std::memcpy(&b[nk + 4], "nk", 2);
    le16(b, nk + 6, 0x2C);  // hive entry, no delete, compressed name
    // 0xFFFFFFFF stands for "no cell" here and in the list fields below; zero would be read as an
    // offset.
    le32(b, nk + 0x14, 0xFFFFFFFF);                 // parent
    le32(b, nk + 0x20, 0xFFFFFFFF);                 // sub-key list
    le32(b, nk + 0x24, 0xFFFFFFFF);                 // volatile sub-key list
    le32(b, nk + 0x2C, 0xFFFFFFFF);                 // value list
    // The security cell follows directly: 0x20 + 0x58 = 0x78 from the start of the bin.
    le32(b, nk + 0x30, 0x20 + nkSize);              // security cell
    le32(b, nk + 0x34, 0xFFFFFFFF);                 // class name
    // A compressed name takes one byte per character, so "ROOT" is 4 long. It ends at 0x54, within
    // the 0x58 bytes of the cell.
    le16(b, nk + 0x4C, 4);                          // name length
    std::memcpy(&b[nk + 0x50], "ROOT", 4);
    // Security cell: a self-relative descriptor without owner, group or lists.
    const size_t sk = nk + nkSize;
    const uint32_t skSize = 0x30;
    le32(b, sk, uint32_t(-int32_t(skSize)));
    std::memcpy(&b[sk + 4], "sk", 2);
    // Security cells form a ring; the only one points to itself both ways.
    le32(b, sk + 8, 0x20 + nkSize);   // previous
    le32(b, sk + 12, 0x20 + nkSize);  // next
    le32(b, sk + 16, 1);              // references
    // The 20 bytes start at sk + 24 and end at 44, inside the 48-byte cell. Owner, group and list
    // offsets stay zero, meaning absent.
    le32(b, sk + 20, 20);             // descriptor length
    b[sk + 24] = 1;                   // revision
    le16(b, sk + 26, 0x8000);         // self-relative
    // The rest of the bin is one free cell.
    le32(b, sk + skSize, uint32_t(bin + 0x1000 - (sk + skSize)));
    return b;
}

// The result only borrows key and data, so both must outlive the hivex call that uses it. Taking
// data by non-const reference keeps temporaries out.
hive_set_value hv(const char* key, hive_type t, std::vector<uint8_t>& data) {
    hive_set_value v;
    v.key = const_cast<char*>(key);
    v.t = t;
    v.len = data.size();
    v.value = reinterpret_cast<char*>(data.data());
    return v;
}

// Writes a test hive: root values, "Sub" with values and "Sub\Deeper".
std::string writeHive(const fs::path& dir) {
    const fs::path empty = dir / "empty.hiv";
    const auto bytes = emptyHive();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before hivex opens it.
    std::ofstream(empty, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    hive_h* h = hivex_open(empty.c_str(), HIVEX_OPEN_WRITE);
    if (!h) return {};
    const hive_node_h root = hivex_root(h);
    const hive_node_h sub = hivex_node_add_child(h, root, "Sub");
    // hivex returns 0 when a node could not be added, so "Deeper" is tried only under a valid
    // parent.
    const hive_node_h deeper = sub ? hivex_node_add_child(h, sub, "Deeper") : 0;
    std::vector<uint8_t> sz = utf16Bytes(u"h\u00e9llo"), dword = dwordBytes(42), bin{1, 2, 3};
    // The multi-string holds "a", its terminator and the empty string that closes the list.
    std::vector<uint8_t> multi{'a', 0, 0, 0, 0, 0}, empty0{};
    // The empty name is the key's default value.
    hive_set_value rootValues[] = {hv("RootValue", hive_t_REG_SZ, sz), hv("", hive_t_REG_DWORD, dword)};
    hive_set_value subValues[] = {hv("Bin", hive_t_REG_BINARY, bin), hv("Multi", hive_t_REG_MULTI_SZ, multi),
                                  hv("Empty", hive_t_REG_NONE, empty0)};
    // Each call sets the whole value list of its node, so all values of a node go in together.
    const bool ok = sub && deeper && hivex_node_set_values(h, root, 2, rootValues, 0) == 0 &&
                    hivex_node_set_values(h, sub, 3, subValues, 0) == 0;
    const fs::path out = dir / "test.hiv";
    // Committing to another name leaves empty.hiv as it was. The handle is closed whether or not
    // this succeeds, and a failure gives the caller an empty path.
    const bool committed = ok && hivex_commit(h, out.c_str(), 0) == 0;
    hivex_close(h);
    return committed ? out.string() : std::string();
}

}  // namespace

// The key first gets a sub-key and a value that the hive lacks, so a restore that merged instead
// of replacing would show up in the name lists.
TEST(Hive, RestoreReplacesTheKeyContents) {
    quorvel::testing::TempRoot root;
    const std::string hive = writeHive(root.path());
    ASSERT_FALSE(hive.empty()) << "could not build the test hive";

    Key key, old;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Printers\\P1\\PrinterDriverData", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.createSubKey(u"OldSub", KEY_ALL_ACCESS, old), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"OldValue", 1), ERROR_SUCCESS);

    ASSERT_EQ(restoreKeyFromHive(key, hive), ERROR_SUCCESS) << lastErrorText();
    EXPECT_EQ(subKeyNames(key), std::vector<std::u16string>{u"Sub"});
    // The default value comes first although the hive was given "RootValue" first.
    EXPECT_EQ(valueNames(key), (std::vector<std::u16string>{u"", u"RootValue"}));
    EXPECT_EQ(readDword(key, u""), 42u);
    std::vector<uint8_t> data;
    uint32_t type = 0;
    ASSERT_EQ(key.getValue(u"RootValue", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, utf16Bytes(u"h\u00e9llo"));

    Key sub;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"Printers\\P1\\PrinterDriverData\\Sub", KEY_READ, sub), ERROR_SUCCESS);
    EXPECT_EQ(subKeyNames(sub), std::vector<std::u16string>{u"Deeper"});
    ASSERT_EQ(sub.getValue(u"Bin", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(sub.getValue(u"Multi", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    ASSERT_EQ(sub.getValue(u"Empty", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_NONE);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(setDword(old, u"x", 1), ERROR_KEY_DELETED);  // the old sub-key is gone
}

// "Keep" is the witness: after each refused restore it must still read 7.
TEST(Hive, BadHiveFilesLeaveTheKeyAlone) {
    quorvel::testing::TempRoot root;
    Key key;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Printers\\P1\\DsDriver", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"Keep", 7), ERROR_SUCCESS);

    const fs::path garbage = root.path() / "garbage.hiv";
    // At 9000 bytes this is longer than the valid 8192-byte hive, but it lacks the "regf"
    // signature.
    std::ofstream(garbage) << std::string(9000, 'z');
    auto truncated = emptyHive();
    // Keeps the whole base block, with its matching checksum, but only 0x100 bytes of a bin
    // declared as 0x1000.
    truncated.resize(0x1100);
    const fs::path cut = root.path() / "cut.hiv";
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(truncated.data()), 0x1100);
    auto badSum = emptyHive();
    // Offset 0x30 lies in the summed range, so one flipped bit makes the stored checksum wrong
    // while the bin stays intact.
    badSum[0x30] ^= 1;
    const fs::path sum = root.path() / "sum.hiv";
    std::ofstream(sum, std::ios::binary)
        .write(reinterpret_cast<const char*>(badSum.data()), std::streamsize(badSum.size()));

    struct Case {
        std::string file;
        uint32_t code;
    };
    const Case cases[] = {
        {(root.path() / "missing.hiv").string(), ERROR_FILE_NOT_FOUND},
        {garbage.string(), ERROR_REGISTRY_CORRUPT},
        {cut.string(), ERROR_REGISTRY_CORRUPT},
        {sum.string(), ERROR_REGISTRY_CORRUPT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(restoreKeyFromHive(key, c.file), c.code) << c.file;
        // The error text has to name the file that failed.
        EXPECT_NE(lastErrorText().find(c.file), std::string::npos) << lastErrorText();
        EXPECT_EQ(readDword(key, u"Keep"), 7u) << c.file;
    }

    // A good hive this time, so that the read-only handle is the reason for the refusal.
    const std::string hive = writeHive(root.path());
    ASSERT_FALSE(hive.empty());
    Key readOnly;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"Printers\\P1\\DsDriver", KEY_READ, readOnly), ERROR_SUCCESS);
    EXPECT_EQ(restoreKeyFromHive(readOnly, hive), ERROR_ACCESS_DENIED);
    // Listing the names also shows that nothing from the hive was added before the refusal.
    EXPECT_EQ(valueNames(key), std::vector<std::u16string>{u"Keep"});
}
