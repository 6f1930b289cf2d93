// Readers of the printer settings record, printer data blobs and the layout
// of driver-data hive files.
#include "service/queues/printers/SettingsRecord.h"

#include <cstring>

namespace queues {

namespace {

// Reads little-endian numbers and byte runs, never past the end.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - pos_; }
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4) return false;
        const uint8_t* p = data_ + pos_;
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pos_ += 4;
        return true;
    }
    bool bytes(size_t n, std::vector<uint8_t>& out) {
        if (left() < n) return false;
        out.assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return true;
    }
    // UTF-16LE text of n bytes (n even), up to its first NUL.
    bool text(size_t n, std::u16string& out) {
        if (n % 2 != 0 || left() < n) return false;
        out.clear();
        for (size_t i = 0; i < n; i += 2) {
            const char16_t c = char16_t(data_[pos_ + i] | data_[pos_ + i + 1] << 8);
            if (c == 0) break;
            out.push_back(c);
        }
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void putText(std::vector<uint8_t>& out, const std::u16string& s) {
    putU32(out, uint32_t((s.size() + 1) * 2));
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

bool parsePrinterDataBlob(const uint8_t* data, size_t size, std::vector<PrinterDataKey>& out) {
    out.clear();
    std::vector<PrinterDataKey> keys;
    Cursor c(data, size);
    while (c.left() > 0) {
        PrinterDataKey key;
        uint32_t nameBytes = 0, count = 0;
        if (!c.u32(nameBytes) || nameBytes == 0 || nameBytes > kMaxPrinterDataKeyNameBytes ||
            !c.text(nameBytes, key.name) || !c.u32(count))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            PrinterDataValue value;
            uint32_t valueNameBytes = 0, dataBytes = 0;
            if (!c.u32(valueNameBytes) || valueNameBytes == 0 || !c.text(valueNameBytes, value.name) ||
                !c.u32(value.type) || !c.u32(dataBytes) || !c.bytes(dataBytes, value.data))
                return false;
            key.values.push_back(std::move(value));
        }
        keys.push_back(std::move(key));
    }
    out = std::move(keys);
    return true;
}

std::vector<uint8_t> buildPrinterDataBlob(const std::vector<PrinterDataKey>& keys) {
    std::vector<uint8_t> out;
    for (const PrinterDataKey& key : keys) {
        putText(out, key.name);
        putU32(out, uint32_t(key.values.size()));
        for (const PrinterDataValue& v : key.values) {
            putText(out, v.name);
            putU32(out, v.type);
            putU32(out, uint32_t(v.data.size()));
            out.insert(out.end(), v.data.begin(), v.data.end());
        }
    }
    return out;
}

SettingsParse parsePrinterSettingsRecord(const uint8_t* data, size_t size, PrinterSettingsRecord& out) {
    out = PrinterSettingsRecord{};
    Cursor c(data, size);
    PrinterSettingsRecord r;
    if (!data || !c.u32(r.kind) || !c.u32(r.version) || !c.u32(r.length)) return SettingsParse::TooShort;
    if (r.kind == kSettingsKindOld) return SettingsParse::OldFormat;
    if (r.kind == kSettingsKindPrintUi) {
        if (!c.bytes(r.length, r.printUiFile)) return SettingsParse::LengthPastEnd;
        out = std::move(r);
        return SettingsParse::Ok;
    }
    if (r.kind != kSettingsKindSet) return SettingsParse::UnknownKind;
    uint32_t blobBytes = 0;
    if (!c.bytes(r.length, r.devMode)) return SettingsParse::Malformed;
    if (!c.u32(blobBytes) || !c.bytes(blobBytes, r.dsDriverBlob) ||
        !parsePrinterDataBlob(r.dsDriverBlob.data(), r.dsDriverBlob.size(), r.dsDriver))
        return SettingsParse::Malformed;
    if (!c.u32(blobBytes) || !c.bytes(blobBytes, r.driverDataBlob) ||
        !parsePrinterDataBlob(r.driverDataBlob.data(), r.driverDataBlob.size(), r.driverData))
        return SettingsParse::Malformed;
    if (r.version >= 2) {
        uint8_t apply = 0;
        uint32_t pathBytes = 0;
        if (!c.u8(apply) || !c.u32(pathBytes) || !c.text(pathBytes, r.separatorFile)) return SettingsParse::Malformed;
        r.applyPerUserDevmode = apply;
    } else {
        r.applyPerUserDevmode = r.version == 1 ? 1 : 0;
    }
    out = std::move(r);
    return SettingsParse::Ok;
}

bool parseHiveFileLayout(const uint8_t* head, size_t headSize, uint64_t fileSize, HiveFileLayout& out) {
    out = HiveFileLayout{};
    if (!head || headSize > fileSize) return false;
    const size_t window = headSize < kHiveMarkerWindow ? headSize : kHiveMarkerWindow;
    const void* marker = std::memchr(head, 0xFF, window);
    if (!marker) return false;
    const size_t at = size_t(static_cast<const uint8_t*>(marker) - head);
    Cursor c(head + at + 1, headSize - at - 1);
    HiveFileLayout l;
    if (!c.u32(l.hiveASize) || !c.u32(l.hiveBSize)) return false;
    if (l.hiveASize % 512 != 0) return false;
    l.hiveAOffset = uint64_t(at) + 9;
    l.hiveBOffset = l.hiveAOffset + l.hiveASize;
    l.devModeOffset = l.hiveBOffset + l.hiveBSize;
    if (l.devModeOffset > fileSize) return false;
    const uint64_t rest = fileSize - l.devModeOffset;
    l.devModeSize = uint32_t(rest < kMaxRestoredDevModeBytes ? rest : kMaxRestoredDevModeBytes);
    out = l;
    return true;
}

}  // namespace queues
