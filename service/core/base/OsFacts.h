#pragma once
// Operating-system facts of the service and the Standard TCP/IP port test.
#include <string>

#include "service/core/base/CQVLService.h"

namespace client {

// Version, product type and the machine's own architecture, from the
// system facts (platform/system). Service packs are always 0; a product
// type that matches no value is 255. False when the facts cannot be read
// (the record is then left as it was).
bool readOsVersionFacts(OsVersionFacts& out);

// True when the printer's port belongs to the Standard TCP/IP monitor.
bool printerUsesStandardTcpIpPort(const std::u16string& printerName);

}  // namespace client
