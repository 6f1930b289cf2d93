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
// without the job list lock.
void redundancyPrint(CQVLService& service, const JobPtr& job);
// Starts the job's redundancy print worker in queue order.
void directPrint(CQVLService& service, const JobPtr& job);
// Enters a print thread (kinds 7 and 8 form one family per queue UUID): it
// runs at once when no thread of its queue is listed, else it waits in list
// order. `start` creates the running thread once it may run (it is called
// under the print thread and thread list locks; a thread that ends at once
// waits for them before it releases its entry).
void registerQueuedPrintThread(CQVLService& service, uint32_t kind, const std::u16string& queueUuid,
                               std::function<std::shared_ptr<ServiceThread>()> start);
// Called by a print thread as it ends: removes its entry and lets the next
// thread of the queue run.
void releaseQueuedPrintThread(CQVLService& service, const std::u16string& queueUuid);

// Reports the jobs printed without the server to their servers and drops
// them once a server has confirmed (or no longer exists).
void redundancySync(CQVLService& service);
void syncRedundancyForServer(CQVLService& service, const std::u16string& serverUuid);

}  // namespace client
