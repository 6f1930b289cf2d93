/*
 * Answers a server that asks for the figures of this process. The figures are taken first and kept
 * in a local snapshot, so a wait in the lock probe does not change them. The answer goes out after
 * the probe, so a lock that stays taken elsewhere blocks the handler and the server gets no
 * command 44.
 */
#include "service/core/handover/PerformanceSnapshot.h"

#include <mutex>

#include "platform/text/Text.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/jobs/JobFiles.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

void probeServiceLocks() {
    auto& printThread = CQVLService::printThreadLock();
    auto& threadList = CQVLService::threadListLock();
    auto& jobList = CQVLService::jobListLock();
    auto& installation = CQVLService::installationLock();
    auto& lprJobNumber = CQVLService::lprJobNumberLock();
    auto& queueUpdate = CQVLService::queueUpdateLock();
    // All six are held together once the last call returns, so code that takes more than one of
    // them must follow this order or it can deadlock with the probe.
    printThread.lock();
    threadList.lock();
    jobList.lock();
    installation.lock();
    lprJobNumber.lock();
    queueUpdate.lock();
    jobList.unlock();
    printThread.unlock();
    threadList.unlock();
    installation.unlock();
    lprJobNumber.unlock();
    queueUpdate.unlock();
}

void handlePerformanceSnapshot(CQVLService& service, trans::CQVLCommClass& connection) {
    PerformanceSnapshot snapshot;
    takePerformanceSnapshot(snapshot, serviceTimings().performanceSample);
    probeServiceLocks();
    connection.sendCommand44(1, std::string(),
                             platform::text::toUtf8(service.getProductVersion(), platform::text::substitute),
                             static_cast<int32_t>(snapshot.threadCount), static_cast<int32_t>(snapshot.handleCount),
                             workingSetKilobytes(snapshot), roundedCpu(snapshot));
}

}  // namespace client
