#pragma once
// The printer tests the queue lists need: whether a spooler printer exists
// and which driver it uses.
//
// On failure: false; a printer that cannot be opened counts as missing.
// Nothing throws.
#include <string>

namespace client {

bool queuePrinterExists(const std::u16string& printerName);
// True when the printer exists and its driver is `driverName` (case-sensitive).
bool queuePrinterUsesDriver(const std::u16string& printerName, const std::u16string& driverName);

}  // namespace client
