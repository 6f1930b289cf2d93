#pragma once
// The capture chain with the real programs, for tests and benchmarks:
// spoolerd with the own port monitor and a product queue on its port,
// quorvelsrv in console mode and the fake print server (in this process), in
// the current system root (make a testing::TempRoot first).
//
//   quorvel::testing::TempRoot root;
//   quorvel::testing::CaptureChain chain;
//   std::string why;
//   ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
//   chain.print(data, pages);                  // through the client API
//   chain.waitForCommand(2);                   // the spool done at the server
//
// Link quorvel_capture_chain; it makes the build produce quorvelsrv and the
// own port monitor.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/Process.h"
#include "platform/spooler/Spooler.h"
#include "testing/Eventually.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/spooler/SpoolerFixture.h"

namespace quorvel::testing {

class CaptureChain {
public:
    static constexpr char16_t kQueue[] = u"6f1c0e52-0000-4000-8000-0000000000c1";
    static constexpr char16_t kPrinter[] = u"Follow Me";

    struct Options {
        bool preSpoolCheck = false;       // the monitor's PreSpoolCheck
        bool serviceLogs = true;          // LogError, LogWarning, LogInformational
        bool portLog = true;              // the own monitor's port log (its "log")
        std::u16string spoolPath = u"C:\\spool";  // the monitor's and the service's spool folder
        bool createSpoolFolder = true;
        // More DWORD values of HKLM "SOFTWARE\Quorvel", written before the
        // spooler loads the monitor.
        std::vector<std::pair<std::u16string, uint32_t>> settings;
        SpoolerDaemon::Options spooler;
        // A build folder of another version whose spoolerd, spoolctl,
        // quorvelsrv and own port monitor run instead of this build's (a
        // benchmark's anchor); empty: this build's.
        std::filesystem::path programs;
        // "NAME=value" entries added to quorvelsrv's environment (the
        // test's own otherwise).
        std::vector<std::string> serviceEnvironment;
    };

    CaptureChain();
    explicit CaptureChain(Options options);
    // Stops the service, the spooler and the server.
    ~CaptureChain();
    CaptureChain(const CaptureChain&) = delete;
    CaptureChain& operator=(const CaptureChain&) = delete;

    // Starts the server, writes the configuration, starts spoolerd and adds
    // the monitor, its port and the product queue. False with the reason.
    bool setUp(std::string* why);
    // The record of a product queue for the printer, of the default server
    // (which setUp configures), printing raw to 127.0.0.1:9100; false when it
    // was not written or does not name the printer.
    static bool writeQueueRecord(const std::u16string& queueUuid, const std::u16string& printer);
    // Starts quorvelsrv on a free ClientPort (another one when the one picked
    // was taken before the service could bind it); true once it listens.
    bool startService(std::string* why);
    // Options::serviceEnvironment from the next startService on.
    void setServiceEnvironment(std::vector<std::string> environment) {
        options_.serviceEnvironment = std::move(environment);
    }
    // SIGTERM as the service manager sends it; the exit code of the run
    // (SIGKILL after a minute: not 0).
    uint32_t stopService();

    // Prints as an application of `owner` does; the spooler's job id, 0 on
    // failure.
    uint32_t print(const std::string& data, uint32_t pages = 0,
                   const platform::spooler::CallerIdentity& owner = {::geteuid(), 0, 0, 0},
                   const std::u16string& document = u"Quarterly report.pdf");
    // `spoolctl print` of a file, as a command line does; its exit code and output.
    uint32_t printFile(const std::filesystem::path& file, std::string* output = nullptr) const;
    // The chain's own spoolctl with these arguments (after --root); its exit
    // code, its output in `outputFile`.
    uint32_t spoolctl(const std::vector<std::string>& args, const std::filesystem::path& outputFile) const;

    std::vector<RecordedRequest> requestsFor(uint16_t command) const;
    // Polls until the server has `count` requests of the command.
    bool waitForCommand(uint16_t command, size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // DELETE_JOB from the server; the service's answer, or -1.
    int deleteHeldJob(const std::string& jobUuid);
    // PRINT_COMMENCE (command 3) of a held job to a raw printer on
    // 127.0.0.1; the service's answer (7, 8, 9), below -100 when none came.
    int16_t commenceRaw(const std::string& jobUuid, uint16_t printerPort);
    // The same to the LPR queue `queue` of an lpd on 127.0.0.1.
    int16_t commenceLpr(const std::string& jobUuid, uint16_t printerPort, const std::string& queue);
    // Hands `bytes` over as job `uuid` to the service's HandoffPort, as
    // another workstation's service does, for this chain's server
    // (`retryCount` -1: no result to the server); the sender's result.
    int handOverJob(uint16_t handoffPort, const std::string& uuid, const std::string& bytes, int8_t retryCount);

    const std::filesystem::path& spoolFolder() const { return spoolFolder_; }
    // quorvelsrv's output and the event log.
    std::string serviceLog() const;
    // The line of the service's file log that says its latest start has
    // settled ("start settled: ..."), empty until then. Of the current
    // root's service.
    std::string startSettled() const;
    std::filesystem::path serviceOutput() const;

    FakePrintServer server;
    std::unique_ptr<SpoolerDaemon> spooler;
    platform::process::Process service;
    uint16_t clientPort = 0;

private:
    // This build's program, or the one at `inBuild` below Options::programs.
    std::filesystem::path program(const std::filesystem::path& own, const char* inBuild) const;

    Options options_;
    std::filesystem::path spoolFolder_;
};

// The print result marks of a spool folder that hold a result owed (a
// blank one, all padding, is a spare made ahead and owes nothing).
std::vector<std::filesystem::path> owedResultMarks(const std::filesystem::path& spoolFolder);

// The spooler's printers offered as queues of the CUPS scheduler at `server`
// (its domain socket), as its administrator sets it (CupsQueues,
// CupsServer); false when the settings could not be written.
bool offerPrintersAt(const std::filesystem::path& server);

// True when process `pid` holds a socket listening on the port (IPv4 or
// IPv6, any local address), read from /proc without connecting to it.
bool listensOn(pid_t pid, uint16_t port);

// The texts of the event log's entries, one line each.
std::string eventLogText();

// True when an event-log line names `document` together with its loss or
// failure (a mere mention, such as "taken in now", does not count).
bool reportsLoss(const std::string& eventLog, const std::string& document);

// True when an event-log line names `document` as a job whose print request
// may have reached the server without its answer being kept (the next start
// announces it again).
bool reportsUnansweredRequest(const std::string& eventLog, const std::string& document);

// `size` bytes of every value, as a binary document has them (the first 256
// count up, the rest is pseudo-random).
std::string documentBytes(size_t size);

}  // namespace quorvel::testing
