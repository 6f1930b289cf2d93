/*
 * Drives the print path end to end for tests: a fake print server, a spooler daemon with monitor,
 * port and printer, and the service, tied together by one system root and its registry. setUp()
 * has to come first, then startService(), which chooses the clientPort that later calls use. Jobs
 * enter through print(), printFile() or handOverJob(); the server records the requests that
 * follow, and commenceRaw(), commenceLpr() and deleteHeldJob() act as the server calling the
 * service back. The free functions examine what a run leaves behind, such as sockets, event log
 * lines and result marks.
 */
#include "testing/e2e/CaptureChain.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "platform/eventlog/EventLog.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/handover/Handover.h"
#include "testing/ChildProcess.h"
#include "testing/Files.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/peers/Peers.h"
#include "trans/src/PrintProtocol.h"

namespace quorvel::testing {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using namespace std::chrono_literals;

CaptureChain::CaptureChain() : CaptureChain(Options{}) {}

CaptureChain::CaptureChain(Options options) : options_(std::move(options)) {}

// With no program folder in the options the path given by the caller is used; otherwise the
// program is looked up by its place in that folder, so one test can run against another set of
// programs.
fs::path CaptureChain::program(const fs::path& own, const char* inBuild) const {
    return options_.programs.empty() ? own : options_.programs / inBuild;
}

// The service goes first, while the spooler and the server can still answer it during its
// shutdown.
CaptureChain::~CaptureChain() {
    stopService();
    spooler.reset();
    server.stop();
}

// Stops at the first step that fails and puts the reason in *why unless that is null. Whatever was
// started by then stays up until the destructor.
bool CaptureChain::setUp(std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    // Started before the configuration is written, because its port is part of it.
    if (!server.start()) return fail("the fake print server did not start");
    client::testing::ServiceTestConfig config;
    config.serverPort = server.port();
    config.logAll = options_.serviceLogs;
    config.spoolPath = options_.spoolPath;
    config.createSpoolFolder = options_.createSpoolFolder;
    client::testing::writeServiceConfig(config);
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ServerReplyTimeout", 60);
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kMonitor, u"log", options_.portLog ? 1 : 0);
    regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"PreSpoolCheck", options_.preSpoolCheck ? 1 : 0);
    // Written last, so a test's own setting replaces a default of the same name above, for example
    // ServerReplyTimeout.
    for (const auto& [name, value] : options_.settings)
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, name, value);
    spoolFolder_ = *platform::paths::toNative(config.spoolPath);

    // A copy, so that the program path filled in below does not change options_.
    SpoolerDaemon::Options spoolerOptions = options_.spooler;
    if (!options_.programs.empty())
        spoolerOptions.program = program(SpoolerDaemon::spoolerdPath(), "platform/spooler/spoolerd");
    spooler = std::make_unique<SpoolerDaemon>(spoolerOptions);
    if (!spooler->running()) return fail("spoolerd did not start\n" + spooler->log());
    sp::MonitorInfo monitor;
    monitor.pName = std::u16string(u"Quorvel");
    monitor.pEnvironment = std::u16string(sp::kEnvironment);
    monitor.pDLLName = platform::text::toUtf16(program(QUORVELPORT_LIBRARY, "monitors/port/libquorvelport.so").string(),
                                               platform::text::substitute);
    // The order matters from here on: the port names the monitor and the printer names the port,
    // so each has to exist before the next is added.
    if (sp::addMonitor(u"", 2, monitor) != 0) return fail("AddMonitor failed\n" + spooler->log());
    sp::PortInfo port;
    port.pName = std::u16string(kQueue);
    if (sp::addPortEx(u"", 1, port, u"Quorvel") != 0) return fail("AddPortEx failed\n" + spooler->log());
    if (addPrinter(kPrinter, kQueue) != 0) return fail("AddPrinter failed\n" + spooler->log());

    // The port's name serves as the uuid of the queue record too; that is what links a job on this
    // port to its queue settings.
    if (!writeQueueRecord(kQueue, kPrinter)) return fail("the queue was not written");
    return true;
}

// Writes the record and then looks the uuid up again by printer name. The result is true only when
// that lookup leads back to this queue, so a record that was stored but cannot be found counts as
// a failure.
bool CaptureChain::writeQueueRecord(const std::u16string& queueUuid, const std::u16string& printer) {
    client::QueueSettings queue;
    queue.printerName = printer;
    // The default server of a fresh ServiceTestConfig, which is the one setUp() configured, since
    // it leaves that field alone.
    queue.serverUuid = client::testing::ServiceTestConfig{}.defaultServer;
    queue.ip = u"127.0.0.1";
    queue.port = 9100;
    queue.lprName = u"";
    queue.followPrint = 0;
    queue.localPrinter = false;
    queue.networkPrintProtocol = 0;
    queue.model = u"Generic / Text Only";
    return client::CregistryClient::regWriteQueue(queueUuid, queue) &&
           client::CregistryClient::regReadPrinterQueueUuid(printer) == queueUuid;
}

fs::path CaptureChain::serviceOutput() const { return platform::paths::root() / "quorvelsrv.out"; }

std::string CaptureChain::serviceLog() const {
    return client::testing::readText(serviceOutput()) +
           client::testing::readText(platform::paths::logDir() / "eventlog.log");
}

// Returns the "start settled: ..." text of the latest start, or an empty string while there is
// none, so a test can poll it.
std::string CaptureChain::startSettled() const {
    const auto file = platform::paths::toNative(std::string_view(client::kServiceLogFile));
    if (!file) return {};
    const std::string log = client::testing::readText(*file);
    // The log may hold several starts. Searching back for the last one and then forward from it
    // keeps an earlier start's settled line from being taken for this one's.
    const size_t start = log.rfind("|service starting");
    const size_t at = start == std::string::npos ? start : log.find("|start settled: ", start);
    if (at == std::string::npos) return {};
    const size_t end = log.find('\n', at);
    // Drops the leading bar and the newline: with the bar at 40 and the newline at 60, it takes 19
    // characters from 41. Without a newline it takes the rest of the log.
    return log.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// Tries up to five times, each with a new port, because a port that was free when probed can be
// taken before the service binds it. Only that failure is retried; any other ends the loop and is
// reported with the service's output.
bool CaptureChain::startService(std::string* why) {
    std::optional<std::vector<std::string>> environment;
    if (!options_.serviceEnvironment.empty()) {
        // The list starts as a copy of this process's environment, with the extra variables after
        // it. Without extras it stays unset.
        environment.emplace();
        for (char** e = environ; *e; ++e) environment->emplace_back(*e);
        environment->insert(environment->end(), options_.serviceEnvironment.begin(),
                            options_.serviceEnvironment.end());
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        clientPort = peers::freeLoopbackPort();
        // The command line carries no port, so the registry value has to be in place before the
        // program starts.
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ClientPort", clientPort);
        // startChild() truncates the output file, so the messages searched for below come from
        // this attempt and not from the one before.
        service = client::testing::startChild(
            {program(QUORVELSRV_PATH, "service/core/program/quorvelsrv").string(), "--root",
             platform::paths::root().string(), "-z"},
            serviceOutput(), environment);
        if (!service.valid()) break;
        // Ends early when the process dies. The success message alone is not enough: the socket
        // must also belong to this process. The result is not used, as the state is looked at
        // again below.
        eventually([&] {
            return !service.running() ||
                   (client::testing::readText(serviceOutput()).find("Quorvel startup successful") !=
                        std::string::npos &&
                    listensOn(service.id(), clientPort));
        });
        // Still running but not listening after the whole wait is not a port clash, so there is no
        // further attempt.
        if (service.running()) {
            if (listensOn(service.id(), clientPort)) return true;
            break;
        }
        if (client::testing::readText(serviceOutput()).find("Unable to bind to client listen port") ==
            std::string::npos)
            break;
    }
    if (why) *why = "quorvelsrv did not start\n" + serviceLog();
    return false;
}

// Can be called again after the service has ended, as the destructor does: it then returns the
// same exit code, or 0 if no service was started. 0xFFFFFFFF means that the service did not end
// within 60 seconds of SIGTERM and was killed.
uint32_t CaptureChain::stopService() {
    if (!service.valid()) return 0;
    if (!service.running()) return service.exitCode();
    ::kill(service.id(), SIGTERM);
    if (service.wait(60s) != 0) {
        (void)service.terminate(9);
        return 0xFFFFFFFFu;
    }
    return service.exitCode();
}

uint32_t CaptureChain::print(const std::string& data, uint32_t pages, const sp::CallerIdentity& owner,
                             const std::u16string& document) {
    // Has to live until printBytes() has returned, so that the job is submitted under the owner's
    // identity.
    sp::CallerScope scope(owner);
    uint32_t job = 0;
    // 0 stands for failure, so callers can test the job number directly.
    return printBytes(kPrinter, data, document, &job, pages) == 0 ? job : 0;
}

// Prints through the spoolctl program instead of the library call that print() uses. The program's
// output is kept beside the document: a.txt gives a.txt.spoolctl.
uint32_t CaptureChain::printFile(const fs::path& file, std::string* output) const {
    const fs::path outputFile = file.string() + ".spoolctl";
    const uint32_t rc =
        spoolctl({"print", platform::text::toUtf8(kPrinter, platform::text::substitute), file.string()}, outputFile);
    if (output) *output = client::testing::readText(outputFile);
    return rc;
}

uint32_t CaptureChain::spoolctl(const std::vector<std::string>& args, const fs::path& outputFile) const {
    std::vector<std::string> argv{program(SpoolerDaemon::spoolctlPath(), "platform/spooler/spoolctl").string(),
                                  "--root", platform::paths::root().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = client::testing::runChild(argv, outputFile);
    // 0xFFFFFFFF covers both a program that did not start and one killed at runChild()'s default
    // limit of two minutes.
    return r.ended ? r.exitCode : 0xFFFFFFFFu;
}

std::vector<RecordedRequest> CaptureChain::requestsFor(uint16_t command) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
        if (r.command == command) out.push_back(r);
    return out;
}

bool CaptureChain::waitForCommand(uint16_t command, size_t count, std::chrono::milliseconds timeout) const {
    return server.waitForCommand(command, count, timeout);
}

// Returns the service's answer to the delete request, or -1 when the exchange itself failed.
int CaptureChain::deleteHeldJob(const std::string& jobUuid) {
    int8_t answer = -1;
    if (server.deleteJob("127.0.0.1", clientPort, jobUuid, {}, answer) != 0) return -1;
    return answer;
}

int16_t CaptureChain::commenceRaw(const std::string& jobUuid, uint16_t printerPort) {
    // An empty queue name is what makes commenceLpr() choose the protocol for raw printing.
    return commenceLpr(jobUuid, printerPort, std::string());
}

int16_t CaptureChain::commenceLpr(const std::string& jobUuid, uint16_t printerPort, const std::string& queue) {
    trans::CQVLCommClass::PrintCommenceExArguments a;
    a.jobUuid = jobUuid;
    a.secondUuid = "00000000-0000-4000-8000-000000000002";
    a.printerHost = "127.0.0.1";
    a.printerPort = printerPort;
    a.protocol = uint32_t(trans::protocolForLprQueue(!queue.empty()));
    // Widens byte by byte, so the queue name has to be ASCII.
    a.queueText = std::u16string(queue.begin(), queue.end());
    a.lprJobNumber = -1;
    int16_t code = -1;
    uint32_t error = 0;
    const int result = server.commence("127.0.0.1", clientPort, a, code, error, 3);
    // A failed exchange is moved out of the way of the service's own codes: result 2 becomes -102.
    return result == 0 ? code : int16_t(-100 - result);
}

// Hands a job file to the service at handoffPort, as another client would, and returns the result
// of the sending call. The file is needed only during that call and is removed whatever the
// result.
int CaptureChain::handOverJob(uint16_t handoffPort, const std::string& uuid, const std::string& bytes,
                              int8_t retryCount) {
    // The same folder as C:\outbox in the call below: drive C lies under drives/c of the system
    // root.
    const fs::path outbox = platform::paths::root() / "drives" / "c" / "outbox";
    const fs::path file = outbox / (uuid + ".quorvel.2");
    writeFile(file, bytes);
    client::HandoverState state;
    state.jobUuid = uuid;
    state.handOverPointAddress = "127.0.0.1";
    state.handOverPointPort = handoffPort;
    state.serverAddress = "127.0.0.1";
    state.serverPort = server.port();
    state.retryCount = retryCount;
    const int result = client::sendHandOverTicketFile(
        state, u"C:\\outbox\\" + std::u16string(uuid.begin(), uuid.end()) + u".quorvel.2", u"alice",
        u"Quarterly report.pdf", {});
    std::error_code ec;
    fs::remove(file, ec);
    return result;
}

// Checks that this very process listens, not just that somebody does. The kernel's TCP tables give
// the inodes of the listening sockets on the port, and one of them must then appear among the
// process's open descriptors.
bool listensOn(pid_t pid, uint16_t port) {
    char suffix[8];
    // The tables show ports as four upper-case hexadecimal digits: 9100 becomes ":238C".
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::vector<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A is the listening state, so connections that merely use the port are left out. The
            // length check keeps the start position of compare() from wrapping below zero.
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
                sockets.push_back("socket:[" + inode + "]");
        }
    }
    if (sockets.empty()) return false;
    std::error_code ec;
    // If the process has ended or its descriptors cannot be listed, ec is set, the loop does not
    // run and the answer is false.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may be closed between the listing and this read; it is then skipped.
        const auto target = fs::read_symlink(fd.path(), ec);
        if (!ec && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
    }
    return false;
}

bool offerPrintersAt(const fs::path& server) {
    using namespace platform::registry;
    Key key;
    if (createKey(Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print", KEY_ALL_ACCESS, key) != 0)
        return false;
    // Registry values are raw bytes: the flag is a 4-byte number, the server path UTF-16 with its
    // terminating zero counted in the size.
    std::vector<uint8_t> on, name;
    platform::bytes::ByteWriter(on).u32(1);
    platform::bytes::ByteWriter(name)
        .units(platform::text::toUtf16(server.string(), platform::text::substitute))
        .u16(0);
    return key.setValue(u"CupsQueues", REG_DWORD, on.data(), uint32_t(on.size())) == 0 &&
           key.setValue(u"CupsServer", REG_SZ, name.data(), uint32_t(name.size())) == 0;
}

// Puts a newline after each event, which the line-by-line searches below rely on.
std::string eventLogText() {
    std::string all;
    for (const auto& e : platform::eventlog::readEventLog())
        all += platform::text::toUtf8(e.text(), platform::text::substitute) + "\n";
    return all;
}

// The document name and one of the loss phrases must stand on the same line; a loss reported for
// another document does not count. The phrases have to match the wording of the events, so
// rewording an event means changing this list too.
bool reportsLoss(const std::string& eventLog, const std::string& document) {
    std::istringstream lines(eventLog);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(document) == std::string::npos) continue;
        if (line.find("second capture") != std::string::npos) continue;  // a copy dropped, the job kept
        for (const char* words : {"dropped", "could not be handed over", "not taken", "lost", "is not printed",
                                  "cannot be printed", "could not be announced", "failed"})
            if (line.find(words) != std::string::npos) return true;
    }
    return false;
}

// Looks for the uncertain outcome, where the request may have arrived though no answer did. Its
// phrase is not among those of reportsLoss(), so a test can tell the two apart.
bool reportsUnansweredRequest(const std::string& eventLog, const std::string& document) {
    std::istringstream lines(eventLog);
    for (std::string line; std::getline(lines, line);)
        if (line.find(document) != std::string::npos && line.find("may have reached the server") != std::string::npos)
            return true;
    return false;
}

// The fixed seed gives the same bytes on every run, and a shorter document is the beginning of a
// longer one. The first 256 bytes are 00 to FF in order, so from that size on each byte value
// occurs, NUL and line ends included.
std::string documentBytes(size_t size) {
    std::mt19937 random(20261213);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char(i < 256 ? i : random() & 0xff);
    return data;
}

// Lists the marks that still stand for an owed result. A mark filled with zero bytes is settled
// and left out; one with a non-zero byte is owed, and so is an empty one. A folder that cannot be
// read gives an empty list.
std::vector<fs::path> owedResultMarks(const fs::path& spoolFolder) {
    std::vector<fs::path> marks;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spoolFolder, ec)) {
        if (!e.path().filename().string().ends_with(".print-result")) continue;
        const std::string bytes = readFile(e.path());
        std::error_code gone;
        // readFile() returns nothing both for an empty file and for one removed since the listing,
        // so exists() decides between owed and gone.
        if (bytes.empty() ? fs::exists(e.path(), gone) : bytes.find_first_not_of('\0') != std::string::npos)
            marks.push_back(e.path());
    }
    return marks;
}

}  // namespace quorvel::testing
