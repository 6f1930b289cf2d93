/*
 * Packs a printer and its job into one byte vector; both must stay unchanged between the two
 * calls, as the first fixes the buffer size.
 */
#include "monitors/common/JobRecordPacking.h"

#include "foundation/src/pipe/PrintJobInfo.h"

namespace quorvel::monitors {

std::vector<uint8_t> packJobRecord(const platform::spooler::PrinterInfo& printer,
                                   const platform::spooler::JobInfo& job) {
    uint32_t needed = 0;
    client::packPrintJobInfo(&printer, &job, nullptr, 0, &needed);
    std::vector<uint8_t> out(needed);
    client::packPrintJobInfo(&printer, &job, out.data(), needed, &needed);
    return out;
}

}  // namespace quorvel::monitors
