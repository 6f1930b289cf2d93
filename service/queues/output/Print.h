#pragma once
// Sends a held job's spool file straight to a network printer: raw TCP, LPR
// (the receive-job exchange of RFC 1179) or IPP Print-Job over HTTP, each
// optionally over TLS. While the data flows a progress report, if the
// caller gives one, learns how many bytes have gone out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/network/SecureContext.h"
#include "service/network/TcpClientInterface.h"

namespace client {

struct IppPrintArguments {
    std::string userName;       // may be empty
    std::u16string spoolFile;   // Windows path below the system root, or a native path
    std::string printerHost;    // for the HTTP Host header
    std::string printerUri;     // printer-uri and the source of the request path
    uint32_t chunkSize = 1400;
    uint16_t printerPort = 631;
};

// Result codes of the senders. A write only hands bytes to this machine's
// socket: a job is the printer's once it has acknowledged every byte and
// then confirmed it (raw: closed after the last byte; LPR: the data file's
// last acknowledgement; IPP: its answer). Raw and IPP give 2, LPR gives 5,
// when the connection ended (reset, closed) or the printer stopped taking
// data before it acknowledged every byte: the job broke off.
constexpr int32_t kPrintSent = 0;
constexpr int32_t kPrintCannotOpenFile = 1;
constexpr int32_t kPrintDataWriteFailed = 2;
constexpr int32_t kPrintAborted = 3;
constexpr int32_t kPrintCommandWriteFailed = 4;  // LPR
constexpr int32_t kPrintNoAcknowledgement = 5;   // LPR
constexpr int32_t kPrintRefused = 6;             // LPR negative acknowledgement, IPP failure
// The printer acknowledged every byte of the job (committed) but did not
// confirm it; it may have printed, so it counts as printed, with a warning.
constexpr int32_t kPrintUnconfirmed = 7;

// The abort flag of a job: cancelled by another thread when the job is
// deleted. The senders check it before each write, and the connection's
// waits wake on it at once, so a printer that stopped reading does not hold
// a deleted job: a sender that fails while the flag is set returns 3
// (aborted) and resets the connection, so that nothing still buffered
// reaches the printer. Once the whole job has gone out the sender commits
// it (the last byte that completes it follows); a cancel after that comes
// too late and the job counts as printed.
using AbortFlag = quorvel::network::CancelFlag;

class CPrint {
public:
    // Time-outs in seconds (0: no deadline): PrintSendTimeout,
    // PrintLPRProtocolSendTimeout, PrintLPRProtocolReceiveTimeout,
    // PrintCloseSocketTimeout.
    CPrint(uint32_t sendTimeout, uint32_t lprSendTimeout, uint32_t lprReceiveTimeout, uint32_t closeTimeout);
    ~CPrint();
    CPrint(const CPrint&) = delete;
    CPrint& operator=(const CPrint&) = delete;

    // The service's LogError and LogWarning switches for the senders' own
    // entries (both on until set).
    void setLogSwitches(bool logError, bool logWarning);
    // Told the bytes sent so far while a sender's data flows, on a thread of
    // its own that may outlive the sender (it keeps its own copy of the
    // report). None (the default): no reports.
    using ProgressReport = std::function<void(uint32_t bytesSent)>;
    void setProgressReport(ProgressReport report) { progressReport_ = std::move(report); }
    // Delay of the first progress report and of each later one (2 s, then
    // every 30 s unless set).
    void setProgressIntervals(std::chrono::milliseconds first, std::chrono::milliseconds every);

    // Asked by printLPR and printIPP just before the bytes that complete the
    // job at the printer (LPR's last data byte and closing zero octet, IPP's
    // last chunk): false
    // keeps the job from completing (the connection is reset, so the printer
    // drops what it has) and the sender returns 1. printRAW does not ask: its
    // bytes print as they arrive.
    void setCompletionCheck(std::function<bool()> check);
    // Asked by printRAW and printIPP just before the first byte of the
    // file's data (IPP: after the request's operation attributes): false
    // sends none of it (the connection is reset) and the sender returns 1.
    void setStartCheck(std::function<bool()> check);
    // Called by each sender once it committed the job, just before the byte
    // that makes it whole at the printer (raw: its last byte; LPR: the data
    // file's last byte with its ending octet, as an lpd takes a whole data
    // file without it; IPP: the last chunk): from then on the printer may
    // have it, whatever the sender learns after. It runs on the sender's
    // thread and holds that byte back until it returns.
    void setLastByteHook(std::function<void()> hook) { lastByteHook_ = std::move(hook); }
    // The spool file, open already (the one that is checked): the senders
    // send from it, from its start, instead of opening the path they are
    // given. It stays the caller's; -1 (the default) opens the path.
    void setSourceFile(int fd) { sourceFile_ = fd; }
    // Shown each piece of LPR's data file, in order, just before it goes
    // out: printLPR reads the file once, through a buffer of its own, so
    // that a check can sum the bytes that are sent as they pass. None (the
    // default): no pieces shown.
    using DataWatch = std::function<void(const uint8_t* data, size_t size)>;
    void setDataWatch(DataWatch watch) { dataWatch_ = std::move(watch); }

    // Connects (TLS unless secureMethod is 0); the result of
    // TcpClientInterface::connect.
    int32_t estb_connect(uint32_t secureMethod, const std::string& host, uint16_t port);
    // For tests and callers with a client of their own.
    void setClient(std::unique_ptr<quorvel::network::TcpClientInterface> client);

    // The block size (and IPP's chunk size) is how the caller hands the file
    // over: each write to the printer carries as many whole blocks as fit in
    // 1 MiB, a block being the smaller of the size and 10000 bytes (0 counts
    // as 10000; for IPP, 0 counts as 1400). LPR's data file goes in writes
    // of 10 KiB whatever the block size, the pieces lpd reads.
    int32_t printRAW(const std::u16string& spoolFile, uint32_t blockSize, const AbortFlag* abort);
    // The control file as platform::lpr builds it: user and job name cut to
    // 31 and 99 octets of whole characters, control characters dropped; the
    // job number taken modulo 1000. An empty queue name goes out as it is
    // (the printer's default queue); one with a control character gives 4.
    int32_t printLPR(const std::u16string& spoolFile, uint32_t blockSize, const std::string& lprQueueName,
                     const std::string& userName, int32_t lprJobNumber, const std::string& jobName,
                     const AbortFlag* abort);
    int32_t printIPP(const IppPrintArguments& args, const AbortFlag* abort);

    // 0: no byte, 2: the byte 0 (positive acknowledgement), 1: any other byte.
    int32_t readLprAck();

private:
    int32_t sendRaw(const std::u16string& spoolFile, uint32_t blockSize, const AbortFlag* abort);
    // After the job's last byte: 0 once the printer acknowledged every byte
    // sent (waited for while it takes them, up to the send time-out without
    // progress); else (logged) the connection ended first or the printer
    // stopped taking them (10060): the job broke off.
    int32_t tookEveryByte(const char* function);
    // A sender's result once it is done: a failure while the flag is set is
    // an abort, and an aborted connection is reset.
    int32_t finish(int32_t result, const AbortFlag* abort);
    int32_t sendLpr(const std::u16string& spoolFile, const std::string& lprQueueName,
                    const std::string& userName, int32_t lprJobNumber, const std::string& jobName,
                    const AbortFlag* abort);
    int32_t sendIpp(const IppPrintArguments& args, const AbortFlag* abort);
    // The completion check's answer; a refused job's connection is reset.
    bool mayComplete();
    // The same for the start check.
    bool mayStart();
    // The commit of the job (false: a cancel came first), then the last-byte hook.
    bool commitLastByte(const AbortFlag* abort);
    std::shared_ptr<struct PrintProgressReporter> startProgress();

    std::unique_ptr<quorvel::network::TcpClientInterface> client_;
    uint32_t sendTimeout_;
    uint32_t lprSendTimeout_;
    uint32_t lprReceiveTimeout_;
    uint32_t closeTimeout_;
    bool logError_ = true;
    bool logWarning_ = true;
    std::function<bool()> completionCheck_;
    std::function<bool()> startCheck_;
    std::function<void()> lastByteHook_;
    int sourceFile_ = -1;
    DataWatch dataWatch_;
    ProgressReport progressReport_;
    std::chrono::milliseconds progressFirst_{2000};
    std::chrono::milliseconds progressEvery_{30000};
};

// None for SecureMethod 0; else a context with peer verification as the
// EnablePeerVerification setting says, the SecureMethod as its protocol mask
// and the trusted CA file loaded (a failure is logged).
std::shared_ptr<quorvel::network::SecureContext> createSecureContext(uint32_t secureMethod);
// The installation folder followed by "trusted.ca", as a native path.
std::string getTrustedCaFilePath();
// The request path of a printer URI: from the first "/" after "://" on.
std::string getUriPath(const std::string& uri);

}  // namespace client
