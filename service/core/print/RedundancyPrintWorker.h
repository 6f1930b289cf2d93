#pragma once
// The redundancy print worker: prints a held job to its queue's own printer
// without the server (direct redundancy printing and follow-print) and shows
// the outcome in the user's tray program (printHeldJob, HeldJobPrint.h).
#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobList.h"

namespace client {

// The worker's body (UpwardCalls::redundancyPrintWorker).
void threadRedundancyPrintWorker(CQVLService& service, const JobPtr& job);

}  // namespace client
