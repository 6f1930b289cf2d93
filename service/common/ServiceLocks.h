#pragma once
// The service's process-wide locks. They live as long as the process
// (threads the stop sequence gave up on may still take them), so the parts
// of the service below the service object (the queue utilities) take them
// here, without a service object at hand.
//
// When several are held together take them in the order print thread,
// thread list, job list, installation, LPR job number, queue update; the
// redundancy sync lock comes before the job list lock. Never call the print
// server or a tray program while holding the job list lock.
#include <mutex>

#include "service/common/JobListMutex.h"

namespace client {

struct ServiceLocks {
    std::recursive_mutex lprJobNumber;
    JobListMutex jobList;  // writes the changes made under it to the job store once left
    std::recursive_mutex queue;
    std::recursive_mutex printThread;
    std::recursive_mutex threadList;
    std::recursive_mutex installation;  // queue records and printer installation
    std::recursive_mutex queueUpdate;
    std::recursive_mutex serviceLog;
    std::recursive_mutex eventLog;
    std::recursive_mutex redundancySync;
};

ServiceLocks& serviceLocks();

}  // namespace client
