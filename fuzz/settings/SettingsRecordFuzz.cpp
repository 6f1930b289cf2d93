// The printer settings record, the printer data blob and the hive file
// layout as the print server sends them. The first byte chooses the reader;
// what a reader accepts stays inside the bytes it was given, and a blob read
// back from what was built gives the same keys.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "service/queues/printers/SettingsRecord.h"

namespace {

using namespace queues;

void checkRecord(const uint8_t* data, size_t size) {
    PrinterSettingsRecord r;
    const SettingsParse result = parsePrinterSettingsRecord(data, size, r);
    if (result != SettingsParse::Ok) return;
    FUZZ_CHECK(size >= kSettingsHeaderSize);
    if (r.kind == kSettingsKindPrintUi) {
        FUZZ_CHECK(r.printUiFile.size() == r.length);
        FUZZ_CHECK(r.printUiFile.size() <= size - kSettingsHeaderSize);
        return;
    }
    FUZZ_CHECK(r.kind == kSettingsKindSet);
    FUZZ_CHECK(r.devMode.size() + r.dsDriverBlob.size() + r.driverDataBlob.size() + 8 <= size - kSettingsHeaderSize);
    FUZZ_CHECK(r.applyPerUserDevmode <= 0xFF);
    std::vector<PrinterDataKey> again;
    FUZZ_CHECK(parsePrinterDataBlob(r.dsDriverBlob.data(), r.dsDriverBlob.size(), again));
    FUZZ_CHECK(again == r.dsDriver);
}

void checkBlob(const uint8_t* data, size_t size) {
    std::vector<PrinterDataKey> keys;
    if (!parsePrinterDataBlob(data, size, keys)) {
        FUZZ_CHECK(keys.empty());
        return;
    }
    // Names end at their first NUL (or the end of their length): the
    // rebuilt blob reads back as the same keys.
    const std::vector<uint8_t> built = buildPrinterDataBlob(keys);
    std::vector<PrinterDataKey> back;
    FUZZ_CHECK(parsePrinterDataBlob(built.data(), built.size(), back));
    FUZZ_CHECK(back == keys);
}

void checkHive(const uint8_t* data, size_t size) {
    if (size < 4) return;
    // The file may be longer than the bytes at hand.
    const uint64_t extra = uint64_t(data[0]) << 24 | uint64_t(data[1]) << 16 | uint64_t(data[2]) << 8 | data[3];
    HiveFileLayout l;
    if (!parseHiveFileLayout(data + 4, size - 4, size - 4 + extra, l)) return;
    FUZZ_CHECK(l.hiveASize % 512 == 0);
    FUZZ_CHECK(l.hiveAOffset <= kHiveMarkerWindow + 8);
    FUZZ_CHECK(l.devModeOffset + l.devModeSize <= size - 4 + extra);
    FUZZ_CHECK(l.devModeSize <= kMaxRestoredDevModeBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0: checkRecord(data + 1, size - 1); break;
        case 1: checkBlob(data + 1, size - 1); break;
        default: checkHive(data + 1, size - 1); break;
    }
    return 0;
}
