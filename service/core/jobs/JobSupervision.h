#pragma once
// The watch threads of held jobs and the re-adoption of leftover spool files.
#include <cstdint>
#include <string>

#include "service/core/base/CQVLService.h"

namespace client {

// Hands at most one timed-out job per second to printing without the server.
void threadMonitorServerContactTimeout(CQVLService& service, ServiceThreadContext& context);
// One pass of the timer watch: true when a job was handed over.
bool monitorServerContactPass(CQVLService& service);

// Asks the default server hourly whether old jobs still exist there.
void threadJobExistOnServerCheck(CQVLService& service, ServiceThreadContext& context);
// One pass of the existence check (age in seconds, at least 3600 by the
// thread). Jobs with an empty job UUID are not asked about.
void jobExistOnServerCheck(CQVLService& service, uint64_t ageSeconds,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// Re-adopts <UUID>.quorvel.h and <UUID>.quorvel.x files of the spool folder
// that the job list does not know, and removes the private folders of
// hand-overs that a crash cut short. Off the start's path: takes in the
// captures a stop cut off and resumes the spooler jobs kept paused for
// room in the job store.
void scanLeftoverSpoolFiles(CQVLService& service);
// True when the job list has the job or it was re-adopted from its file.
// The caller holds the job list lock.
bool ensureJobForUuid(CQVLService& service, const std::string& jobUuid);

}  // namespace client
