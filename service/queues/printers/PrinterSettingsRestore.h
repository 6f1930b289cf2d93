#pragma once
// Applies a saved printer configuration from the print server to a local
// printer: a driver-data hive file (the printer's PrinterDriverData and
// DsDriver keys and its default DEVMODE) or a printer settings record (a
// settings set, or a printui settings file handed to printui). With
// `preferencesOnly` only what concerns the printing preferences is applied.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"

// The printer's registry key (the printer name follows).
inline constexpr char16_t kPrinterKeyPrefix[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";

// True when every step that ran succeeded. A file without the 0xFF marker
// in its first 8192 bytes, with a hive A length that is not a multiple of
// 512, or whose lengths run past its end restores nothing: false.
bool restorePrinterDriverDataHive(const std::u16string& hiveFilePath, const std::u16string& printerName,
                                  bool preferencesOnly);

// Results of restorePrinterSettings.
constexpr int kRestoreApplied = 1;
constexpr int kRestoreFailed = 0;
constexpr int kRestoreOldFormat = -6;
constexpr int kRestoreLengthPastEnd = -7;

// 1 applied; 0 failed (also for an unknown kind, a record shorter than its
// header, or a settings set whose lengths run past the record: nothing is
// changed then); -6 older format; -7 printui settings longer than the record.
int restorePrinterSettings(const std::u16string& printerName, const uint8_t* record, size_t size,
                           bool preferencesOnly);

// Replaces the printer's PrinterDriverData (true) or DsDriver (false) key
// with the hive file. False only when the restore itself failed; true
// without restoring when the key cannot be opened.
bool restoreRegistryHive(const std::u16string& hiveFilePath, const std::u16string& printerName,
                         bool driverData);
// Writes the printer's "Default DevMode" and has the spooler take it up as the
// printer's global device mode.
bool restoreDefaultDevMode(const uint8_t* devMode, const std::u16string& printerName, size_t size);
// Merges the DEVMODE with the printer's (DocumentProperties) and sets the
// result as the printer's global device mode.
bool applyDevMode(const std::u16string& printerName, const platform::spooler::DevMode& devMode);
// SetPrinterDataEx for every value of a printer data blob. False when the
// printer cannot be opened or the blob is broken (then nothing is written),
// or when the spooler refused a value (the others are written).
bool setPrinterDataFromBlob(const std::u16string& printerName, const uint8_t* blob, size_t size);
// Sets the printer's separator page; a missing file is looked for under its
// name in the system folder. False when neither exists, or when the printer
// does not open or the spooler refuses the change.
bool setSeparatorFile(const std::u16string& printerName, const std::u16string& separatorPath);

// A new empty file in the system's temporary folder named with the prefix
// "Quo" (its native path), or empty when none can be made.
std::string createQuorvelTempFile();
// Writes `bytes` whole over such a file (read at once and removed, so not
// flushed); false with the failed step and its cause in `why`.
bool writeQuorvelTempFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why);
