#pragma once
// What the files of the job intake (JobIntake, JobPrintRequest, JobPrintResult,
// JobSpoolerCancels) share among themselves; callers use JobIntake.h.
#include <chrono>
#include <cstdint>
#include <string>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobIntake.h"
#include "trans/src/CTrans.h"

namespace client::intake {

// The workers' names in the event log: the pipe's, and the one that
// announces a job the spooler printed again.
inline constexpr const char* kPipeWorkerLog = "client::CQVLService::threadNamedPipeWorker";
inline constexpr const char* kAnnounceSpoolerJobLog = "client::CQVLService::threadAnnounceSpoolerJob";

// An error entry of the event log, written under the event log lock.
void directError(int line, const char* function, const std::string& text);
// The queue's server as the registry has it (no address: it names none).
struct QueueServer {
    std::u16string address;
    uint16_t port = 0;
};
QueueServer queueServerOf(const std::u16string& queueUuid);
// The queue's server and follow-print setting, as the registry has them.
void fillFromQueue(CPrintJob& job, const std::u16string& queueUuid);

// The server's refusal of a print request (PrintResultCode 1, 3 to 7 and
// unknown codes) for the event log: the answer and what it means.
std::string refusalText(int code);
inline bool isRefusal(int code) {
    return code != PRINT_RES_NO_CONTACT && code != PRINT_RES_OK && code != PRINT_RES_OK_QUEUE_UPDATE;
}

// The retry schedule (JobIntake.h) and the connection to a queue's server.
uint32_t attemptsOf(const CQVLService& service);
std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay);
bool retryPause(const CQVLService& service, std::chrono::milliseconds delay);
trans::TransLogCallback serviceLogSink(CQVLService& service);
// The same at information level whatever the transport's level: its own
// words (operation names, exception texts) are detail where the caller
// says in words what became of the request.
trans::TransLogCallback serviceDetailSink(CQVLService& service);
int connectTimeout(uint8_t jobKind);
// The queue's server (UTF-8 address and port); the default server when the
// queue names none.
void queueServer(CQVLService& service, const std::u16string& queueUuid, std::string& address, uint16_t& port);

// The user's cancel of a captured job in the spooler (JobSpoolerCancels.cpp).
// With `end`, the capture is not held yet: a job the spooler neither holds
// nor remembers the end of counts as cancelled, and so does one it dropped
// at a start of its own; *end says which.
enum class SpoolerEnd { cancelled, forgotten, dropped };
bool cancelledInSpooler(const CPrintJob& job, bool wait = true, SpoolerEnd* end = nullptr);
void tellServerCancelled(CQVLService& service, const CPrintJob& job, const std::string& jobUuid);
// A capture accepted by its pre-spool check that the job store could not
// take: its server is told once its spooler job is deleted; until it is
// taken in (deleteNoticeNotOwed).
void oweDeleteNotice(CQVLService& service, const SpoolDoneMessage& message);
void deleteNoticeNotOwed(const std::string& jobUuid);

}  // namespace client::intake
