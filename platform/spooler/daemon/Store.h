#pragma once
// The spooler's configuration in the registry store (HKLM):
//   SYSTEM\CurrentControlSet\Control\Print
//     Printers\<name>             one key per printer (values below)
//       PrinterDriverData, DsDriver, DsSpooler   printer data keys
//     Monitors\<name>             "Driver": the monitor's library
//     Environments\Windows x64\Drivers\Version-3\<driver>
//     Environments\Windows x64\Print Processors\<name>   "Driver"
// and per user (HKCU of that user):
//   Printers\DevModePerUser       one REG_BINARY per printer
//   Printers\Connections\,,server,printer
//   Software\Microsoft\Windows NT\CurrentVersion\Windows  "Device"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/spooler/SpoolerTypes.h"

namespace platform::spooler::daemon {

inline constexpr char16_t kPrintKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print";
inline constexpr char16_t kPrintersKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr char16_t kMonitorsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
inline constexpr char16_t kEnvironmentKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64";
inline constexpr char16_t kDevModePerUserKey[] = u"Printers\\DevModePerUser";
inline constexpr char16_t kConnectionsKey[] = u"Printers\\Connections";
inline constexpr char16_t kWindowsKey[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// A printer's stored settings.
struct PrinterRecord {
    std::u16string name;  // as the key is named
    std::u16string shareName, portName, driverName, comment, location, sepFile, printProcessor, datatype,
        parameters;
    std::u16string security;  // SDDL
    std::optional<DevMode> defaultDevMode;
    uint32_t attributes = 0, priority = 1, defaultPriority = 0, startTime = 0, untilTime = 0, status = 0;
    uint32_t dnsTimeout = 15000, txTimeout = 45000;
};

// Registry helpers.
std::u16string readString(const registry::Key& key, std::u16string_view name);
uint32_t readDword(const registry::Key& key, std::u16string_view name, uint32_t fallback = 0);
std::optional<std::vector<uint8_t>> readBinary(const registry::Key& key, std::u16string_view name);
std::vector<std::u16string> readMultiString(const registry::Key& key, std::u16string_view name);
[[nodiscard]] uint32_t writeString(registry::Key& key, std::u16string_view name, std::u16string_view value);
[[nodiscard]] uint32_t writeDword(registry::Key& key, std::u16string_view name, uint32_t value);
[[nodiscard]] uint32_t writeBinary(registry::Key& key, std::u16string_view name, const std::vector<uint8_t>& value);
[[nodiscard]] uint32_t writeMultiString(registry::Key& key, std::u16string_view name,
                                        const std::vector<std::u16string>& list);
std::vector<std::u16string> subKeys(const registry::Key& key);

// Printers. Once keepPrintersInMemory() has run, the list and each printer's
// settings are read from the store once and then kept in memory: a watcher
// (the key's change wait) reads what is kept again on any change under the
// printers' key, by this or another process, and the writes below drop it
// at once. forgetPrinters() drops it after a write made otherwise.
void keepPrintersInMemory();
void stopKeepingPrinters();
void forgetPrinters();
std::vector<std::u16string> listPrinters();
// The stored name of a printer (case-insensitive lookup), or nullopt.
std::optional<std::u16string> findPrinter(std::u16string_view name);
[[nodiscard]] uint32_t loadPrinter(std::u16string_view name, PrinterRecord& out);
// Writes every value; creates the key and its data sub-keys when new.
[[nodiscard]] uint32_t savePrinter(const PrinterRecord& rec);
[[nodiscard]] uint32_t deletePrinterKey(std::u16string_view name);
// The key path of a printer ("...\Printers\<name>").
std::u16string printerKeyPath(std::u16string_view name);

// Drivers of this machine's environment.
std::vector<std::u16string> listDrivers();
std::optional<std::u16string> findDriver(std::u16string_view name);
[[nodiscard]] uint32_t loadDriver(std::u16string_view name, DriverInfo& out);
[[nodiscard]] uint32_t saveDriver(const DriverInfo& info);
[[nodiscard]] uint32_t deleteDriverKey(std::u16string_view name);

// Monitors: name -> library ("Driver").
struct MonitorRecord {
    std::u16string name;
    std::u16string driver;
};
std::vector<MonitorRecord> listMonitors();
[[nodiscard]] uint32_t saveMonitor(const MonitorRecord& rec);
[[nodiscard]] uint32_t deleteMonitorKey(std::u16string_view name);

// Print processors: name -> file.
struct ProcessorRecord {
    std::u16string name;
    std::u16string driver;
};
std::vector<ProcessorRecord> listPrintProcessors();
[[nodiscard]] uint32_t savePrintProcessor(const ProcessorRecord& rec);
[[nodiscard]] uint32_t deletePrintProcessorKey(std::u16string_view name);

// Spooler settings under kPrintKey.
uint32_t spoolerSetting(std::u16string_view name, uint32_t fallback);

}  // namespace platform::spooler::daemon
