#pragma once
// The packed PrintJobInfo that ends a spool-done message, made by the
// service's own packing (two passes: the size, then the bytes) so that both
// sides read and write one layout.
#include <cstdint>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"

namespace quorvel::monitors {

std::vector<uint8_t> packJobRecord(const platform::spooler::PrinterInfo& printer,
                                   const platform::spooler::JobInfo& job);

}  // namespace quorvel::monitors
