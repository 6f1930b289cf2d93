// Readers of the printer settings record, printer data blobs and the layout
// of driver-data hive files.
#include "service/queues/printers/SettingsRecord.h"

#include <cstring>

#include "platform/bytes/ByteCursor.h"

namespace queues {

using platform::bytes::ByteReader;
using platform::bytes::ByteWriter;

namespace {

// The record's texts: u32 byte count n (even), then n bytes of UTF-16LE
// taken up to the first NUL.
bool readText(platform::bytes::ByteReader& c, size_t n, std::u16string& out) {
    // An odd count cannot be UTF-16 and is refused before anything is read. A count of 0 passes
    // here, so callers that need a name test for it themselves.
    return n % 2 == 0 && c.unitField(n, out);
}

void putText(platform::bytes::ByteWriter& w, const std::u16string& s) {
    // The count includes the terminating NUL: "ab" is written as 6, then four bytes of text and
    // two zero bytes. An empty text gives 2, so it still passes the parser's test for a zero
    // count.
    w.u32(uint32_t((s.size() + 1) * 2)).units(s).u16(0);
}

}  // namespace

bool parsePrinterDataBlob(const uint8_t* data, size_t size, std::vector<PrinterDataKey>& out) {
    out.clear();
    // Collected apart and moved to `out` only at the end, so a failure halfway leaves `out` empty
    // instead of partly filled.
    std::vector<PrinterDataKey> keys;
    ByteReader c(data, size);
    // The blob has no key count; keys follow each other until the bytes run out. An empty blob is
    // therefore valid and yields no keys.
    while (c.remaining() > 0) {
        PrinterDataKey key;
        uint32_t nameBytes = 0, count = 0;
        if (!c.read(nameBytes) || nameBytes == 0 || nameBytes > kMaxPrinterDataKeyNameBytes ||
            !readText(c, nameBytes, key.name) || !c.read(count))
            return false;
        // `count` comes from the data and reserves no memory; one that is too large ends at the
        // first read past the end.
        for (uint32_t i = 0; i < count; ++i) {
            PrinterDataValue value;
            uint32_t valueNameBytes = 0, dataBytes = 0;
            if (!c.read(valueNameBytes) || valueNameBytes == 0 || !readText(c, valueNameBytes, value.name) ||
                !c.read(value.type) || !c.read(dataBytes) || !c.bytes(dataBytes, value.data))
                return false;
            key.values.push_back(std::move(value));
        }
        keys.push_back(std::move(key));
    }
    out = std::move(keys);
    return true;
}

// Writes the layout parsePrinterDataBlob reads. Key names must stay within
// kMaxPrinterDataKeyNameBytes, NUL included, for the result to be parsed again.
std::vector<uint8_t> buildPrinterDataBlob(const std::vector<PrinterDataKey>& keys) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    for (const PrinterDataKey& key : keys) {
        putText(w, key.name);
        w.u32(uint32_t(key.values.size()));
        for (const PrinterDataValue& v : key.values) {
            putText(w, v.name);
            w.u32(v.type).u32(uint32_t(v.data.size())).bytes(v.data);
        }
    }
    return out;
}

// `out` is reset first and filled only on Ok, so every other outcome leaves it at its defaults.
SettingsParse parsePrinterSettingsRecord(const uint8_t* data, size_t size, PrinterSettingsRecord& out) {
    out = PrinterSettingsRecord{};
    ByteReader c(data, size);
    PrinterSettingsRecord r;
    if (!data || !c.read(r.kind) || !c.read(r.version) || !c.read(r.length)) return SettingsParse::TooShort;
    // Checked before `length` is used, so an old record is reported as such whatever its length
    // field holds.
    if (r.kind == kSettingsKindOld) return SettingsParse::OldFormat;
    // The meaning of `length` depends on the kind: here it is the size of the embedded file, for a
    // settings set the size of the DEVMODE that follows.
    if (r.kind == kSettingsKindPrintUi) {
        if (!c.bytes(r.length, r.printUiFile)) return SettingsParse::LengthPastEnd;
        out = std::move(r);
        return SettingsParse::Ok;
    }
    if (r.kind != kSettingsKindSet) return SettingsParse::UnknownKind;
    uint32_t blobBytes = 0;
    if (!c.bytes(r.length, r.devMode)) return SettingsParse::Malformed;
    // The raw bytes are kept next to the parsed keys. A blob that is complete but does not parse
    // makes the whole record malformed.
    if (!c.read(blobBytes) || !c.bytes(blobBytes, r.dsDriverBlob) ||
        !parsePrinterDataBlob(r.dsDriverBlob.data(), r.dsDriverBlob.size(), r.dsDriver))
        return SettingsParse::Malformed;
    if (!c.read(blobBytes) || !c.bytes(blobBytes, r.driverDataBlob) ||
        !parsePrinterDataBlob(r.driverDataBlob.data(), r.driverDataBlob.size(), r.driverData))
        return SettingsParse::Malformed;
    // Only version 2 and later store the flag and the separator file. Before that the flag follows
    // from the version: 1 for version 1, 0 for version 0.
    if (r.version >= 2) {
        uint8_t apply = 0;
        uint32_t pathBytes = 0;
        if (!c.read(apply) || !c.read(pathBytes) || !readText(c, pathBytes, r.separatorFile))
            return SettingsParse::Malformed;
        r.applyPerUserDevmode = apply;
    } else {
        r.applyPerUserDevmode = r.version == 1 ? 1 : 0;
    }
    out = std::move(r);
    return SettingsParse::Ok;
}

// `head` is the start of the file and `fileSize` the size of the whole file, so offsets may point
// beyond `head` but not beyond the file.
bool parseHiveFileLayout(const uint8_t* head, size_t headSize, uint64_t fileSize, HiveFileLayout& out) {
    out = HiveFileLayout{};
    if (!head || headSize > fileSize) return false;
    // The marker is the first 0xFF byte within the window. The two sizes after it may lie outside
    // the window but must be inside `head`.
    const size_t window = headSize < kHiveMarkerWindow ? headSize : kHiveMarkerWindow;
    const void* marker = std::memchr(head, 0xFF, window);
    if (!marker) return false;
    const size_t at = size_t(static_cast<const uint8_t*>(marker) - head);
    ByteReader c(head + at + 1, headSize - at - 1);
    HiveFileLayout l;
    if (!c.read(l.hiveASize) || !c.read(l.hiveBSize)) return false;
    if (l.hiveASize % 512 != 0) return false;
    // Skips the marker byte and two 4-byte sizes. With the marker at 4, sizes 1024 and 512 and a
    // file of 2000 bytes, the hives start at 13 and 1037 and the DEVMODE at 1549, with 451 bytes
    // left.
    l.hiveAOffset = uint64_t(at) + 9;
    l.hiveBOffset = l.hiveAOffset + l.hiveASize;
    l.devModeOffset = l.hiveBOffset + l.hiveBSize;
    if (l.devModeOffset > fileSize) return false;
    const uint64_t rest = fileSize - l.devModeOffset;
    // Whatever follows the second hive counts as DEVMODE, cut at the limit. A file that ends
    // exactly there is valid and gives size 0.
    l.devModeSize = uint32_t(rest < kMaxRestoredDevModeBytes ? rest : kMaxRestoredDevModeBytes);
    out = l;
    return true;
}

}  // namespace queues
