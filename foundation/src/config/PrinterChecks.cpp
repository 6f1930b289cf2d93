#include "foundation/src/config/PrinterChecks.h"

#include "foundation/src/config/ConfigKeys.h"

namespace client {

// The spooler keeps each printer as a key below the Printers key, with its
// driver in the value "Printer Driver".
bool queuePrinterExists(const std::u16string& printerName) {
    auto key = keys::printerKey(printerName);
    return key && keys::keyExists(HKEY_LOCAL_MACHINE, *key);
}

bool queuePrinterUsesDriver(const std::u16string& printerName, const std::u16string& driverName) {
    auto key = keys::printerKey(printerName);
    if (!key || !keys::keyExists(HKEY_LOCAL_MACHINE, *key)) return false;
    return regReadStringDefaultView(HKEY_LOCAL_MACHINE, *key, u"Printer Driver") == driverName;
}

}  // namespace client
