#pragma once
// The packed PrintJobInfo that ends a spool-done message: the printer's
// level-2 record and the job's level-2 record, little-endian, texts as u32
// byte length (units x 2 + 2, 0 for a null text) and the UTF-16LE units with
// their NUL; 390 fixed bytes plus the texts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"

namespace quorvel::monitors {

// Two-pass packing: with a null buffer only *needed is set; with a buffer of
// at least that size the record is written.
void packJobRecord(const platform::spooler::PrinterInfo* printer, const platform::spooler::JobInfo* job,
                   uint8_t* buffer, size_t size, size_t* needed);
// Both passes into one vector.
std::vector<uint8_t> packJobRecord(const platform::spooler::PrinterInfo& printer,
                                   const platform::spooler::JobInfo& job);

}  // namespace quorvel::monitors
