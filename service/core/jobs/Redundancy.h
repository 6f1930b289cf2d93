#pragma once
// Printing without the server (redundancy printing), the queue order of the
// redundancy print workers, and redundancy synchronisation.
#include <functional>
#include <memory>
#include <string>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobList.h"

namespace client {

// The decision by RedundancyMode and the queue's followPrint; called
// without the job list lock. The event log names the cause: a server that
// cannot be reached, or the timer that ran out on one that was reached. The
// print itself is the print part's (the parts' UpwardCalls): a held file
// goes to its queue's redundancy print worker (directPrint), a job held in
// the spooler is released there and waited for on this thread.
void redundancyPrint(CQVLService& service, const JobPtr& job);
// The event log's word for a job on its way to its printer without the
// server; its printing is logged once it has happened, or failed.
inline constexpr char kToBePrintedWithoutServer[] = "to be printed without the print server";
// Starts the job's redundancy print worker in queue order.
void directPrint(CQVLService& service, const JobPtr& job);
// A job whose print worker could not be started (no thread to be had) is
// kept: it goes back to waiting for the server, whose time-out brings it to
// redundancy printing again after a pause that doubles each time (from
// kRedundancyStartRetrySeconds). Only after kRedundancyStartAttempts failed
// starts, or when the service has no reply time-out to wait with, is it
// failed (status 3, its file deleted, reported by the next
// synchronisation) with an event-log entry.
inline constexpr int kRedundancyStartAttempts = 5;
inline constexpr uint32_t kRedundancyStartRetrySeconds = 2;
void failUnstartedRedundancyPrint(CQVLService& service, const JobPtr& job, const std::string& why);
// Enters a print thread (kinds 7 and 8 form one family per queue UUID): it
// runs at once when no thread of its queue is listed, else it waits in list
// order. `start` creates the running thread once it may run (it is called
// under the print thread and thread list locks; a thread that ends at once
// waits for them before it releases its entry). When `start` throws, the
// entry goes, `failed` is told why (without those locks) and the next
// waiting thread of the queue gets its turn.
void registerQueuedPrintThread(CQVLService& service, uint32_t kind, const std::u16string& queueUuid,
                               std::function<std::shared_ptr<ServiceThread>()> start,
                               std::function<void(const std::string& why)> failed = {});
// Called by a print thread as it ends: removes its entry and lets the next
// thread of the queue run (or, when it cannot be started, the one after it).
void releaseQueuedPrintThread(CQVLService& service, const std::u16string& queueUuid);

// Reports the jobs printed without the server to their servers and drops
// them once a server has confirmed (or no longer exists).
void redundancySync(CQVLService& service);
void syncRedundancyForServer(CQVLService& service, const std::u16string& serverUuid);

}  // namespace client
