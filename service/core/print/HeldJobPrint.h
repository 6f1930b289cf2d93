#pragma once
// Sending a held job to its printer: the one way of both print workers, the
// normal one (the server released the job with PRINT_COMMENCE,
// PrintWorker.h) and the redundancy one (the job prints without the server,
// RedundancyPrintWorker.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobList.h"
#include "service/queues/output/Print.h"
#include "trans/src/PrintProtocol.h"

namespace client {

// How the spool file is handed to the senders.
inline constexpr uint32_t kPrintBlockSize = 1400;

// The print workers' names in the event log.
inline constexpr const char* kNormalWorkerLog = "client::CQVLService::threadPrintNormalWorker";
inline constexpr const char* kRedundancyWorkerLog = "client::CQVLService::threadRedundancyPrintWorker";

// What goes to the printer, and where progress reports go.
struct HeldJobSend {
    // The worker's name in the event log.
    const char* worker = kNormalWorkerLog;
    std::string jobText;         // names the job in the event log
    trans::PrintProtocol protocol = trans::PrintProtocol::rawTcp;
    std::string printerHost;
    uint16_t printerPort = 0;
    uint32_t secureMethod = 0;   // applied with PrintProtocol::ippSecure only
    std::u16string queueText;    // the LPR queue name, or the printer URI for IPP
    int32_t lprJobNumber = -1;   // -1: the service's next
    std::u16string spoolFile;
    uint64_t spoolFileSize = 0;  // what the held file's check expects
    std::vector<uint8_t> dataDigest;
    std::u16string userName;     // the LPR control file cuts it, IPP gets it whole
    std::u16string documentName;
    // Progress reports (command 11) about `jobUuid`; none without a host.
    std::string serverHost;
    uint16_t serverPort = 0;
    std::string jobUuid;
};

// How far a held job's print came.
enum class HeldJobStep {
    damaged,      // its file failed its check (named in the event log): not sent, or not completed
    unreachable,  // the printer could not be connected: nothing sent
    sent,         // the sender ran; its result says how it ended
};
struct HeldJobPrinted {
    HeldJobStep step = HeldJobStep::damaged;
    int32_t connected = 0;          // the connect result, other than 0 when unreachable
    std::optional<int32_t> result;  // the sender's; none when it did not run or knows no such protocol
    bool committed = false;         // the job went out whole (a delete came too late)
};

// A worker's own steps in the print of a held job; each may be empty.
struct HeldJobHooks {
    // Runs from before the connect, beside it and the check, on a thread of
    // its own where one can be had: it has ended before `connected` is called
    // and before the print returns (an unreachable printer too).
    std::function<void()> beside;
    // Once the printer is connected, before the first byte.
    std::function<void()> connected;
    // Once the job is committed, just before the byte that makes it whole at
    // the printer goes out (CPrint::setLastByteHook): from its call on the
    // printer may have the job.
    std::function<void()> lastByte;
    // The moment the printer confirmed the whole job, before anything else:
    // the sender ended as sent or unconfirmed (LPR: the data file's last
    // acknowledgement, or none after its ending octet; IPP: the printer's
    // answer, or none after the last chunk; raw: the printer's close after
    // the last byte and the sender's shutdown, or the close time-out) with a
    // file that passed its check.
    std::function<void()> sentWhole;
};

// Prints a held job, the steps both workers share: checks the held file,
// makes the sender, connects to the printer, runs the worker's `hooks`,
// sends, and asks the file's verdict again after the send, so that a
// damaged file never counts as printed. From before the connect to the end
// of the send the job has an abort flag (CPrintJob::printAbort): a delete or
// the service's stop cancels it, which wakes the sender at once. With
// `keepAbort` the flag stays until the caller lets the job go (a delete
// until then learns whether the job went out whole).
HeldJobPrinted printHeldJob(CQVLService& service, const JobPtr& job, const HeldJobSend& send, bool keepAbort,
                            const HeldJobHooks& hooks = {});

// Progress reports (command 11) to the server at `host` about `jobUuid`.
CPrint::ProgressReport progressToServer(const std::string& host, uint16_t port, const std::string& jobUuid);

// Why a job did not reach its printer, in words: a connect result other
// than 0 ("its name does not resolve", the system's error), and a sender's
// result other than sent ("the printer H:P refused it").
std::string connectFailureCause(int32_t connected);
std::string sendFailureCause(int32_t result, const std::string& printer);

}  // namespace client
