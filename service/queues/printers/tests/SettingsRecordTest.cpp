// The readers of printer settings records, printer data blobs and driver-data
// hive file layouts, on hand-made bytes.
#include <gtest/gtest.h>

#include "service/queues/printers/SettingsRecord.h"

using namespace queues;

namespace {

// Feeds hand-made byte sequences to the readers of printer settings and checks what they return.
// Bytes builds the inputs by chained calls: numbers go in with the low byte first, texts with a
// length in front, and reading b at the end copies the finished bytes out. The tests go from
// printer data blobs to the settings records that contain them and then to hive files, and set
// well-formed inputs against cut, oversized or inconsistent ones.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // Length in bytes (NUL included), then the UTF-16LE text and its NUL.
    Bytes& text(std::u16string_view s) {
        // The length counts bytes, not characters, and includes the NUL: K gives 4, followed by
        // 'K', 0, 0, 0.
        u32(uint32_t((s.size() + 1) * 2));
        for (char16_t c : s) u8(uint8_t(c)).u8(uint8_t(c >> 8));
        return u8(0).u8(0);
    }
};

const std::vector<PrinterDataKey> kKeys = {
    {u"PrinterDriverData", {{u"Color", 4, {1, 0, 0, 0}}, {u"Tray", 1, {'A', 0, 0, 0}}}},
    {u"DsDriver", {}},
};

}  // namespace

TEST(PrinterDataBlob, ReadsWhatWasBuilt) {
    const auto blob = buildPrinterDataBlob(kKeys);
    std::vector<PrinterDataKey> keys;
    ASSERT_TRUE(parsePrinterDataBlob(blob.data(), blob.size(), keys));
    EXPECT_EQ(keys, kKeys);
    // Null with length 0 counts as a valid blob without keys, and the result of the parse before
    // is cleared.
    ASSERT_TRUE(parsePrinterDataBlob(nullptr, 0, keys));
    EXPECT_TRUE(keys.empty());
}

TEST(PrinterDataBlob, BrokenBlobsGiveNothing) {
    const auto good = buildPrinterDataBlob(kKeys);
    std::vector<uint8_t> longName = Bytes().u32(514).b;
    // The 514 announced bytes and a value count really follow, so the name does not run past the
    // end; 514 is an even length just over the limit.
    longName.resize(longName.size() + 514 + 4, 'a');
    const struct {
        const char* what;
        std::vector<uint8_t> blob;
    } cases[] = {
        {"cut inside a value", std::vector<uint8_t>(good.begin(), good.end() - 7)},
        {"cut inside a length", std::vector<uint8_t>(good.begin(), good.begin() + 2)},
        {"key name over 512 bytes", longName},
        {"odd name length", Bytes().u32(3).u8('a').u8(0).u8(0).u32(0).b},
        {"zero name length", Bytes().u32(0).u32(0).b},
        {"value count past the end", Bytes().text(u"K").u32(0xFFFFFFFF).b},
        {"data length past the end", Bytes().text(u"K").u32(1).text(u"V").u32(3).u32(0x7FFFFFFF).u8(1).b},
    };
    for (const auto& c : cases) {
        // Filled beforehand: a failed parse has to clear the output, not just leave it alone.
        std::vector<PrinterDataKey> keys{{u"stale", {}}};
        EXPECT_FALSE(parsePrinterDataBlob(c.blob.data(), c.blob.size(), keys)) << c.what;
        EXPECT_TRUE(keys.empty()) << c.what;
    }
}

TEST(PrinterSettingsRecord, SettingsSetByVersion) {
    const auto blob = buildPrinterDataBlob(kKeys);
    const std::vector<uint8_t> devMode(220, 7);
    const struct {
        uint32_t version;
        uint32_t apply;
        std::u16string separator;
    } cases[] = {{0, 0, u""}, {1, 1, u""}, {2, 0, u"C:\\sep\\page.sep"}, {3, 1, u""}};
    for (const auto& c : cases) {
        Bytes rec;
        rec.u32(1).u32(c.version).u32(uint32_t(devMode.size())).raw(devMode);
        rec.u32(uint32_t(blob.size())).raw(blob).u32(0);
        // Below version 2 the record ends before these fields and the version gives the flag: 0
        // for version 0, 1 for version 1. From version 2 on the byte decides, as the case with
        // version 2 and flag 0 shows.
        if (c.version >= 2) rec.u8(uint8_t(c.apply)).text(c.separator);
        PrinterSettingsRecord r;
        ASSERT_EQ(parsePrinterSettingsRecord(rec.b.data(), rec.b.size(), r), SettingsParse::Ok) << c.version;
        EXPECT_EQ(r.devMode, devMode);
        EXPECT_EQ(r.dsDriver, kKeys);
        EXPECT_TRUE(r.driverData.empty());
        EXPECT_EQ(r.applyPerUserDevmode, c.apply) << c.version;
        EXPECT_EQ(r.separatorFile, c.separator) << c.version;
    }
}

TEST(PrinterSettingsRecord, KindsAndBrokenRecords) {
    const std::vector<uint8_t> file = {'[', 'x', ']'};
    // The header is 12 bytes: kind, version and a length. A length beyond the end gives
    // LengthPastEnd for a printui file but Malformed inside a settings set. The blob announced
    // with 0xFFFFFFF0 bytes would start at offset 16, and 16 + 0xFFFFFFF0 is exactly 2^32, which
    // wraps to 0 in 32-bit arithmetic.
    const struct {
        const char* what;
        std::vector<uint8_t> rec;
        SettingsParse expected;
    } cases[] = {
        {"header cut", Bytes().u32(1).u32(1).b, SettingsParse::TooShort},
        {"older format", Bytes().u32(2).u32(1).u32(0).b, SettingsParse::OldFormat},
        {"unknown kind", Bytes().u32(9).u32(1).u32(0).b, SettingsParse::UnknownKind},
        {"printui file", Bytes().u32(3).u32(1).u32(3).raw(file).b, SettingsParse::Ok},
        {"printui file shorter than its length", Bytes().u32(3).u32(1).u32(4).raw(file).b,
         SettingsParse::LengthPastEnd},
        {"devmode past the end", Bytes().u32(1).u32(1).u32(100).raw(file).b, SettingsParse::Malformed},
        {"blob length past the end", Bytes().u32(1).u32(1).u32(0).u32(0xFFFFFFF0).b, SettingsParse::Malformed},
        {"second blob missing", Bytes().u32(1).u32(1).u32(0).u32(0).b, SettingsParse::Malformed},
        {"broken blob", Bytes().u32(1).u32(1).u32(0).u32(4).u32(9).u32(0).b, SettingsParse::Malformed},
        {"separator past the end", Bytes().u32(1).u32(2).u32(0).u32(0).u32(0).u8(1).u32(40).b,
         SettingsParse::Malformed},
        {"empty settings set", Bytes().u32(1).u32(1).u32(0).u32(0).u32(0).b, SettingsParse::Ok},
    };
    for (const auto& c : cases) {
        PrinterSettingsRecord r;
        EXPECT_EQ(parsePrinterSettingsRecord(c.rec.data(), c.rec.size(), r), c.expected) << c.what;
    }
    PrinterSettingsRecord r;
    const auto rec = Bytes().u32(3).u32(1).u32(3).raw(file).u8(0xEE).b;
    ASSERT_EQ(parsePrinterSettingsRecord(rec.data(), rec.size(), r), SettingsParse::Ok);
    EXPECT_EQ(r.printUiFile, file);
}

TEST(HiveFileLayout, FindsThePartsAfterTheMarker) {
    std::vector<uint8_t> file = {'h', 'e', 'a', 'd'};
    Bytes tail;
    // Four bytes of head, the marker and two 4-byte lengths make 4 + 1 + 8 = 13, the offset of
    // hive A. Hive B follows at 13 + 1024, and the DEVMODE takes what is left, 300 bytes.
    tail.u8(0xFF).u32(1024).u32(100);
    file.insert(file.end(), tail.b.begin(), tail.b.end());
    file.resize(file.size() + 1024 + 100 + 300, 0);
    HiveFileLayout l;
    ASSERT_TRUE(parseHiveFileLayout(file.data(), file.size(), file.size(), l));
    EXPECT_EQ(l.hiveAOffset, 13u);
    EXPECT_EQ(l.hiveASize, 1024u);
    EXPECT_EQ(l.hiveBOffset, 13u + 1024);
    EXPECT_EQ(l.hiveBSize, 100u);
    EXPECT_EQ(l.devModeOffset, 13u + 1124);
    EXPECT_EQ(l.devModeSize, 300u);

    // The DEVMODE is at most 8192 bytes; nothing after hive B means none.
    ASSERT_TRUE(parseHiveFileLayout(file.data(), file.size(), file.size() + 20000, l));
    // By the file size passed in, 20300 bytes follow hive B, and the limit cuts them to 8192. The
    // buffer is shorter than that size: the reader needs just the start of the file.
    EXPECT_EQ(l.devModeSize, 8192u);
    ASSERT_TRUE(parseHiveFileLayout(file.data(), 13 + 1124, 13 + 1124, l));
    EXPECT_EQ(l.devModeSize, 0u);
}

TEST(HiveFileLayout, RefusesWhatCannotBeRead) {
    auto withMarkerAt = [](size_t at, uint32_t a, uint32_t b) {
        std::vector<uint8_t> f(at, 0);
        Bytes t;
        t.u8(0xFF).u32(a).u32(b);
        f.insert(f.end(), t.b.begin(), t.b.end());
        return f;
    };
    // Several sizes leave a single rule to refuse the input: 500 fits in the file but is no
    // multiple of 512, 9 + 512 + 10 = 531 is one more than the 530 given, and 0xFFFFFE00 is a
    // multiple of 512 that the file size rules out.
    const struct {
        const char* what;
        std::vector<uint8_t> head;
        uint64_t fileSize;
    } cases[] = {
        {"no marker", std::vector<uint8_t>(9000, 0), 9000},
        {"marker after 8192 bytes", withMarkerAt(8192, 512, 0), 8192 + 9 + 512},
        {"hive A not a multiple of 512", withMarkerAt(0, 500, 0), 9 + 500},
        {"hives past the end", withMarkerAt(0, 512, 10), 9 + 512 + 9},
        {"lengths cut", std::vector<uint8_t>{0xFF, 0, 2}, 3},
        {"lengths near 2^32", withMarkerAt(0, 0xFFFFFE00, 0xFFFFFFFF), 100},
    };
    for (const auto& c : cases) {
        HiveFileLayout l;
        EXPECT_FALSE(parseHiveFileLayout(c.head.data(), c.head.size(), c.fileSize, l)) << c.what;
    }
    HiveFileLayout l;
    // Index 8191 is the last place where the marker is found, one before the refused 8192. Two
    // empty hives are allowed.
    const auto ok = withMarkerAt(8191, 0, 0);
    EXPECT_TRUE(parseHiveFileLayout(ok.data(), ok.size(), ok.size(), l));
}
