/*
 * Fills the version record from the platform layer and tests a printer's port name against the TCP
 * monitor.
 */
#include "service/common/OsFacts.h"

#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/system/System.h"

namespace client {

bool readOsVersionFacts(OsVersionFacts& out) {
    platform::system::OsVersion v;
    try {
        v = platform::system::osVersion();
    } catch (const std::exception&) {
        // Returning before the first assignment keeps the caller's record unchanged.
        return false;
    }
    out.major = v.major;
    out.minor = v.minor;
    out.servicePackMajor = 0;
    out.servicePackMinor = 0;
    out.processorArchitecture = v.processorArchitecture;
    out.productType = static_cast<uint8_t>(quorvel::os::probeOsVersionField(quorvel::os::VER_PRODUCT_TYPE) & 0xFF);
    return true;
}

bool printerUsesStandardTcpIpPort(const std::u16string& printerName) {
    std::u16string port = getPrinterPortName(printerName);
    // A printer without a known port name counts as not using the monitor.
    if (port.empty()) return false;
    return isTcpMonitorPort(port);
}

}  // namespace client
