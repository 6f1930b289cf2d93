#pragma once
// Facts about the machine as Windows programs ask for them: the operating
// system's version, product type and architecture, the computer name, the
// machine GUID, boot time and uptime, the temporary folder, and a few
// memory and process figures.
//
// The Windows facts are configuration: they are read from the registry
// store (HKLM) at the places Windows itself keeps them, and fall back to a
// current 64-bit Windows 10 workstation (10.0 build 19045, product type 1):
//
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion
//       CurrentMajorVersionNumber  DWORD   major version (10)
//       CurrentMinorVersionNumber  DWORD   minor version (0)
//       CurrentBuildNumber         REG_SZ  build number in decimal ("19045")
//   SYSTEM\CurrentControlSet\Control\Windows
//       CSDVersion                 DWORD   service pack: major << 8 | minor (0)
//   SYSTEM\CurrentControlSet\Control\ProductOptions
//       ProductType                REG_SZ  "WinNT" (1, workstation), "LanmanNT"
//                                          (2, domain controller), "ServerNT" (3)
//   SYSTEM\CurrentControlSet\Control\Session Manager\Environment
//       PROCESSOR_ARCHITECTURE     REG_SZ  "AMD64" (9), "x86" (0), "ARM64" (12),
//                                          "ARM" (5), "IA64" (6); default: this
//                                          machine's (uname)
//   SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName
//       ComputerName               REG_SZ  the computer name; default: the host
//                                          name up to its first '.', upper-cased
//                                          and cut to 15 characters (NetBIOS form)
//   SOFTWARE\Microsoft\Cryptography
//       MachineGuid                REG_SZ  written on first use when missing
//
// Numbers stored as REG_SZ or DWORD are both taken; a value that cannot be
// read as its type is ignored (the default holds).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::system {

namespace fs = std::filesystem;

constexpr uint8_t VER_NT_WORKSTATION = 1;
constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
constexpr uint8_t VER_NT_SERVER = 3;

constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr uint16_t PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

// Longest computer name (MAX_COMPUTERNAME_LENGTH).
constexpr size_t kMaxComputerNameLength = 15;

struct OsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 19045;
    uint32_t platformId = VER_PLATFORM_WIN32_NT;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint8_t productType = VER_NT_WORKSTATION;
    uint16_t processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
};

// The configured facts with the defaults above.
OsVersion osVersion();
// This machine's architecture as Windows numbers it (from uname).
uint16_t nativeArchitecture();

// GetComputerNameW.
std::u16string computerName();

// The machine GUID ("6b29fc40-ca47-1067-b31d-00dd010662da", lower case).
// When the registry has none, one is made and stored: derived from
// /etc/machine-id through a keyed hash (the machine id itself is never
// shown), or random when that file is missing or malformed.
std::u16string machineGuid();
// The same with another machine-id file.
std::u16string machineGuid(const fs::path& machineIdFile);
// The GUID derived from one machine id (32 hex digits); nullopt if malformed.
std::optional<std::string> machineGuidFromMachineId(std::string_view machineId);

// The time of the last boot (/proc/stat btime); nullopt when unknown.
std::optional<std::chrono::system_clock::time_point> lastBootTime();
// A time as WMI writes a datetime: local time "yyyymmddHHMMSS.mmmmmm" then
// the sign and the minutes of the offset from UTC ("20261213144759.000000+060").
std::string wmiDateTime(std::chrono::system_clock::time_point t);
// The last boot as WMI text; empty when unknown.
std::string lastBootTimeWmi();
// Milliseconds since boot (GetTickCount64).
uint64_t tickCount64();

// The temporary folder (<root>/drives/c/Windows/Temp), created when missing.
fs::path tempPath();
// Its Windows spelling with the trailing backslash (GetTempPathW):
// "C:\Windows\Temp\".
std::u16string tempPathWindows();

// Processors the process may run on.
uint32_t processorCount();

struct MemoryStatus {
    uint32_t memoryLoad = 0;   // per cent in use
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
};
[[nodiscard]] bool memoryStatus(MemoryStatus& out);

struct ProcessCounters {
    uint32_t threadCount = 0;
    uint32_t handleCount = 0;         // open descriptors
    uint64_t privateWorkingSet = 0;   // bytes resident and not shared
    uint64_t kernelTime100ns = 0;
    uint64_t userTime100ns = 0;
};
// Figures of a process (default: this one); false when it cannot be read.
[[nodiscard]] bool processCounters(ProcessCounters& out, int pid = 0);

// Processor time of the whole machine since boot, summed over its
// processors (/proc/stat): busy (neither idle nor waiting for I/O) and all.
struct MachineCpuTimes {
    uint64_t busy100ns = 0;
    uint64_t total100ns = 0;
};
[[nodiscard]] bool machineCpuTimes(MachineCpuTimes& out);

}  // namespace platform::system
