#pragma once
// Readers of the saved printer configurations that the print server sends:
// the printer settings record, the printer data blobs inside it, and the
// layout of a driver-data hive file. The bytes come from outside: every
// reader checks each length against what is there before it takes anything
// and gives a whole result or none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace queues {

// One value of a printer data blob.
struct PrinterDataValue {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const PrinterDataValue&, const PrinterDataValue&) = default;
};

// One key record of a printer data blob.
struct PrinterDataKey {
    std::u16string name;
    std::vector<PrinterDataValue> values;
    friend bool operator==(const PrinterDataKey&, const PrinterDataKey&) = default;
};

// Key names are at most this many bytes, their NUL included.
constexpr uint32_t kMaxPrinterDataKeyNameBytes = 512;

// Reads a printer data blob: key records until the blob is used up. A name
// length that is odd, zero, runs past the blob, or (for keys) passes 512
// bytes, a value count or data length that runs past the blob: false, and
// `out` is left empty. Names end at their first NUL.
bool parsePrinterDataBlob(const uint8_t* data, size_t size, std::vector<PrinterDataKey>& out);
// The blob of `keys` (what parsePrinterDataBlob reads back).
std::vector<uint8_t> buildPrinterDataBlob(const std::vector<PrinterDataKey>& keys);

// Kinds of the printer settings record.
constexpr uint32_t kSettingsKindSet = 1;
constexpr uint32_t kSettingsKindOld = 2;
constexpr uint32_t kSettingsKindPrintUi = 3;
constexpr size_t kSettingsHeaderSize = 12;

struct PrinterSettingsRecord {
    uint32_t kind = 0;
    uint32_t version = 0;
    uint32_t length = 0;
    // Kind 1.
    std::vector<uint8_t> devMode;
    std::vector<uint8_t> dsDriverBlob;
    std::vector<uint8_t> driverDataBlob;
    std::vector<PrinterDataKey> dsDriver;
    std::vector<PrinterDataKey> driverData;
    uint32_t applyPerUserDevmode = 0;
    std::u16string separatorFile;
    // Kind 3: the printui settings file, unchanged.
    std::vector<uint8_t> printUiFile;
};

enum class SettingsParse {
    Ok,
    TooShort,         // fewer bytes than the 12-byte header
    OldFormat,        // kind 2
    UnknownKind,      // any kind but 1, 2, 3
    LengthPastEnd,    // kind 3 whose length exceeds the bytes after the header
    Malformed,        // kind 1 whose lengths run past the record, or a broken blob
};

// Reads the record. Kind 1 fields: the DEVMODE (length bytes), the DsDriver
// and PrinterDriverData blobs (each a u32 length and the bytes), and from
// version 2 on the apply-per-user-devmode byte, a u32 byte length and the
// separator page path (UTF-16LE, ending at its first NUL). Version 1 gives
// applyPerUserDevmode 1, version 0 gives 0; neither has a separator page.
SettingsParse parsePrinterSettingsRecord(const uint8_t* data, size_t size, PrinterSettingsRecord& out);

// Where the parts of a driver-data hive file lie: a marker byte 0xFF within
// the first 8192 bytes, two u32 lengths A and B after it, hive A, hive B and
// the DEVMODE (the rest, at most 8192 bytes).
struct HiveFileLayout {
    uint64_t hiveAOffset = 0;
    uint32_t hiveASize = 0;
    uint64_t hiveBOffset = 0;
    uint32_t hiveBSize = 0;
    uint64_t devModeOffset = 0;
    uint32_t devModeSize = 0;
};
constexpr size_t kHiveMarkerWindow = 8192;
constexpr uint32_t kMaxRestoredDevModeBytes = 8192;

// `head` holds the file's first bytes (at least min(8192 + 8, fileSize) of
// them, or the whole file), `fileSize` its size. False without a marker in
// the first 8192 bytes, with A not a multiple of 512, or when the lengths run
// past the end of the file.
bool parseHiveFileLayout(const uint8_t* head, size_t headSize, uint64_t fileSize, HiveFileLayout& out);

}  // namespace queues
