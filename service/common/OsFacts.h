#pragma once
// Operating-system facts of the service and the Standard TCP/IP port test.
#include <cstdint>
#include <string>

namespace client {

// Operating-system facts of the service (readOsVersionFacts).
struct OsVersionFacts {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t processorArchitecture = 0;  // PROCESSOR_ARCHITECTURE_ value (0 x86, 9 x64, 12 ARM64)
    uint8_t productType = 255;           // 1 workstation, 2 domain controller, 3 server, 255 unknown
};

// Version, product type and the machine's own architecture, from the
// system facts (platform/system). Service packs are always 0; a product
// type that matches no value is 255. False when the facts cannot be read
// (the record is then left as it was).
bool readOsVersionFacts(OsVersionFacts& out);

// True when the printer's port belongs to the Standard TCP/IP monitor.
bool printerUsesStandardTcpIpPort(const std::u16string& printerName);

}  // namespace client
