// Applications print through CUPS: a CUPS scheduler of its own (cupsd on
// 127.0.0.1) with the quorvel backend, spoolerd keeping the product queue as
// a CUPS queue there, quorvelsrv, the fake print server and a socat sink.
// An ordinary user prints with CUPS's own lp.
#include <cups/ipp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/pipe/TrayPipeMessages.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/ipc/Pipe.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/localuser/LocalUser.h"
#include "testing/peers/Peers.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::documentBytes;
using quorvel::testing::eventually;

const std::string kPrinter = "Follow Me";
const std::string kCupsQueue = "Follow_Me";  // CUPS refuses spaces in names
const std::string kJobUuid = "0c4b7f3e-5d2a-4e61-9b8c-7a1f2e3d4c5b";

// The spooler's settings (HKLM "SYSTEM\CurrentControlSet\Control\Print").
void writePrintSetting(const char16_t* name, uint32_t type, const std::vector<uint8_t>& value) {
    using namespace platform::registry;
    Key key;
    ASSERT_EQ(createKey(Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print", KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.setValue(name, type, value.data(), uint32_t(value.size())), 0u);
}

void writePrintDword(const char16_t* name, uint32_t value) {
    std::vector<uint8_t> bytes;
    platform::bytes::ByteWriter(bytes).u32(value);
    writePrintSetting(name, platform::registry::REG_DWORD, bytes);
}

// A file of `size` zero bytes that takes no room (for jobs of gigabytes).
fs::path sparseFile(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    ::chmod(path.c_str(), 0644);
    return path;
}

// Occurrences of `what` in `text`.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class CupsPrint : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const auto u = quorvel::testing::ordinaryUser(&why);
        if (!u) GTEST_SKIP() << why;
        user = *u;
        if (peers::CupsScheduler::clientProgram("lp").empty())
            GTEST_SKIP() << "cups-client's programs are not unpacked (scripts/install-deps.sh)";
        peers::CupsScheduler::Options options;
        options.backends = {QUORVEL_CUPS_BACKEND};
        // The backend finds the users' sessions in logind's records there.
        fs::create_directories(logind());
        fs::create_directories(pauses());
        options.env = {{"QUORVEL_ROOT", root.path().string()},
                       {"QUORVEL_LOGIND_SESSIONS_DIR", logind().string()},
                       {"QUORVEL_CUPS_TRANSFER_PAUSE", pauses().string()}};
        ASSERT_TRUE(cups.start(options)) << cups.reason();
        ::chmod(root.path().c_str(), 0755);
        documents = peers::makeTempDir("quorvel-cups-docs");
        ::chmod(documents.c_str(), 0755);
        ASSERT_TRUE(quorvel::testing::offerPrintersAt(cups.socket()));
        chain = std::make_unique<CaptureChain>(chainOptions());
        chain->server.queuePrintAnswer({0, kJobUuid});
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        ASSERT_TRUE(eventually([&] { return cupsQueues().find(kCupsQueue) != std::string::npos; }, 30s))
            << cupsQueues() << chain->spooler->log();
    }

    void TearDown() override {
        chain.reset();
        peers::removeDir(documents);
    }

    virtual CaptureChain::Options chainOptions() { return {}; }
    fs::path logind() const { return root.path() / "logind"; }

    // The backend's stops for tests (QUORVEL_CUPS_TRANSFER_PAUSE): the next
    // job's process stops at `point` ("end", "go", "ended", "exit").
    fs::path pauses() const { return root.path() / "pauses"; }
    void stopAt(const std::string& point) {
        fs::remove(pauses() / (point + ".pid"));
        peers::writeFile(pauses() / point, "");
    }
    // The process stopped at `point`, once it is there; 0 when it is not.
    pid_t stoppedAt(const std::string& point) {
        pid_t pid = 0;
        eventually([&] { return (pid = pid_t(std::atol(peers::readFile(pauses() / (point + ".pid")).c_str()))) > 0; },
                   std::chrono::minutes(2));
        return pid;
    }
    void goOn(const std::string& point) { fs::remove(pauses() / point); }
    // Prints `data`, its backend stopping at `point`; the job's CUPS id once
    // it is there, empty when that failed.
    std::string printStoppingAt(const std::string& point, const std::string& data) {
        stopAt(point);
        const std::string id = lp(document("report.pdf", data), "Stopped at " + point);
        const bool there = !id.empty() && stoppedAt(point) > 0;
        EXPECT_TRUE(there) << logs();
        return there ? id : std::string();
    }

    // CUPS's number of a job ("Follow_Me-3" -> "3").
    static std::string cupsJobNumber(const std::string& id) { return id.substr(id.rfind('-') + 1); }

    // A process of the backend of a CUPS job, from cupsd's log: the one
    // cupsd started (`line` "Started backend") or the transfer it runs
    // ("The transfer runs in process"); 0 when not there yet.
    pid_t backendProcess(const std::string& id, const std::string& line) {
        const std::string log = cups.log();
        const std::string job = "[Job " + cupsJobNumber(id) + "] ";
        for (size_t at = log.find(job); at != std::string::npos; at = log.find(job, at + 1)) {
            const std::string entry = log.substr(at, log.find('\n', at) - at);
            if (entry.find(line) == std::string::npos) continue;
            // The entry's last number (the folder's name may have digits too).
            const size_t last = entry.find_last_of("0123456789");
            if (last == std::string::npos) continue;
            const size_t first = entry.find_last_not_of("0123456789", last) + 1;
            return pid_t(std::stol(entry.substr(first, last + 1 - first)));
        }
        return 0;
    }

    // The spooler's job of the product queue while it is being spooled, once
    // some of its data is in.
    bool spoolingInProgress() {
        sp::ScopedPrinter h;
        if (sp::openPrinter(u"Follow Me", h.put()) != sp::ERROR_SUCCESS) return false;
        uint32_t needed = 0, count = 0;
        std::vector<sp::JobInfo> jobs;
        if (sp::enumJobs(h.get(), 0, 10, 2, nullptr, 0, &needed, &count) == sp::ERROR_INSUFFICIENT_BUFFER)
            (void)sp::enumJobs(h.get(), 0, 10, 2, &jobs, needed, &needed, &count);
        for (const auto& j : jobs)
            if ((j.Status & sp::JOB_STATUS_SPOOLING) && j.Size > 0) return true;
        return false;
    }

    // The spooler's jobs of the product queue.
    uint32_t spoolerJobs() {
        sp::ScopedPrinter h;
        uint32_t needed = 0, count = 0xFFFFFFFFu;
        if (sp::openPrinter(u"Follow Me", h.put()) == sp::ERROR_SUCCESS &&
            sp::enumJobs(h.get(), 0, 10, 1, nullptr, 0, &needed, &count) == sp::ERROR_INSUFFICIENT_BUFFER) {
            std::vector<sp::JobInfo> jobs;
            (void)sp::enumJobs(h.get(), 0, 10, 1, &jobs, needed, &needed, &count);
        }
        return count;
    }

    // CUPS's state of a job (IPP job-state); nullopt when it does not say.
    std::optional<int> cupsState(const std::string& id) {
        return sp::cups::Scheduler(cups.socket().string()).jobState(std::stoi(cupsJobNumber(id)));
    }

    void cancel(const std::string& id) {
        uint32_t rc = 1;
        const std::string out = client("cancel", {"-h", cups.socket().string(), id}, true, &rc);
        ASSERT_EQ(rc, 0u) << out;
    }

    // A job cancelled in CUPS: CUPS shows it cancelled, the spooler has none
    // of it, and it was never announced (of the spool dones, `announced`
    // were there before it).
    void expectCancelled(const std::string& id, size_t announced) {
        EXPECT_TRUE(eventually([&] { return cupsState(id) == IPP_JSTATE_CANCELED; }, 60s)) << logs();
        EXPECT_TRUE(eventually([&] { return spoolerJobs() == 0; }, 60s)) << logs();
        std::this_thread::sleep_for(1s);  // an announcement would be here by now
        EXPECT_EQ(chain->requestsFor(2).size(), announced) << logs();
        EXPECT_TRUE(chain->requestsFor(1).empty()) << logs();
    }

    static constexpr off_t kBigJob = off_t(2) << 30;

    // Stops the spooler and prints `data`; the job's CUPS id once its
    // backend waits for the spooler, empty when that failed.
    std::string printWhileTheSpoolerIsStopped(const std::string& data) {
        chain->spooler->stop();
        const std::string id = lp(document("report.pdf", data), "Quarterly report");
        const bool waits =
            eventually([&] { return cups.log().find("Waiting for the print spooler") != std::string::npos; }, 30s);
        EXPECT_TRUE(waits) << logs();
        return waits ? id : std::string();
    }

    // Prints a 2 GiB job and, once its data is going into the spooler,
    // kills (-9) the backend's process whose log line is `process`; the
    // job's CUPS id, empty when that failed.
    std::string killInTheMiddleOfABigJob(const std::string& process) {
        const std::string id = lp(sparseFile(documents / "big.bin", kBigJob), "Big report");
        if (id.empty()) return id;
        EXPECT_TRUE(eventually([&] { return spoolingInProgress(); }, std::chrono::minutes(3))) << logs();
        const pid_t pid = backendProcess(id, process);
        EXPECT_GT(pid, 0) << logs();
        return pid > 0 && ::kill(pid, SIGKILL) == 0 ? id : std::string();
    }

    // The job was announced once, whole: `size` bytes.
    void expectAnnouncedOnce(int64_t size) {
        ASSERT_TRUE(chain->waitForCommand(2, 1, std::chrono::minutes(5))) << logs();
        std::this_thread::sleep_for(1s);  // a second announcement would be here by now
        EXPECT_EQ(chain->requestsFor(1).size(), 1u) << logs();
        ASSERT_EQ(chain->requestsFor(2).size(), 1u) << logs();
        EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), size);
    }

    // A cups-client program; its output (and a line saying so when it did
    // not end within `limit`).
    std::string client(const std::string& program, std::vector<std::string> args, bool asUser = false,
                       uint32_t* exitCode = nullptr, std::chrono::seconds limit = 60s) {
        args.insert(args.begin(), peers::CupsScheduler::clientProgram(program).string());
        if (asUser) {
            args = quorvel::testing::asUser(user, args);
            args[0] = "/usr/bin/setpriv";
        }
        const auto r = client::testing::runChild(args, documents / "client.out", limit);
        if (exitCode) *exitCode = r.ended ? r.exitCode : 0xFFFFFFFFu;
        if (!r.ended) return r.out + "\n(" + program + " did not end within " + std::to_string(limit.count()) + " s)";
        return r.out;
    }

    // lpstat -v: "device for QUEUE: URI" per queue.
    std::string cupsQueues() { return client("lpstat", {"-h", cups.address(), "-v"}); }

    // lp as the ordinary user, through the scheduler's domain socket as
    // applications print; CUPS's job id ("Follow_Me-N"), empty on failure.
    // The scheduler writes the whole file to its spool folder before lp
    // ends: 2 GiB take minutes on a busy disk.
    std::string lp(const fs::path& file, const std::string& title, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args{"-h", cups.socket().string(), "-d", kCupsQueue, "-t", title};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file.string());
        const std::string out = client("lp", args, true, nullptr, std::chrono::minutes(5));
        const auto at = out.find("request id is ");
        if (at == std::string::npos) {
            ADD_FAILURE() << out;
            return {};
        }
        return out.substr(at + 14, out.find(' ', at + 14) - at - 14);
    }

    fs::path document(const std::string& name, const std::string& data) {
        const fs::path p = documents / name;
        peers::writeFile(p, data);
        ::chmod(p.c_str(), 0644);
        return p;
    }

    // CUPS's finished jobs ("lpstat -W completed -o").
    std::string completedJobs() { return client("lpstat", {"-h", cups.address(), "-W", "completed", "-o"}); }

    int16_t commence(uint16_t printerPort) { return chain->commenceRaw(kJobUuid, printerPort); }

    std::string logs() {
        return chain->serviceLog() + chain->spooler->log() +
               cups.log().substr(cups.log().size() > 20000 ? cups.log().size() - 20000 : 0);
    }

    quorvel::testing::TempRoot root;
    quorvel::testing::LocalUser user;
    peers::CupsScheduler cups;
    fs::path documents;
    std::unique_ptr<CaptureChain> chain;
};

TEST_F(CupsPrint, AUsersPrintIsAnnouncedWithTheUserAndTitleHeldAndReleasedToTheSink) {
    const std::string data = documentBytes(300 * 1024 + 5);
    const std::string cupsJob = lp(document("report.pdf", data), "Quarterly report");
    ASSERT_FALSE(cupsJob.empty());

    ASSERT_TRUE(chain->waitForCommand(2)) << logs();
    // The capture line names the job as lp and lpstat name it.
    EXPECT_TRUE(eventually([&] {
        return quorvel::testing::eventLogText().find("\"Quarterly report\", user " + user.name) != std::string::npos;
    }));
    const std::string log = quorvel::testing::eventLogText();
    const size_t captured = log.find("Job captured: document \"Quarterly report\"");
    ASSERT_NE(captured, std::string::npos) << log;
    EXPECT_NE(log.substr(captured, log.find('\n', captured) - captured).find(", CUPS job " + cupsJob),
              std::string::npos)
        << log;
    const auto request = chain->requestsFor(1);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].text("userName"), user.name);
    EXPECT_EQ(request[0].text("documentName"), "Quarterly report");
    EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), int64_t(data.size()));
    // Held: nothing is printed before the server says so.
    EXPECT_TRUE(chain->requestsFor(4).empty());

    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7);  // SJR_JOB_OK
    ASSERT_TRUE(sink.waitForExit(60s)) << logs();
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " of " << data.size();
    EXPECT_NE(completedJobs().find(kCupsQueue), std::string::npos);
}

TEST_F(CupsPrint, NoOneButTheUserPrintsAsTheUser) {
    const fs::path file = document("report.pdf", "data");
    // A name claimed on the domain socket is checked against the client's
    // credentials; over TCP no one proves who they are.
    const std::vector<std::vector<std::string>> tries = {
        {"-h", cups.socket().string(), "-U", "root", "-d", kCupsQueue, file.string()},
        {"-h", cups.address(), "-d", kCupsQueue, file.string()},
        {"-h", cups.address(), "-U", "root", "-d", kCupsQueue, file.string()},
    };
    for (const auto& args : tries) {
        uint32_t rc = 0;
        const std::string out = client("lp", args, true, &rc);
        EXPECT_NE(rc, 0u) << out;
        EXPECT_EQ(out.find("request id"), std::string::npos) << out;
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(chain->requestsFor(1).empty());
}

TEST_F(CupsPrint, AJobWaitsInCupsWhileTheSpoolerIsAwayIsAnnouncedOnceItIsBackAndACancelledOneNever) {
    chain->spooler->stop();
    // Cancelled in CUPS while the backend waits for the spooler.
    const std::string cancelled = lp(document("draft.txt", "draft\n"), "Draft to cancel");
    ASSERT_FALSE(cancelled.empty());
    ASSERT_TRUE(eventually([&] { return cups.log().find("Waiting for the print spooler") != std::string::npos; }, 30s))
        << logs();
    uint32_t rc = 1;
    const std::string out = client("cancel", {"-h", cups.socket().string(), cancelled}, true, &rc);
    ASSERT_EQ(rc, 0u) << out;
    ASSERT_TRUE(eventually([&] { return completedJobs().find(cancelled) != std::string::npos; }, 30s)) << logs();

    const std::string data = documentBytes(64 * 1024);
    ASSERT_FALSE(lp(document("report.pdf", data), "Quarterly report").empty());
    ASSERT_TRUE(eventually([&] {
        return cups.log().rfind("Waiting for the print spooler") != cups.log().find("Waiting for the print spooler");
    }, 30s)) << logs();
    EXPECT_TRUE(chain->requestsFor(1).empty());

    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    ASSERT_TRUE(chain->waitForCommand(2)) << logs();
    ASSERT_TRUE(eventually([&] { return completedJobs().find("Quarterly") != std::string::npos ||
                                        completedJobs().find(kCupsQueue + "-2") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(1s);  // a second announcement would be here by now
    const auto requests = chain->requestsFor(1);
    ASSERT_EQ(requests.size(), 1u) << logs();
    EXPECT_EQ(requests[0].text("documentName"), "Quarterly report");
    EXPECT_EQ(chain->requestsFor(2).size(), 1u);
    EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), int64_t(data.size()));
}

TEST_F(CupsPrint, TheCupsQueueFollowsThePrinterAndTheAdministratorsCommands) {
    const std::string uri = "quorvel:/Follow%20Me";
    EXPECT_NE(cupsQueues().find("device for " + kCupsQueue + ": " + uri), std::string::npos) << cupsQueues();
    auto spoolctl = [&](const std::vector<std::string>& args) {
        return chain->spoolctl(args, documents / "spoolctl.out");
    };
    // Withdrawn by hand: gone, and it stays gone over a restart of the spooler.
    EXPECT_EQ(spoolctl({"cups-withdraw", kPrinter}), 0u) << peers::readFile(documents / "spoolctl.out");
    EXPECT_EQ(cupsQueues().find(kCupsQueue), std::string::npos);
    chain->spooler->stop();
    ASSERT_TRUE(chain->spooler->start());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(cupsQueues().find(kCupsQueue), std::string::npos) << chain->spooler->log();
    EXPECT_EQ(spoolctl({"cups-offer", kPrinter}), 0u) << peers::readFile(documents / "spoolctl.out");
    EXPECT_NE(cupsQueues().find("device for " + kCupsQueue + ": " + uri), std::string::npos);

    // Another queue of the scheduler is left alone.
    uint32_t rc = 1;
    client("lpadmin", {"-h", cups.socket().string(), "-p", "Other_Queue", "-E", "-v", "file:///dev/null"}, false, &rc);
    // Deleting the printer deletes its CUPS queue, and only that.
    ASSERT_EQ(spoolctl({"delete-printer", kPrinter}), 0u) << peers::readFile(documents / "spoolctl.out");
    EXPECT_TRUE(eventually([&] { return cupsQueues().find(kCupsQueue) == std::string::npos; }, 30s)) << cupsQueues();
    if (rc == 0) { EXPECT_NE(cupsQueues().find("Other_Queue"), std::string::npos); }
    // An ordinary user may not do either.
    EXPECT_NE(quorvel::testing::runAsUser(user, [] {
        bool done = false;
        std::string report;
        return int(sp::cupsQueue(u"", true, &done, &report));
    }), 0);
}

// A printer on a port of the product's monitor that no queue record names
// keeps its jobs paused: it has no CUPS queue, where a job would be told
// completed, until its record is written; then its queue comes by itself. A
// queue offered before the record went is withdrawn at the next start.
TEST_F(CupsPrint, APrinterWithoutItsQueueRecordHasNoCupsQueueUntilTheRecordIsWritten) {
    const fs::path out = documents / "spoolctl.out";
    const std::string port = "6f1c0e52-0000-4000-8000-0000000000c4";
    const std::u16string queue = u"6f1c0e52-0000-4000-8000-0000000000c4";
    ASSERT_EQ(chain->spoolctl({"add-port", port, "--monitor", "Quorvel"}, out), 0u) << peers::readFile(out);
    ASSERT_EQ(chain->spoolctl({"add-printer", "Hall Printer", "--port", port}, out), 0u) << peers::readFile(out);
    const std::string why = "printer \"Hall Printer\" is not offered to applications: it is on a port of the Quorvel "
                            "monitor and no queue record names it";
    ASSERT_TRUE(eventually([&] { return chain->spooler->log().find(why) != std::string::npos; }, 60s))
        << chain->spooler->log();
    EXPECT_EQ(cupsQueues().find("Hall_Printer"), std::string::npos) << cupsQueues();
    // By hand the administrator hears why.
    EXPECT_EQ(chain->spoolctl({"cups-offer", "Hall Printer"}, out), 1u);
    EXPECT_NE(peers::readFile(out).find(why), std::string::npos) << peers::readFile(out);
    EXPECT_EQ(cupsQueues().find("Hall_Printer"), std::string::npos) << cupsQueues();

    ASSERT_TRUE(CaptureChain::writeQueueRecord(queue, u"Hall Printer"));
    EXPECT_TRUE(eventually([&] { return cupsQueues().find("device for Hall_Printer: ") != std::string::npos; }, 60s))
        << cupsQueues() << chain->spooler->log();

    // The record gone (the printer's link to it too) while the spooler is stopped.
    chain->spooler->stop();
    using namespace platform::registry;
    Key printer;
    ASSERT_EQ(openKey(Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Hall Printer",
                      KEY_ALL_ACCESS, printer), 0u);
    ASSERT_EQ(printer.deleteValue(u"QuorvelUUID"), 0u);
    ASSERT_EQ(deleteTree(Root::localMachine(), u"SOFTWARE\\Quorvel\\Queues\\" + queue), 0u);
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    EXPECT_TRUE(eventually([&] { return cupsQueues().find("Hall_Printer") == std::string::npos; }, 60s))
        << cupsQueues() << chain->spooler->log();
    EXPECT_NE(cupsQueues().find("device for " + kCupsQueue + ": "), std::string::npos) << cupsQueues();
}

// A printer's CUPS queue is offered or withdrawn whole or not at all: while
// the scheduler is away neither command is kept, the answer says that
// nothing was done, and offering every printer once the scheduler is back
// leaves the queue as it was.
TEST_F(CupsPrint, AnOfferOrAWithdrawalWhileTheSchedulerIsAwayIsNotDoneAtAllAndSaysSo) {
    const fs::path out = documents / "spoolctl.out";
    struct Case {
        std::string command;
        bool offered;  // before, and so after
        std::string says, then;
    };
    const Case cases[] = {
        {"cups-withdraw", true, "spoolctl: nothing was withdrawn: no CUPS scheduler answers at ",
         "; printer \"" + kPrinter + "\" keeps its CUPS queue\n"},
        {"cups-offer", false, "spoolctl: nothing was offered: no CUPS scheduler answers at ",
         "; printer \"" + kPrinter + "\" stays withdrawn\n"},
    };
    for (const Case& c : cases) {
        if (!c.offered) {
            ASSERT_EQ(chain->spoolctl({"cups-withdraw", kPrinter}, out), 0u) << peers::readFile(out);
        }
        cups.halt();
        EXPECT_EQ(chain->spoolctl({c.command, kPrinter}, out), 1u) << c.command << ": " << peers::readFile(out);
        const std::string said = peers::readFile(out);
        EXPECT_EQ(said.rfind(c.says + cups.socket().string() + ": ", 0), 0u) << c.command << ": " << said;
        EXPECT_NE(said.find(c.then), std::string::npos) << c.command << ": " << said;
        EXPECT_EQ(said.find("Host is down"), std::string::npos) << c.command << ": " << said;
        EXPECT_TRUE(said.find("there is no socket") != std::string::npos ||
                    said.find("nothing listens on that socket") != std::string::npos)
            << c.command << ": " << said;
        ASSERT_TRUE(cups.resume()) << cups.reason();
        EXPECT_EQ(chain->spoolctl({"cups-offer"}, out), 0u) << c.command << ": " << peers::readFile(out);
        const std::string queues = cupsQueues();
        EXPECT_EQ(queues.find("device for " + kCupsQueue + ": quorvel:/Follow%20Me") != std::string::npos, c.offered)
            << c.command << ": " << queues << chain->spooler->log();
    }
}

// spoolctl printers says the CUPS queue of each printer, or why it has
// none; offering every printer while the only one is withdrawn says so,
// not that there is nothing to offer.
TEST_F(CupsPrint, TheToolsSayWhyAPrinterHasNoCupsQueue) {
    const fs::path out = documents / "spoolctl.out";
    ASSERT_EQ(chain->spoolctl({"printers"}, out), 0u) << peers::readFile(out);
    EXPECT_NE(peers::readFile(out).find("\tCUPS\n" + kPrinter + "\t"), std::string::npos) << peers::readFile(out);
    EXPECT_NE(peers::readFile(out).find("\tis offered to applications as CUPS queue \"" + kCupsQueue + "\" at " +
                                        cups.socket().string() + "\n"),
              std::string::npos)
        << peers::readFile(out);
    ASSERT_EQ(chain->spoolctl({"cups-withdraw", kPrinter}, out), 0u) << peers::readFile(out);
    ASSERT_EQ(chain->spoolctl({"printers"}, out), 0u) << peers::readFile(out);
    EXPECT_NE(peers::readFile(out).find("\tnot offered to applications: withdrawn (spoolctl cups-offer \"" + kPrinter +
                                        "\" offers it)\n"),
              std::string::npos)
        << peers::readFile(out);
    EXPECT_EQ(chain->spoolctl({"cups-offer"}, out), 0u) << peers::readFile(out);
    const std::string said = peers::readFile(out);
    EXPECT_NE(said.find("printer \"" + kPrinter + "\" is not offered: it was withdrawn (spoolctl cups-offer \"" +
                        kPrinter + "\" offers it)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("no printers"), std::string::npos) << said;
    // Without a scheduler, that is the reason.
    ASSERT_EQ(chain->spoolctl({"cups-offer", kPrinter}, out), 0u) << peers::readFile(out);
    cups.halt();
    ASSERT_EQ(chain->spoolctl({"cups-offer", kPrinter}, out), 1u) << peers::readFile(out);
    ASSERT_EQ(chain->spoolctl({"printers"}, out), 0u) << peers::readFile(out);
    EXPECT_NE(peers::readFile(out).find("\tnot offered to applications: no CUPS scheduler answers at " +
                                        cups.socket().string()),
              std::string::npos)
        << peers::readFile(out);
    ASSERT_TRUE(cups.resume()) << cups.reason();
}

// The package's removal (spoolerd --cups-withdraw-all) takes the spooler's
// queues away and says so; an administrator's own queue with the backend's
// device is said to stay, and stays. A job waiting in a withdrawn queue
// goes with it: CUPS cancels it, and it never reaches the spooler.
TEST_F(CupsPrint, WithdrawingEveryQueueSaysWhatStaysAndTheWaitingJobGoes) {
    uint32_t rc = 1;
    const std::string made = client(
        "lpadmin", {"-h", cups.socket().string(), "-p", "Admins_Own", "-E", "-v", "quorvel:/Follow%20Me"}, false, &rc);
    ASSERT_EQ(rc, 0u) << made;
    const std::string id = printWhileTheSpoolerIsStopped(documentBytes(4096));
    ASSERT_FALSE(id.empty());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("QUORVEL_ROOT=", 0) != 0) env.emplace_back(*e);
    env.push_back("QUORVEL_ROOT=" + root.path().string());
    const auto r = client::testing::runChild({quorvel::testing::SpoolerDaemon::spoolerdPath().string(),
                                              "--cups-withdraw-all"},
                                             documents / "withdraw.out", 2min, env);
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_NE(r.out.find("CUPS queue \"" + kCupsQueue + "\" of printer \"" + kPrinter + "\" withdrawn"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("CUPS queue \"Admins_Own\" prints to printer \"" + kPrinter +
                         "\" but is not one the spooler made: it stays (lpadmin -x Admins_Own removes it)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"Admins_Own\" of printer"), std::string::npos) << r.out;
    const std::string queues = cupsQueues();
    EXPECT_EQ(queues.find("device for " + kCupsQueue + ":"), std::string::npos) << queues;
    EXPECT_NE(queues.find("device for Admins_Own: quorvel:/Follow%20Me"), std::string::npos) << queues;
    ASSERT_TRUE(chain->spooler->start());
    expectCancelled(id, 0);
}

// The queues are raw: CUPS's options that its filters carry out are
// dropped (here the pages to print, pages per sheet, fitting to the page),
// the document reaches the printer whole and unchanged, and CUPS counts the
// job done.
TEST_F(CupsPrint, TheRawQueueDropsTheFiltersOptionsAndPrintsTheWholeDocument) {
    // Typed application/pdf by CUPS, as a print dialog's document is.
    const std::string data = "%PDF-1.4\n" + documentBytes(20 * 1024);
    const std::string id = lp(document("report.pdf", data), "Pages",
                              {"-o", "page-ranges=1", "-o", "number-up=2", "-o", "fit-to-page"});
    ASSERT_FALSE(id.empty());
    expectAnnouncedOnce(int64_t(data.size()));
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7);  // SJR_JOB_OK
    ASSERT_TRUE(sink.waitForExit(60s)) << logs();
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " of " << data.size();
    EXPECT_TRUE(eventually([&] { return completedJobs().find(id) != std::string::npos; }, 60s)) << logs();
}

// A reload of the scheduler's configuration or its stop ends spoolerd's
// idle connection, and spoolerd checks every queue again at once, while the
// scheduler is still reloading or stopping: a request that was cut off is
// said as that (not as an internal error of "Success"), the printer's offer
// is not taken back, and its "offered" line is not said again.
TEST_F(CupsPrint, AReloadOrAStopOfTheSchedulerIsSaidAsThatAndTheOfferIsNotRepeated) {
    for (int reload = 0; reload < 3; ++reload) {
        ASSERT_TRUE(cups.reconfigure(peers::CupsScheduler::Options::Policy::proof)) << cups.reason();
        ASSERT_TRUE(eventually([&] { return cupsQueues().find("device for " + kCupsQueue) != std::string::npos; },
                               30s))
            << cupsQueues();
    }
    const std::string away = "the printers are not offered to applications until it answers";
    ASSERT_TRUE(eventually([&] {
        const std::string log = chain->spooler->log();
        return count(log, away) == count(log, "answers again");
    }, 60s)) << chain->spooler->log();
    const size_t before = count(chain->spooler->log(), away);
    cups.halt();
    ASSERT_TRUE(eventually([&] { return count(chain->spooler->log(), away) > before; }, 60s))
        << chain->spooler->log();
    ASSERT_TRUE(cups.resume()) << cups.reason();
    ASSERT_TRUE(eventually([&] { return count(chain->spooler->log(), "answers again") > before; }, 60s))
        << chain->spooler->log();
    const std::string log = chain->spooler->log();
    EXPECT_EQ(count(log, "is offered to applications as CUPS queue"), 1u) << log;
    // (Before its queue record was written, the chain's printer was not offered, rightly.)
    EXPECT_EQ(count(log, "is not offered to applications:"), count(log, "no queue record names it")) << log;
    EXPECT_EQ(count(log, "(Success)"), 0u) << log;
}

// Two printers whose names CUPS spells alike: the second is not offered,
// and the reason names the printer whose queue it is.
TEST_F(CupsPrint, APrinterWhoseCupsNameIsTakenByAnotherPrinterSaysWhichOne) {
    const fs::path out = documents / "spoolctl.out";
    ASSERT_EQ(chain->spoolctl({"add-printer", kCupsQueue, "--port", "6f1c0e52-0000-4000-8000-0000000000c1"}, out), 0u)
        << peers::readFile(out);
    ASSERT_TRUE(CaptureChain::writeQueueRecord(u"6f1c0e52-0000-4000-8000-0000000000c3", u"Follow_Me"));
    EXPECT_EQ(chain->spoolctl({"cups-offer", kCupsQueue}, out), 1u) << peers::readFile(out);
    const std::string said = peers::readFile(out);
    EXPECT_NE(said.find("CUPS queue \"" + kCupsQueue + "\" is already the queue of printer \"" + kPrinter +
                        "\" (CUPS spells both names \"" + kCupsQueue + "\"); rename one of the printers"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("of its own"), std::string::npos) << said;
    EXPECT_NE(cupsQueues().find("device for " + kCupsQueue + ": quorvel:/Follow%20Me"), std::string::npos)
        << cupsQueues();
}

// kill -9 of the backend CUPS watches, in the middle of a 2 GiB job: CUPS
// counts the job as done, and so it is: the transfer goes on to the end.
TEST_F(CupsPrint, ABackendKilledInTheMiddleOfAJobLeavesTheTransferToFinishIt) {
    const std::string id = killInTheMiddleOfABigJob("Started backend");
    ASSERT_FALSE(id.empty());
    expectAnnouncedOnce(kBigJob);
}

// kill -9 of the backend while it waits for a stopped spooler: the
// transfer waits on and hands the job over once the spooler runs.
TEST_F(CupsPrint, ABackendKilledWhileItWaitsForTheSpoolerLeavesTheJobToTheTransfer) {
    const std::string data = documentBytes(64 * 1024);
    const std::string id = printWhileTheSpoolerIsStopped(data);
    ASSERT_FALSE(id.empty());
    const pid_t backend = backendProcess(id, "Started backend");
    ASSERT_GT(backend, 0) << logs();
    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    // Dead (a zombie until cupsd reaps it) before the spooler runs.
    ASSERT_TRUE(eventually([&] {
        const std::string stat = peers::readFile("/proc/" + std::to_string(backend) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }, 30s));
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    expectAnnouncedOnce(int64_t(data.size()));
    EXPECT_EQ(chain->requestsFor(1)[0].text("documentName"), "Quarterly report");
    // CUPS shows the job as printing until the transfer has ended.
    EXPECT_TRUE(eventually([&] { return completedJobs().find(id) != std::string::npos; }, 60s)) << logs();
}

// CUPS kills the backend itself (kill -9) when it takes a job back to run it
// again (a new driver for its queue): that transfer gives the job up, so it is
// announced once.
TEST_F(CupsPrint, AJobCupsRunsAgainAfterKillingItsBackendIsAnnouncedOnce) {
    const std::string data = documentBytes(64 * 1024);
    const std::string id = printWhileTheSpoolerIsStopped(data);
    ASSERT_FALSE(id.empty());
    uint32_t rc = 1;
    const std::string out =
        client("lpadmin", {"-h", cups.socket().string(), "-p", kCupsQueue, "-m", "raw"}, false, &rc);
    ASSERT_EQ(rc, 0u) << out;
    ASSERT_TRUE(eventually([&] { return cups.log().find("Job restarted") != std::string::npos; }, 30s)) << logs();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    expectAnnouncedOnce(int64_t(data.size()));
    EXPECT_TRUE(eventually([&] { return completedJobs().find(id) != std::string::npos; }, 60s)) << logs();
}

// kill -9 of the transfer in the middle of a job: the spooler's half job
// goes, CUPS hears of a failure and runs the job again, which is announced
// once, whole.
TEST_F(CupsPrint, AKilledTransferIsRunAgainByCupsAndAnnouncedOnce) {
    const std::string id = killInTheMiddleOfABigJob("The transfer runs in process");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return cups.log().find("before the spooler had the whole job") != std::string::npos; },
                           60s))
        << logs();
    ASSERT_TRUE(eventually([&] { return completedJobs().find(id) != std::string::npos; }, std::chrono::minutes(5)))
        << logs();
    expectAnnouncedOnce(kBigJob);
}

// A user's cancel in CUPS holds wherever the backend is: at the end of the
// data before it asks to end the document ("end"), told to end it ("go"),
// once the spooler has the job whole ("ended"), and with the spooler
// having it whole but the backend still running ("exit"). The spooler's job
// goes, never announced: it holds a whole job until CUPS counts it done.
TEST_F(CupsPrint, ACancelInCupsHoldsWhereverTheBackendIs) {
    for (const char* point : {"end", "go", "ended", "exit"}) {
        SCOPED_TRACE(point);
        const size_t announced = chain->requestsFor(2).size();
        const std::string id = printStoppingAt(point, documentBytes(64 * 1024));
        ASSERT_FALSE(id.empty());
        cancel(id);
        goOn(point);
        expectCancelled(id, announced);
    }
}

// kill -9 of the backend leaves the transfer alone with the job; a cancel in
// CUPS after that still reaches it, before or after it ended the document.
TEST_F(CupsPrint, ACancelAfterTheBackendWasKilledStillHolds) {
    for (const char* point : {"end", "ended"}) {
        SCOPED_TRACE(point);
        const size_t announced = chain->requestsFor(2).size();
        const std::string id = printStoppingAt(point, documentBytes(64 * 1024));
        ASSERT_FALSE(id.empty());
        const pid_t backend = backendProcess(id, "Started backend");
        ASSERT_GT(backend, 0) << logs();
        ASSERT_EQ(::kill(backend, SIGKILL), 0);
        cancel(id);
        goOn(point);
        expectCancelled(id, announced);
    }
}

// kill -9 at the end of the data, of the process CUPS watches or of the
// transfer, before it asks to end the document, told to end it, or once
// the spooler has it whole: CUPS counts the job done and it is announced
// once, whole (a transfer killed before the spooler had it is run again).
TEST_F(CupsPrint, AKillAtTheEndOfTheDataLosesNothingAndRunsNothingTwice) {
    const struct {
        const char* point;
        const char* killed;  // cupsd's log line naming the process
    } cases[] = {{"end", "Started backend"},
                 {"ended", "Started backend"},
                 {"exit", "Started backend"},
                 {"end", "The transfer runs in process"},
                 {"go", "The transfer runs in process"}};
    const std::string data = documentBytes(64 * 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + ", " + c.killed);
        const size_t announced = chain->requestsFor(2).size(), withdrawn = chain->requestsFor(5).size();
        const std::string id = printStoppingAt(c.point, data);
        ASSERT_FALSE(id.empty());
        const pid_t pid = backendProcess(id, c.killed);
        ASSERT_GT(pid, 0) << logs();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        goOn(c.point);
        EXPECT_TRUE(eventually([&] { return cupsState(id) == IPP_JSTATE_COMPLETED; }, std::chrono::minutes(2)))
            << logs();
        ASSERT_TRUE(chain->waitForCommand(2, announced + 1, std::chrono::minutes(2))) << logs();
        std::this_thread::sleep_for(1s);  // a second announcement would be here by now
        ASSERT_EQ(chain->requestsFor(2).size(), announced + 1) << logs();
        EXPECT_EQ(chain->requestsFor(2).back().number("jobSize"), int64_t(data.size()));
        EXPECT_EQ(chain->requestsFor(5).size(), withdrawn) << logs();
    }
}

// kill -9 of the transfer right after the spooler took the end of the
// document, the spooler stopped meanwhile: the backend waits to hear
// whether the spooler has the job instead of having CUPS run it again; it
// is announced once.
TEST_F(CupsPrint, ATransferKilledJustAfterTheSpoolerHadTheJobIsNotRunAgain) {
    stopAt("ended");
    const std::string data = documentBytes(64 * 1024);
    const std::string id = lp(document("report.pdf", data), "Quarterly report");
    ASSERT_FALSE(id.empty());
    const pid_t transfer = stoppedAt("ended");
    ASSERT_GT(transfer, 0) << logs();
    chain->spooler->stop();
    ASSERT_EQ(::kill(transfer, SIGKILL), 0);
    goOn("ended");
    ASSERT_TRUE(eventually([&] { return cups.log().find("to say whether it has the job") != std::string::npos; }, 60s))
        << logs();
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    ASSERT_TRUE(eventually([&] { return completedJobs().find(id) != std::string::npos; }, 60s)) << logs();
    expectAnnouncedOnce(int64_t(data.size()));
    EXPECT_EQ(cups.log().find("CUPS runs the job again"), std::string::npos) << logs();
}

// The transfer killed (kill -9) or stopped (SIGTERM) while it waits for
// CUPS's verdict, CUPS counting the job done: the spooler lets the job it
// holds go on by that verdict. It is announced once, never left paused for
// ever nor deleted while CUPS says completed.
TEST_F(CupsPrint, ATransferKilledWhileItWaitsForTheVerdictLeavesTheJobToTheSpooler) {
    const std::string data = documentBytes(64 * 1024);
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const size_t announced = chain->requestsFor(2).size();
        const std::string id = printStoppingAt("verdict", data);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(eventually([&] { return cupsState(id) == IPP_JSTATE_COMPLETED; }, 60s)) << logs();
        ASSERT_EQ(::kill(stoppedAt("verdict"), signal), 0);
        goOn("verdict");
        ASSERT_TRUE(chain->waitForCommand(2, announced + 1, std::chrono::minutes(2))) << logs();
        std::this_thread::sleep_for(1s);  // a second announcement would be here by now
        EXPECT_EQ(chain->requestsFor(2).size(), announced + 1) << logs();
        EXPECT_EQ(chain->requestsFor(2).back().number("jobSize"), int64_t(data.size()));
        EXPECT_TRUE(eventually([&] { return spoolerJobs() == 0; }, 60s)) << logs();
    }
}

// Both of the backend's processes killed at once (they share one name:
// killall -9 quorvel, or the end of CUPS's cgroup) while the job spools:
// CUPS counts a killed backend's job done, though the spooler lost the job
// with the transfer. CUPS is made to run it again: it is announced once,
// whole, and "completed" holds for a job the product has.
TEST_F(CupsPrint, BothBackendProcessesKilledWhileTheJobSpoolsHaveCupsRunItAgain) {
    const std::string data = documentBytes(64 * 1024);
    for (const char* point : {"end", "go"}) {
        SCOPED_TRACE(point);
        const size_t announced = chain->requestsFor(2).size();
        const std::string id = printStoppingAt(point, data);
        ASSERT_FALSE(id.empty());
        const pid_t watching = backendProcess(id, "Started backend");
        const pid_t transfer = backendProcess(id, "The transfer runs in process");
        ASSERT_GT(watching, 0) << logs();
        ASSERT_GT(transfer, 0) << logs();
        ASSERT_EQ(::kill(watching, SIGKILL), 0);
        ASSERT_EQ(::kill(transfer, SIGKILL), 0);
        goOn(point);
        ASSERT_TRUE(chain->waitForCommand(2, announced + 1, std::chrono::minutes(3))) << logs();
        std::this_thread::sleep_for(1s);  // a second announcement would be here by now
        EXPECT_EQ(chain->requestsFor(2).size(), announced + 1) << logs();
        EXPECT_EQ(chain->requestsFor(2).back().number("jobSize"), int64_t(data.size()));
        EXPECT_TRUE(eventually([&] { return cupsState(id) == IPP_JSTATE_COMPLETED; }, 60s)) << logs();
    }
}

// The same loss, and the spooler killed before CUPS counted the job done
// (cupsd paused meanwhile): the restarted spooler still knows that it lost
// the job, and once CUPS counts it done has CUPS run it again; it is
// announced once, whole.
TEST_F(CupsPrint, AJobLostWithItsBackendIsRunAgainAfterARestartOfTheSpooler) {
    const std::string data = documentBytes(64 * 1024);
    const std::string id = printStoppingAt("end", data);
    ASSERT_FALSE(id.empty());
    const pid_t watching = backendProcess(id, "Started backend");
    const pid_t transfer = backendProcess(id, "The transfer runs in process");
    ASSERT_GT(watching, 0) << logs();
    ASSERT_GT(transfer, 0) << logs();
    ASSERT_EQ(::kill(cups.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(watching, SIGKILL), 0);
    ASSERT_EQ(::kill(transfer, SIGKILL), 0);
    const std::string lost = "CUPS job " + cupsJobNumber(id) + " was dropped while it spooled";
    const bool said = eventually([&] { return chain->spooler->log().find(lost) != std::string::npos; }, 60s);
    chain->spooler->kill();
    ASSERT_EQ(::kill(cups.pid(), SIGCONT), 0);
    ASSERT_TRUE(said) << logs();
    goOn("end");
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    ASSERT_TRUE(chain->waitForCommand(2, 1, std::chrono::minutes(3))) << logs();
    std::this_thread::sleep_for(1s);  // a second announcement would be here by now
    EXPECT_EQ(chain->requestsFor(2).size(), 1u) << logs();
    EXPECT_EQ(chain->requestsFor(2).back().number("jobSize"), int64_t(data.size()));
    EXPECT_TRUE(eventually([&] { return cupsState(id) == IPP_JSTATE_COMPLETED; }, 60s)) << logs();
}

// A full spool folder is waited out (the queue's state says why), never
// handed to CUPS's limit of attempts; the job is announced once, whole.
TEST_F(CupsPrint, AFullSpoolFolderIsWaitedOutAndTheJobHandedOverWhole) {
    chain->spooler->stop();
    quorvel::testing::SmallDisk disk(platform::paths::spoolDir(), "4m");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    ASSERT_TRUE(chain->spooler->start()) << chain->spooler->log();
    {
        const fs::path filler = platform::paths::spoolDir() / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    const std::string data = documentBytes(300 * 1024);
    const std::string id = lp(document("report.pdf", data), "Quarterly report");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return cups.log().find("spool folder is full") != std::string::npos; }, 60s))
        << logs();
    const std::string state = client("lpstat", {"-h", cups.address(), "-l", "-p", kCupsQueue});
    EXPECT_NE(state.find("spool-area-full"), std::string::npos) << state;
    EXPECT_NE(state.find("spool folder is full"), std::string::npos) << state;
    // Longer than CUPS's five attempts take here (one a second).
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(cups.log().find("unsuccessful attempts"), std::string::npos) << logs();
    EXPECT_TRUE(chain->requestsFor(1).empty());
    // The job is tried again (each minute) and, the folder still full,
    // the queue says again that it waits, not that it spools.
    const std::string retried = "Trying again, the spool folder was full";
    EXPECT_TRUE(eventually([&] { return cups.log().find(retried) != std::string::npos; }, std::chrono::minutes(3)))
        << logs();
    EXPECT_TRUE(eventually([&] {
        return client("lpstat", {"-h", cups.address(), "-l", "-p", kCupsQueue}).find("spool folder is still full") !=
               std::string::npos;
    }, 60s)) << client("lpstat", {"-h", cups.address(), "-l", "-p", kCupsQueue});

    fs::remove(platform::paths::spoolDir() / "filler");
    expectAnnouncedOnce(int64_t(data.size()));
    EXPECT_TRUE(eventually([&] { return completedJobs().find(id) != std::string::npos; }, 60s)) << logs();
    EXPECT_EQ(cups.log().find("CUPS tries the job again"), std::string::npos);
}

// Two files in one job reach the spooler as one document, in order.
TEST_F(CupsPrint, TwoFilesInOneJobArePrintedTogether) {
    if (!fs::exists("/usr/lib/cups/filter/gziptoany")) GTEST_SKIP() << "gziptoany (cups-core-drivers) is missing";
    const std::string a = documentBytes(70 * 1024), b = "second file\n";
    uint32_t rc = 1;
    const std::string out = client("lp",
                                   {"-h", cups.socket().string(), "-d", kCupsQueue, "-t", "Two files",
                                    document("a.bin", a).string(), document("b.txt", b).string()},
                                   true, &rc);
    ASSERT_EQ(rc, 0u) << out;
    expectAnnouncedOnce(int64_t(a.size() + b.size()));
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7);  // SJR_JOB_OK
    ASSERT_TRUE(sink.waitForExit(60s)) << logs();
    EXPECT_TRUE(sink.received() == a + b) << "received " << sink.received().size();
}

// Printers added and deleted while the scheduler was away are brought in
// line when it is back.
TEST_F(CupsPrint, TheQueuesFollowThePrintersChangedWhileTheSchedulerWasAway) {
    cups.halt();
    auto spoolctl = [&](const std::vector<std::string>& args) {
        return chain->spoolctl(args, documents / "spoolctl.out");
    };
    ASSERT_EQ(spoolctl({"add-printer", "Second", "--port", "6f1c0e52-0000-4000-8000-0000000000c1"}), 0u)
        << peers::readFile(documents / "spoolctl.out");
    ASSERT_TRUE(CaptureChain::writeQueueRecord(u"6f1c0e52-0000-4000-8000-0000000000c3", u"Second"));
    ASSERT_EQ(spoolctl({"delete-printer", kPrinter}), 0u) << peers::readFile(documents / "spoolctl.out");
    ASSERT_TRUE(
        eventually([&] { return chain->spooler->log().find("not offered to applications") != std::string::npos; }, 30s))
        << chain->spooler->log();
    ASSERT_TRUE(cups.resume()) << cups.reason();
    EXPECT_TRUE(eventually([&] {
        const std::string queues = cupsQueues();
        return queues.find("device for Second: quorvel:/Second") != std::string::npos &&
               queues.find(kCupsQueue) == std::string::npos;
    }, 60s)) << cupsQueues() << chain->spooler->log();
}

// The job of a user with a session belongs to that session: the tray
// program of the session hears of it.
class CupsPrintInASession : public CupsPrint {
protected:
    CaptureChain::Options chainOptions() override {
        CaptureChain::Options o;
        o.settings = {{u"ServicePipeWaitSeconds", 1}};
        return o;
    }
};

TEST_F(CupsPrintInASession, AJobThroughCupsReachesTheTrayPipeOfTheUsersSession) {
    peers::writeFile(logind() / "7", "UID=" + std::to_string(user.uid) + "\nUSER=" + user.name +
                                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nTYPE=x11\n");
    platform::ipc::PipeOptions options;
    options.firstInstance = true;
    platform::ipc::ServerPipe tray;
    ASSERT_EQ(platform::ipc::ServerPipe::create(client::trayPipeName(7), options, tray), platform::win::ERROR_SUCCESS);
    // With the service away the port monitor tells the job's session that
    // it keeps the job (having asked the session's tray program for its
    // client's address first).
    ASSERT_EQ(chain->stopService(), 0u);
    ASSERT_FALSE(lp(document("report.pdf", "report"), "Quarterly report").empty());
    std::vector<uint8_t> notices;
    while (notices.size() < 3 &&
           std::find(notices.begin(), notices.end(), client::TRAY_SERVICE_UNREACHABLE_JOB_KEPT) == notices.end()) {
        ASSERT_EQ(tray.connect(std::chrono::seconds(120)), platform::win::ERROR_SUCCESS) << logs();
        uint8_t notice[16] = {};
        size_t got = 0;
        EXPECT_EQ(tray.read(notice, sizeof notice, got), platform::win::ERROR_SUCCESS);
        ASSERT_EQ(got, 1u);
        notices.push_back(notice[0]);
        tray.disconnect();
    }
    EXPECT_EQ(notices.back(), client::TRAY_SERVICE_UNREACHABLE_JOB_KEPT);
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    expectAnnouncedOnce(6);
    EXPECT_EQ(chain->requestsFor(1)[0].number("jobValue1"), 7);
    EXPECT_EQ(chain->requestsFor(1)[0].text("userName"), user.name);
}

// The backend run directly, as CUPS runs it, with the job's data on standard
// input: CUPS ends the job's filters and its backend together, so the data
// may end just as the backend hears of the cancel: stopped there, SIGTERM
// still deletes the spooler's job.
TEST_F(CupsPrint, ABackendCancelledWhileItSpoolsLeavesNothingToAnnounce) {
    stopAt("end");
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        ::setenv("DEVICE_URI", "quorvel:/Follow%20Me", 1);
        ::setenv("QUORVEL_ROOT", root.path().c_str(), 1);
        ::setenv("QUORVEL_CUPS_TRANSFER_PAUSE", pauses().c_str(), 1);
        ::execl(QUORVEL_CUPS_BACKEND, "Follow_Me", "7", user.name.c_str(), "Cancelled report", "1", "", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    const std::string chunk = documentBytes(256 * 1024);
    ASSERT_EQ(::write(in[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
    // The spooler has the job, still spooling.
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"Follow Me", h.put()), 0u);
    ASSERT_TRUE(eventually([&] {
        uint32_t needed = 0, count = 0;
        std::vector<sp::JobInfo> jobs;
        if (sp::enumJobs(h.get(), 0, 10, 1, nullptr, 0, &needed, &count) == sp::ERROR_INSUFFICIENT_BUFFER)
            (void)sp::enumJobs(h.get(), 0, 10, 1, &jobs, needed, &needed, &count);
        return !jobs.empty() && jobs[0].pDocument.view() == u"Cancelled report";
    }, 30s));
    // The data ends, and the transfer is there when the cancel comes.
    ::close(in[1]);
    ASSERT_GT(stoppedAt("end"), 0);
    ::kill(pid, SIGTERM);
    goOn("end");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(eventually([&] {
        uint32_t needed = 0, count = 0;
        const uint32_t r = sp::enumJobs(h.get(), 0, 10, 1, nullptr, 0, &needed, &count);
        return r == 0 && count == 0;
    }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(chain->requestsFor(1).empty());
    EXPECT_TRUE(chain->requestsFor(2).empty());
}

// The backend run as CUPS runs it, against the chain without a scheduler.
class CupsBackend : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        chain = std::make_unique<CaptureChain>();
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
    }

    struct Run {
        uint32_t exitCode = 0xFFFFFFFFu;
        std::string out;
    };
    // The backend with these arguments after argv[0] (and DEVICE_URI).
    Run backend(const std::vector<std::string>& args, const std::string& uri = "quorvel:/Follow%20Me") {
        std::vector<std::string> argv{QUORVEL_CUPS_BACKEND};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"QUORVEL_ROOT=" + root.path().string(), "PATH=/usr/bin:/bin"};
        if (!uri.empty()) env.push_back("DEVICE_URI=" + uri);
        const auto r = client::testing::runChild(argv, root.path() / "backend.out", 60s, env);
        return {r.ended ? r.exitCode : 0xFFFFFFFFu, r.out};
    }

    fs::path file(const std::string& data) {
        const fs::path p = root.path() / ("job-" + std::to_string(++files));
        peers::writeFile(p, data);
        return p;
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
    int files = 0;
};

TEST_F(CupsBackend, WithoutArgumentsItListsItsScheme) {
    const Run r = backend({}, "");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out.rfind("direct quorvel \"Unknown\" \"", 0), 0u) << r.out;
}

TEST_F(CupsBackend, TitlesAreMadePrintableAndTheBytesArriveUnchanged) {
    const struct {
        std::string title;
        std::u16string document;
    } cases[] = {
        {"Quarterly report", u"Quarterly report"},
        {"line\x01one\ttab\x7f", u"line one tab "},
        {"bad \xff\xfe utf-8", u"bad \xfffd\xfffd utf-8"},
        {std::string(10000, 'x'), std::u16string(255, u'x')},
        {"", u"Untitled"},
    };
    const std::string data = documentBytes(100 * 1024);
    size_t expected = 0;
    for (const auto& c : cases) {
        const Run r = backend({"1", "root", c.title, "1", "", file(data).string()});
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        ++expected;
        ASSERT_TRUE(chain->waitForCommand(2, expected)) << chain->serviceLog();
        const auto requests = chain->requestsFor(1);
        EXPECT_EQ(requests.back().text("documentName"), platform::text::toUtf8(c.document, platform::text::substitute));
        EXPECT_EQ(chain->requestsFor(2).back().number("jobSize"), int64_t(data.size()));
    }
    const auto held = [&] {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(chain->spoolFolder(), ec))
            if (peers::readFile(e.path()) == data) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return held() == expected; }));
}

TEST_F(CupsBackend, BadJobsAreRefusedInWordsAndNothingIsLost) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string uri;
        uint32_t exitCode;
        const char* says;
    } cases[] = {
        {"unknown queue", {"1", "root", "t", "1", "", "FILE"}, "quorvel:/No%20Such", 4, "has no printer \"No Such\""},
        {"URI of no queue", {"1", "root", "t", "1", "", "FILE"}, "quorvel:/%ZZ", 4, "names no print queue"},
        {"unknown user", {"1", "no-such-user-here", "t", "1", "", "FILE"}, "quorvel:/Follow%20Me", 3, "has no account"},
        {"empty job", {"1", "root", "t", "1", "", "EMPTY"}, "quorvel:/Follow%20Me", 0, "The job is empty"},
        {"wrong arguments", {"1", "root"}, "quorvel:/Follow%20Me", 1, "usage:"},
        {"too many copies", {"1", "root", "t", "1000", "", "FILE"}, "quorvel:/Follow%20Me", 5, "at most 999"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            if (a == "FILE") a = file("data").string();
            if (a == "EMPTY") a = file("").string();
        }
        const Run r = backend(args, c.uri);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(chain->requestsFor(1).empty());
}

TEST_F(CupsBackend, CopiesOfAFileAreSpooledAsOneJob) {
    const std::string data = documentBytes(10000);
    const Run r = backend({"1", "root", "Three copies", "3", "", file(data).string()});
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    ASSERT_TRUE(chain->waitForCommand(2)) << chain->serviceLog();
    EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), int64_t(3 * data.size()));
}

// Only root speaks for another user: what the backend does as root, an
// ordinary user's program cannot.
TEST(OnBehalf, AnOrdinaryUsersClaimToPrintAsAnotherIsIgnored) {
    std::string why;
    const auto user = quorvel::testing::ordinaryUser(&why);
    if (!user) GTEST_SKIP() << why;
    quorvel::testing::TempRoot root;
    ::chmod(root.path().c_str(), 0755);
    CaptureChain chain;
    ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
    const int rc = quorvel::testing::runAsUser(*user, [] {
        sp::CallerScope claim({0, 0, 0, 0});  // root
        uint32_t job = 0;
        return int(quorvel::testing::printBytes(CaptureChain::kPrinter, "claimed", u"Claimed", &job));
    });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog();
    EXPECT_EQ(chain.requestsFor(1)[0].text("userName"), user->name);
    // Nor through spoolctl.
    const fs::path file = root.path() / "claimed.txt";
    peers::writeFile(file, "claimed");
    ::chmod(file.c_str(), 0644);
    auto argv =
        quorvel::testing::asUser(*user, {quorvel::testing::SpoolerDaemon::spoolctlPath().string(), "--root",
                                         root.path().string(), "print", kPrinter, file.string(), "--user", "root"});
    argv[0] = "/usr/bin/setpriv";
    const auto r = client::testing::runChild(argv, root.path() / "spoolctl.out", 60s);
    EXPECT_EQ(r.exitCode, 2u) << r.out;
    EXPECT_NE(r.out.find("need root"), std::string::npos) << r.out;
}

// A job is in a session of its owner's: what its environment names counts
// only among the sessions logind gives the owner.
TEST(OnBehalf, AnOrdinaryUsersJobIsInItsOwnSessionWhateverItsEnvironmentNames) {
    std::string why;
    const auto user = quorvel::testing::ordinaryUser(&why);
    if (!user) GTEST_SKIP() << why;
    quorvel::testing::TempRoot root;
    ::chmod(root.path().c_str(), 0755);
    const fs::path logind = root.path() / "logind";
    fs::create_directories(logind);
    const std::string uid = std::to_string(user->uid);
    peers::writeFile(logind / "7", "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nTYPE=x11\n");
    peers::writeFile(logind / "8", "UID=" + uid + "\nUSER=" + user->name + "\nACTIVE=1\nSTATE=active\nSEAT=seat0\n");
    peers::writeFile(logind / "9", "UID=" + uid + "\nUSER=" + user->name + "\nACTIVE=0\nSTATE=online\nTYPE=tty\n");
    CaptureChain::Options options;
    options.spooler.environment = {"QUORVEL_LOGIND_SESSIONS_DIR=" + logind.string()};
    CaptureChain chain(options);
    ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
    const fs::path file = root.path() / "report.txt";
    peers::writeFile(file, "report");
    ::chmod(file.c_str(), 0644);
    const struct {
        const char* environment;
        int session;
    } cases[] = {
        {"XDG_SESSION_ID=7", 8},       // root's: not the user's
        {"QUORVEL_SESSION_ID=7", 8},
        {"QUORVEL_SESSION_ID=9", 9},   // one of the user's own: taken
        {"XDG_SESSION_ID=9", 9},
        {"QUORVEL_SESSION_ID=77", 8},  // no session at all
    };
    size_t announced = 0;
    for (const auto& c : cases) {
        auto argv = quorvel::testing::asUser(
            *user, {"/usr/bin/env", c.environment, quorvel::testing::SpoolerDaemon::spoolctlPath().string(), "--root",
                    root.path().string(), "print", kPrinter, file.string()});
        argv[0] = "/usr/bin/setpriv";
        const auto r = client::testing::runChild(argv, root.path() / "spoolctl.out", 60s);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
        ++announced;
        ASSERT_TRUE(chain.waitForCommand(1, announced)) << chain.serviceLog();
        const auto request = chain.requestsFor(1).back();
        EXPECT_EQ(request.number("jobValue1"), c.session) << c.environment;
        EXPECT_EQ(request.text("userName"), user->name) << c.environment;
    }
}

// Where no scheduler runs the spooler works as before and says once that
// its printers are not offered to applications.
TEST(CupsQueues, WithoutASchedulerNothingFailsAndOneLineSaysSo) {
    quorvel::testing::TempRoot root;
    ASSERT_TRUE(quorvel::testing::offerPrintersAt(root.path() / "no-cupsd.sock"));
    CaptureChain chain;
    std::string why;
    ASSERT_TRUE(chain.setUp(&why)) << why;
    ASSERT_EQ(chain.spoolctl({"add-printer", "Second", "--port", "6f1c0e52-0000-4000-8000-0000000000c1"},
                             root.path() / "spoolctl.out"),
              0u);
    ASSERT_TRUE(
        eventually([&] { return chain.spooler->log().find("not offered to applications") != std::string::npos; }));
    std::this_thread::sleep_for(500ms);
    const std::string log = chain.spooler->log();
    EXPECT_EQ(log.find("not offered to applications"), log.rfind("not offered to applications")) << log;
    EXPECT_NE(log.find("no CUPS scheduler answers at " + (root.path() / "no-cupsd.sock").string()), std::string::npos)
        << log;
    // By hand the administrator hears why.
    EXPECT_EQ(chain.spoolctl({"cups-offer", "Second"}, root.path() / "spoolctl.out"), 1u);
    EXPECT_NE(peers::readFile(root.path() / "spoolctl.out").find("no CUPS scheduler answers"), std::string::npos);
}

// A scheduler that does not make clients prove who they are for job creation
// is offered no queue, whatever its policies are called, unless the
// administrator's setting accepts claimed names.
TEST(CupsQueues, ASchedulerThatTakesClaimedNamesIsOfferedNothingUnlessTheAdministratorSaysSo) {
    if (peers::CupsScheduler::clientProgram("lpstat").empty())
        GTEST_SKIP() << "cups-client's programs are not unpacked (scripts/install-deps.sh)";
    using Policy = peers::CupsScheduler::Options::Policy;
    const struct {
        const char* what;
        Policy policy;
    } cases[] = {
        {"Debian's policies with DefaultAuthType None", Policy::debianWithoutAuth},
        {"a policy \"authenticated\" that asks for nothing", Policy::ownerPolicyOfNothing},
        {"no policy \"authenticated\"", Policy::noOwnerPolicy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quorvel::testing::TempRoot root;
        peers::CupsScheduler cups;
        peers::CupsScheduler::Options options;
        options.backends = {QUORVEL_CUPS_BACKEND};
        options.env = {{"QUORVEL_ROOT", root.path().string()}};
        options.policy = c.policy;
        if (!cups.start(options)) GTEST_SKIP() << cups.reason();
        ASSERT_TRUE(quorvel::testing::offerPrintersAt(cups.socket()));
        CaptureChain chain;
        std::string why;
        ASSERT_TRUE(chain.setUp(&why)) << why;
        const fs::path out = root.path() / "client.out";
        auto queues = [&] {
            return client::testing::runChild(
                       {peers::CupsScheduler::clientProgram("lpstat").string(), "-h", cups.address(), "-v"}, out, 60s)
                .out;
        };
        const std::string reason = "does not make clients prove who they are for job creation";
        ASSERT_TRUE(eventually([&] { return chain.spooler->log().find(reason) != std::string::npos; }, 30s))
            << chain.spooler->log();
        EXPECT_NE(chain.spooler->log().find("claimed the user name \"root\""), std::string::npos)
            << chain.spooler->log();
        EXPECT_EQ(queues().find(kCupsQueue), std::string::npos) << queues();
        // By hand the administrator hears why, and what accepts it.
        EXPECT_EQ(chain.spoolctl({"cups-offer", kPrinter}, out), 1u);
        EXPECT_NE(peers::readFile(out).find(reason), std::string::npos) << peers::readFile(out);
        EXPECT_NE(peers::readFile(out).find("CupsClaimedUserNames"), std::string::npos) << peers::readFile(out);
        EXPECT_EQ(queues().find(kCupsQueue), std::string::npos) << queues();
        EXPECT_EQ(count(chain.spooler->log(), reason), 1u) << chain.spooler->log();
        // Asking made no job.
        EXPECT_EQ(client::testing::runChild({peers::CupsScheduler::clientProgram("lpstat").string(), "-h",
                                             cups.address(), "-W", "all", "-o"},
                                            out, 60s)
                      .out,
                  "");
        if (c.policy != Policy::debianWithoutAuth) continue;

        writePrintDword(u"CupsClaimedUserNames", 1);
        chain.spooler->stop();
        ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
        EXPECT_TRUE(eventually([&] { return queues().find("device for " + kCupsQueue) != std::string::npos; }, 30s))
            << queues() << chain.spooler->log();
        // Said once the offer is done: the queue may be seen first.
        EXPECT_TRUE(eventually(
            [&] { return chain.spooler->log().find("takes the user name a client claims") != std::string::npos; },
            30s))
            << chain.spooler->log();
    }
}

// A change of the scheduler's rules is followed: a queue offered where jobs
// need proof is taken away once they no longer do, and offered again once
// they do.
TEST_F(CupsPrint, TheQueueFollowsTheSchedulersRulesWhenTheyChange) {
    using Policy = peers::CupsScheduler::Options::Policy;
    const std::string reason = "does not make clients prove who they are for job creation";
    ASSERT_TRUE(cups.reconfigure(Policy::debianWithoutAuth)) << cups.reason();
    ASSERT_TRUE(eventually([&] { return chain->spooler->log().find(reason) != std::string::npos; }, 60s))
        << chain->spooler->log();
    EXPECT_TRUE(eventually([&] { return cupsQueues().find(kCupsQueue) == std::string::npos; }, 60s))
        << cupsQueues() << chain->spooler->log();
    uint32_t rc = 0;
    const std::string out = client("lp", {"-h", cups.address(), "-U", "root", "-d", kCupsQueue,
                                          document("report.pdf", "data").string()}, true, &rc);
    EXPECT_NE(rc, 0u) << out;

    ASSERT_TRUE(cups.reconfigure(Policy::proof)) << cups.reason();
    EXPECT_TRUE(eventually([&] { return cupsQueues().find("device for " + kCupsQueue) != std::string::npos; }, 60s))
        << cupsQueues() << chain->spooler->log();
    ASSERT_FALSE(lp(document("report.pdf", "data"), "Quarterly report").empty());
    ASSERT_TRUE(chain->waitForCommand(2)) << logs();
    EXPECT_EQ(chain->requestsFor(1)[0].text("userName"), user.name);
}

// A domain socket bound at `path`; -1 (errno) when not.
int boundSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A scheduler's socket that nobody serves is said in the system's words and
// what they mean, never libcups's "Host is down".
TEST(CupsQueues, ASocketNobodyServesIsSaidAsWhatItIs) {
    quorvel::testing::TempRoot root;
    const fs::path unbound = root.path() / "unbound.sock";
    const int fd = boundSocket(unbound);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    peers::writeFile(root.path() / "plain", "not a socket");
    struct Case {
        fs::path server;
        std::string cause;
    };
    const Case cases[] = {
        {root.path() / "missing.sock", "there is no socket (No such file or directory)"},
        {unbound, "nothing listens on that socket (Connection refused)"},
        {root.path() / "plain", "that is no socket (Connection refused)"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(platform::spooler::cups::Scheduler(c.server.string()).reachable(&why)) << c.server;
        EXPECT_EQ(why, "no CUPS scheduler answers at " + c.server.string() + ": " + c.cause);
    }
    ::close(fd);
}

// A scheduler's answers to the check of its rules are taken as they come:
// odd ones are said, never taken as proof.
TEST(CupsQueues, OddAnswersToTheCheckOfTheRulesAreSaidAndProveNothing) {
    quorvel::testing::TempRoot root;
    const fs::path path = root.path() / "odd.sock";
    const int listener = boundSocket(path);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 8), 0);
    // An IPP answer with `status`.
    const auto ipp = [](uint16_t status) {
        return std::string{2, 0, char(status >> 8), char(status & 0xFF), 0, 0, 0, 1, 3};
    };
    const struct {
        std::string answer;
        std::optional<bool> proof;
        std::string said;
    } cases[] = {
        {"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n" + ipp(IPP_STATUS_ERROR_NOT_AUTHORIZED), true, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n" + ipp(IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS), false,
         "claimed the user name \"root\""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", std::nullopt, "an answer too short for IPP"},
        {"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", std::nullopt, "HTTP status 500"},
        {"", std::nullopt, "gave no answer"},
        {"HTTP/1.0 200 OK\r\n" + std::string(100000, 'x'), std::nullopt, "gave no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        std::atomic<bool> done{false};
        // Answers every request with the case's answer until the check ends.
        std::thread scheduler([&] {
            while (!done) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                char buf[4096];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request.append(buf, size_t(n));
                }
                (void)!::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        });
        std::string why;
        const auto proof = platform::spooler::cups::Scheduler(path.string()).requiresProof("Follow_Me", &why);
        done = true;
        scheduler.join();
        EXPECT_EQ(proof, c.proof) << why;
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        if (proof == false) {
            EXPECT_NE(why.find(platform::spooler::cups::kNoProof), std::string::npos) << why;
        }
    }
    ::close(listener);
}

// Where CUPS is not installed the log says so, not what the network says of
// localhost.
TEST(CupsQueues, WithoutCupsTheReasonSaysNoSchedulerRunsHere) {
    if (fs::exists(platform::spooler::cups::kDefaultSocket) || std::getenv("CUPS_SERVER"))
        GTEST_SKIP() << "a scheduler may run here";
    std::string why;
    EXPECT_FALSE(platform::spooler::cups::Scheduler().reachable(&why));
    EXPECT_NE(why.find("no CUPS scheduler runs on this machine"), std::string::npos) << why;
    EXPECT_EQ(why.find("Host is down"), std::string::npos) << why;
}

}  // namespace
