#pragma once
// Sending a held job to its printer: the one way of both print workers, the
// normal one (the server released the job with PRINT_COMMENCE) and the
// redundancy one (the job prints without the server).
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/base/CQVLService.h"
#include "platform/sync/KeptThreads.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobList.h"
#include "service/queues/output/Print.h"
#include "trans/src/PrintProtocol.h"

namespace client {

// How the spool file is handed to the senders.
inline constexpr uint32_t kPrintBlockSize = 1400;

// What goes to the printer, and where progress reports go.
struct HeldJobSend {
    trans::PrintProtocol protocol = trans::PrintProtocol::rawTcp;
    std::string printerHost;
    uint16_t printerPort = 0;
    uint32_t secureMethod = 0;   // applied with PrintProtocol::ippSecure only
    std::u16string queueText;    // the LPR queue name, or the printer URI for IPP
    int32_t lprJobNumber = -1;   // -1: the service's next
    std::u16string spoolFile;
    std::u16string userName;     // the LPR control file cuts it, IPP gets it whole
    std::u16string documentName;
    // Progress reports (command 11) about `jobUuid`; none without a host.
    std::string serverHost;
    uint16_t serverPort = 0;
    std::string jobUuid;
};

// A sender with the service's four print time-outs and log switches.
std::unique_ptr<CPrint> makePrinter(CQVLService& service);
// Connects to the job's printer (TLS only for PrintProtocol::ippSecure); the
// connect result.
int32_t connectPrinter(CPrint& print, const HeldJobSend& send);
// Sends the job over the connected sender; the sender's result, or none for
// a protocol that is none of the four.
std::optional<int32_t> sendHeldJob(CQVLService& service, CPrint& print, const HeldJobSend& send,
                                   const AbortFlag* abort);
// Why a job did not reach its printer, in words: a connect result other
// than 0 ("its name does not resolve", the system's error), and a sender's
// result other than sent ("the printer H:P refused it").
std::string connectFailureCause(int32_t connected);
std::string sendFailureCause(int32_t result, const std::string& printer);

// Gives the job an abort flag for as long as its sender runs: a delete or
// the service's stop cancels it, which wakes the sender at once. A job
// deleted before the sender began starts cancelled. With `keep`, the flag
// stays until the job is no longer busy (a delete until then learns whether
// the job went out whole).
class JobAbort {
public:
    JobAbort(const JobPtr& job, bool keep);
    ~JobAbort();
    JobAbort(const JobAbort&) = delete;
    JobAbort& operator=(const JobAbort&) = delete;
    AbortFlag* get() const { return flag_.get(); }

private:
    JobPtr job_;
    std::shared_ptr<AbortFlag> flag_;
    bool keep_;
};

// The check of a held file against the data taken in; a file that fails it
// is named in the event log and never completes a job. The file is opened
// once, for the check and the send alike (use(): the sender sends from it).
// What reads no data is checked before the printer is connected; the
// checksum is read on a thread of its own meanwhile, and its verdict is
// asked for just before the first byte of the data (raw, IPP:
// CPrint::setStartCheck), or, where the printer only makes a job of
// completed data (LPR), just before the byte that completes it
// (CPrint::setCompletionCheck), so that the job goes out as it is read.
class HeldFileCheck {
public:
    HeldFileCheck(std::u16string file, uint64_t size, std::vector<uint8_t> digest, std::string job);
    // A read under way goes on alone (it shares the file) and is not waited
    // for: a print that never asked for its verdict does not read on.
    HeldFileCheck(const HeldFileCheck&) = delete;
    HeldFileCheck& operator=(const HeldFileCheck&) = delete;

    // Whether the checksum can wait until the job is about to complete.
    static bool checkedWhileSending(trans::PrintProtocol protocol);
    // Opens the file and checks what reads no data.
    bool quickPassed();
    // Starts reading the checksum (at once on this thread when no thread can
    // be had); nothing after a verdict or a start.
    void start();
    // The verdict, waiting for the checksum when needed.
    bool passed();
    // Has `print` send from the checked file and ask for the verdict where
    // the protocol needs it.
    void use(CPrint& print, trans::PrintProtocol protocol);

private:
    bool failed(const std::string& cause);

    std::u16string file_;
    uint64_t size_;
    std::vector<uint8_t> digest_;
    std::string job_;
    std::shared_ptr<HeldFile> held_;
    std::optional<bool> verdict_;
    platform::sync::Pending<std::string> pending_;
};

}  // namespace client
