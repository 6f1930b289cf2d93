#pragma once
// Spooler calls the printer utilities share: opening a printer for changes
// and reading a printer record with the two-call size protocol.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/spooler/Spooler.h"

namespace queues::detail {

// OpenPrinter with PRINTER_ALL_ACCESS; the spooler's result code.
uint32_t openPrinterAllAccess(const std::u16string& printerName, platform::spooler::ScopedPrinter& out);
// GetPrinter at `level`: a first call without a buffer that must fail with
// ERROR_INSUFFICIENT_BUFFER, then one with the size asked for. The result
// code of the failing step (ERROR_SUCCESS when the record was read).
uint32_t readPrinter(platform::spooler::PrinterHandle h, uint32_t level, platform::spooler::PrinterInfo& out);
// EnumPrinters (PRINTER_ENUM_LOCAL) and EnumPorts at level 2, sized by a first call.
uint32_t enumLocalPrinters(std::vector<platform::spooler::PrinterInfo>& out);
uint32_t enumLocalPorts(std::vector<platform::spooler::PortInfo>& out);

}  // namespace queues::detail
