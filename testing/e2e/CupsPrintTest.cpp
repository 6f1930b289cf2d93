// Applications print through CUPS: a CUPS scheduler of its own (cupsd on
// 127.0.0.1) with the quorvel backend, spoolerd keeping the product queue as
// a CUPS queue there, quorvelsrv, the fake print server and a socat sink.
// An ordinary user prints with CUPS's own lp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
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

void offerPrintersAt(const fs::path& server) {
    std::vector<uint8_t> on;
    platform::bytes::ByteWriter(on).u32(1);
    writePrintSetting(u"CupsQueues", platform::registry::REG_DWORD, on);
    std::vector<uint8_t> text;
    platform::bytes::ByteWriter w(text);
    w.units(platform::text::toUtf16(server.string(), platform::text::substitute)).u16(0);
    writePrintSetting(u"CupsServer", platform::registry::REG_SZ, text);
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
        options.env = {{"QUORVEL_ROOT", root.path().string()}};
        ASSERT_TRUE(cups.start(options)) << cups.reason();
        ::chmod(root.path().c_str(), 0755);
        documents = peers::makeTempDir("quorvel-cups-docs");
        ::chmod(documents.c_str(), 0755);
        offerPrintersAt(cups.socket());
        chain = std::make_unique<CaptureChain>();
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

    // A cups-client program; its output.
    std::string client(const std::string& program, std::vector<std::string> args, bool asUser = false,
                       uint32_t* exitCode = nullptr) {
        args.insert(args.begin(), peers::CupsScheduler::clientProgram(program).string());
        if (asUser) {
            args = quorvel::testing::asUser(user, args);
            args[0] = "/usr/bin/setpriv";
        }
        const auto r = client::testing::runChild(args, documents / "client.out", 60s);
        if (exitCode) *exitCode = r.ended ? r.exitCode : 0xFFFFFFFFu;
        return r.out;
    }

    // lpstat -v: "device for QUEUE: URI" per queue.
    std::string cupsQueues() { return client("lpstat", {"-h", cups.address(), "-v"}); }

    // lp as the ordinary user, through the scheduler's domain socket as
    // applications print; CUPS's job id ("Follow_Me-N"), empty on failure.
    std::string lp(const fs::path& file, const std::string& title) {
        const std::string out =
            client("lp", {"-h", cups.socket().string(), "-d", kCupsQueue, "-t", title, file.string()}, true);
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

// The backend run directly, as CUPS runs it, with the job's data on standard
// input: SIGTERM while it spools deletes the spooler's job.
TEST_F(CupsPrint, ABackendCancelledWhileItSpoolsLeavesNothingToAnnounce) {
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
    // CUPS ends the job's filters and its backend together.
    ::kill(pid, SIGTERM);
    ::close(in[1]);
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

// Where no scheduler runs the spooler works as before and says once that
// its printers are not offered to applications.
TEST(CupsQueues, WithoutASchedulerNothingFailsAndOneLineSaysSo) {
    quorvel::testing::TempRoot root;
    offerPrintersAt(root.path() / "no-cupsd.sock");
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

}  // namespace
