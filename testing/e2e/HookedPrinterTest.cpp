// A hooked local printer with the real programs: quorvel hooks it,
// spoolerd holds its jobs, quorvelsrv announces them to the fake print
// server, and a raw printer on 127.0.0.1 records every connection. Nothing
// reaches the printer before the server's release, however slow, stopped or
// restarted the others are; what the server deletes never prints; a job its
// user cancels is told to the server.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace sp = platform::spooler;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;

constexpr char16_t kHooked[] = u"Hall Printer";
constexpr char kHookedQueue[] = "6f1c0e52-0000-4000-8000-0000000000b1";

// A raw printer: accepts every connection and keeps what came over each
// until it closed.
class RecordingPrinter {
public:
    struct Connection {
        std::string data;
        bool closed = false;
    };

    RecordingPrinter() {
        listener_ = quorvel::testing::peers::listenOnLoopback(port_, 16);
        if (listener_ >= 0) thread_ = std::thread([this] { acceptLoop(); });
    }
    ~RecordingPrinter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& t : readers_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    uint16_t port() const { return port_; }
    std::vector<Connection> connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return connections_.size();
    }
    // Closed connections that carried exactly `data`.
    size_t copiesOf(const std::string& data) const {
        size_t n = 0;
        for (const auto& c : connections())
            if (c.closed && c.data == data) ++n;
        return n;
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            size_t index;
            {
                std::lock_guard lock(mu_);
                index = connections_.size();
                connections_.emplace_back();
            }
            readers_.emplace_back([this, fd, index] { read(fd, index); });
        }
    }
    void read(int fd, size_t index) {
        char buffer[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            std::lock_guard lock(mu_);
            if (n <= 0) {
                connections_[index].closed = true;
                break;
            }
            connections_[index].data.append(buffer, size_t(n));
        }
        ::close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> readers_;  // touched by the accept thread only
    mutable std::mutex mu_;
    std::vector<Connection> connections_;
};

class HookedPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(printer.port(), 0);
        std::string why;
        ASSERT_TRUE(chain.setUp(&why) && chain.startService(&why)) << why;
        ASSERT_EQ(quorvel::testing::addTcpPort(u"HALL", "127.0.0.1", printer.port()), 0u);
        ASSERT_EQ(quorvel::testing::addPrinter(kHooked, u"HALL"), sp::ERROR_SUCCESS);
        chain.server.configure([](quorvel::testing::FakeServerScript& s) {
            s.hookResult = 1;
            s.hookText = kHookedQueue;
        });
        const auto r = quorvel({"/hook", "-name", "Hall Printer", "-wait", "-verbose"});
        ASSERT_TRUE(r.ended && r.exitCode == 0) << r.out;
    }

    client::testing::ChildResult quorvel(std::vector<std::string> args) {
        args.insert(args.begin(), {QUORVEL_PATH, "--root", root.path().string()});
        return client::testing::runChild(args, root.path() / "quorvel.out", 2min);
    }
    uint32_t print(const std::string& data, const std::u16string& document) {
        uint32_t id = 0;
        EXPECT_EQ(quorvel::testing::printBytes(kHooked, data, document, &id), 0u);
        return id;
    }
    // Paused by the spooler from its submission, with its reason shown.
    static bool heldForRelease(uint32_t id) {
        const auto job = quorvel::testing::findJob(kHooked, id);
        return job && (job->Status & sp::JOB_STATUS_PAUSED) && !(job->Status & sp::JOB_STATUS_PRINTING) &&
               job->pStatus.str() == sp::kHeldForReleaseText;
    }
    // The server's id of the job announced with `document` (empty until it is).
    std::string announced(const std::string& document) const {
        for (const auto& r : chain.requestsFor(1))
            if (r.text("documentName") == document) return r.text("replyText");
        return {};
    }
    std::string waitForAnnouncement(const std::string& document) const {
        std::string uuid;
        eventually([&] { return !(uuid = announced(document)).empty(); }, 60s);
        return uuid;
    }
    // Prints with the service frozen (SIGSTOP) until the spooler holds the
    // job or the printer has a connection, as a loaded machine or a late
    // notification makes it; the service goes on afterwards.
    uint32_t printWithServiceFrozen(const std::string& data, const std::u16string& document) {
        const pid_t service = chain.service.id();
        ::kill(service, SIGSTOP);
        const uint32_t id = print(data, document);
        const bool settled = eventually([&] { return printer.count() > 0 || heldForRelease(id); }, 60s);
        ::kill(service, SIGCONT);
        EXPECT_TRUE(settled);
        return id;
    }
    int16_t release(const std::string& jobUuid) { return chain.commenceRaw(jobUuid, printer.port()); }
    // Job `id` is announced as `document` and held, the printer has nothing;
    // released, it prints whole once.
    void expectHeldUntilItsRelease(uint32_t id, const std::string& document, const std::string& data) {
        const std::string uuid = waitForAnnouncement(document);
        ASSERT_FALSE(uuid.empty()) << chain.serviceLog();
        EXPECT_EQ(printer.count(), 0u) << "the printer had " << document << " before its release";
        EXPECT_TRUE(heldForRelease(id)) << document << " is not held";
        EXPECT_EQ(release(uuid), 7) << chain.serviceLog();
        EXPECT_TRUE(eventually([&] { return printer.copiesOf(data) == 1; }, 60s)) << printer.count();
    }
    // What the server heard as the job's result (command 5), or -1.
    int64_t resultOf(const std::string& jobUuid) const {
        for (const auto& r : chain.requestsFor(5))
            if (r.text("jobText") == jobUuid) return r.number("outcome");
        return -1;
    }

    RecordingPrinter printer;
    quorvel::testing::TempRoot root;
    CaptureChain chain;
};

std::string bytes(size_t n, char seed) {
    std::string s = quorvel::testing::documentBytes(n);
    s[0] = seed;
    return s;
}

// The service frozen around the print: the job is held by the spooler, not
// printed; announced once the service runs, it prints whole once on its
// release.
TEST_F(HookedPrinter, AJobPrintedWhileTheServiceIsFrozenWaitsForItsRelease) {
    const std::string data = bytes(300000, 'f');
    const uint32_t id = printWithServiceFrozen(data, u"frozen.txt");
    expectHeldUntilItsRelease(id, "frozen.txt", data);
    if (HasFatalFailure()) return;
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), std::optional<uint32_t>(sp::JOB_OUTCOME_PRINTED));
    EXPECT_EQ(printer.count(), 1u);
}

// The service stopped: a job printed meanwhile waits in the spooler, shown
// with its reason; the next start announces it (never deletes it), and the
// printer has nothing until the release.
TEST_F(HookedPrinter, AJobPrintedWhileTheServiceIsStoppedWaitsAndIsAnnouncedAtItsStart) {
    ASSERT_EQ(chain.stopService(), 0u) << chain.serviceLog();
    const std::string data = bytes(200000, 's');
    const uint32_t id = print(data, u"while stopped.txt");
    ASSERT_TRUE(eventually([&] { return printer.count() > 0 || heldForRelease(id); }, 60s));
    EXPECT_EQ(printer.count(), 0u) << "printed with the service stopped";

    const std::filesystem::path listed = root.path() / "jobs.out";
    EXPECT_EQ(chain.spoolctl({"jobs", "Hall Printer"}, listed), 0u);
    EXPECT_NE(client::testing::readText(listed).find("(Waiting for release by the print server)"), std::string::npos)
        << client::testing::readText(listed);

    std::string why;
    ASSERT_TRUE(chain.startService(&why)) << why;
    expectHeldUntilItsRelease(id, "while stopped.txt", data);
}

// spoolerd restarted just before a print: the job is held by the restarted
// spooler before the service has noticed the restart.
TEST_F(HookedPrinter, AJobPrintedRightAfterASpoolerRestartWaitsForItsRelease) {
    chain.spooler->stop();
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    const std::string data = bytes(100000, 'r');
    const uint32_t id = print(data, u"after restart.txt");
    expectHeldUntilItsRelease(id, "after restart.txt", data);
}

// What the server deletes never reaches the printer, not even a connection.
TEST_F(HookedPrinter, AJobTheServerDeletesNeverReachesThePrinter) {
    const uint32_t id = printWithServiceFrozen(bytes(65536, 'd'), u"deleted.txt");
    const std::string uuid = waitForAnnouncement("deleted.txt");
    ASSERT_FALSE(uuid.empty()) << chain.serviceLog();
    EXPECT_EQ(chain.deleteHeldJob(uuid), 1) << chain.serviceLog();
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), std::optional<uint32_t>(sp::JOB_OUTCOME_DELETED));
    EXPECT_EQ(printer.count(), 0u) << "the printer had a connection for a deleted job";
}

// A burst of jobs with a held one in front: every job is held from its
// submission; the ones released print past the one still held, each whole
// once, and only on its release.
TEST_F(HookedPrinter, ReleasedJobsPrintPastAHeldOneAndNothingPrintsUnreleased) {
    constexpr int kJobs = 7;
    std::vector<std::string> data;
    std::vector<uint32_t> ids;
    const pid_t service = chain.service.id();
    ::kill(service, SIGSTOP);
    for (int i = 0; i < kJobs; ++i) {
        data.push_back(bytes(40000 + size_t(i) * 10000, char('a' + i)));
        const std::string document = "burst " + std::to_string(i);
        ids.push_back(print(data.back(), platform::text::toUtf16(document, platform::text::substitute)));
    }
    const bool settled = eventually(
        [&] {
            if (printer.count() > 0) return true;
            for (const uint32_t id : ids)
                if (!heldForRelease(id)) return false;
            return true;
        },
        60s);
    ::kill(service, SIGCONT);
    ASSERT_TRUE(settled);
    std::vector<std::string> uuids;
    for (int i = 0; i < kJobs; ++i) {
        uuids.push_back(waitForAnnouncement("burst " + std::to_string(i)));
        ASSERT_FALSE(uuids.back().empty()) << chain.serviceLog();
    }
    ASSERT_EQ(printer.count(), 0u) << "printed before any release";

    // The first stays held; the others go, one after another.
    for (int i = 1; i < kJobs; ++i) {
        EXPECT_EQ(release(uuids[size_t(i)]), 7) << chain.serviceLog();
        EXPECT_TRUE(eventually([&] { return printer.copiesOf(data[size_t(i)]) == 1; }, 60s))
            << "job " << i << " did not print past the held one";
        EXPECT_EQ(printer.count(), size_t(i)) << "job " << i;
    }
    EXPECT_TRUE(heldForRelease(ids[0]));
    EXPECT_EQ(printer.copiesOf(data[0]), 0u);
    EXPECT_EQ(chain.deleteHeldJob(uuids[0]), 1);
    EXPECT_EQ(quorvel::testing::waitForJobEnd(ids[0], 60s), std::optional<uint32_t>(sp::JOB_OUTCOME_DELETED));
    EXPECT_EQ(printer.count(), size_t(kJobs - 1));
}

// A held job its user cancels: the server hears it was deleted before it
// printed (outcome 13) and the event log says so; a later release finds
// nothing to print.
TEST_F(HookedPrinter, AHeldJobItsUserCancelsIsToldToTheServer) {
    const uint32_t id = print(bytes(30000, 'c'), u"cancelled.txt");
    const std::string uuid = waitForAnnouncement("cancelled.txt");
    ASSERT_FALSE(uuid.empty()) << chain.serviceLog();
    const std::filesystem::path out = root.path() / "cancel.out";
    EXPECT_EQ(chain.spoolctl({"cancel", std::to_string(id)}, out), 0u) << client::testing::readText(out);
    EXPECT_TRUE(eventually([&] { return resultOf(uuid) == 13; }, 60s)) << chain.serviceLog();
    EXPECT_NE(quorvel::testing::eventLogText().find("cancelled.txt"), std::string::npos)
        << quorvel::testing::eventLogText();
    EXPECT_EQ(printer.count(), 0u);
}

// spoolerd killed at a step of a released job's print (a crash point) and
// started again, as its service manager does: the service waits for it and
// asks what became of the job. Whatever the step, the job is not printed
// whole twice and the server hears once that it printed: the printer has it
// whole once, or every byte but the last where the kill came after the mark
// that the last one may have gone (and before that byte); besides, at most
// the start of a print the kill cut off before that mark.
class HookedPrinterSpoolerKill : public HookedPrinter, public ::testing::WithParamInterface<const char*> {};

TEST_P(HookedPrinterSpoolerKill, NeitherPrintsTheReleasedJobTwiceNorSaysItFailed) {
    const char* point = GetParam();
    chain.spooler->stop();
    ::setenv("QUORVEL_CRASH_POINT", point, 1);
    ::setenv("QUORVEL_CRASH_STEPS", (root.path() / "steps").c_str(), 1);
    const bool started = chain.spooler->start();
    ::unsetenv("QUORVEL_CRASH_POINT");
    ::unsetenv("QUORVEL_CRASH_STEPS");
    ASSERT_TRUE(started) << chain.spooler->log();
    const std::string data = bytes(200000, 'k');
    const uint32_t id = print(data, u"crash.txt");
    ASSERT_EQ(id, 1u) << "the points name job 1's record";
    const std::string uuid = waitForAnnouncement("crash.txt");
    ASSERT_FALSE(uuid.empty()) << chain.serviceLog();
    EXPECT_EQ(release(uuid), 7) << chain.serviceLog();
    ASSERT_TRUE(eventually([&] { return !chain.spooler->running(); }, 60s)) << "not killed at " << point;
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    // A second print would come before the job's end.
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 90s), std::optional<uint32_t>(sp::JOB_OUTCOME_PRINTED))
        << chain.spooler->log();
    EXPECT_TRUE(eventually([&] { return resultOf(uuid) >= 0; }, 90s)) << chain.serviceLog();
    EXPECT_EQ(resultOf(uuid), 4) << chain.serviceLog();
    EXPECT_EQ(chain.requestsFor(5).size(), 1u) << "the server was told more than one result";
    ASSERT_TRUE(eventually([&] {
        for (const auto& connection : printer.connections())
            if (!connection.closed) return false;
        return true;
    }, 30s));
    size_t whole = 0, lacking = 0, cut = 0;
    for (const auto& connection : printer.connections()) {
        whole += connection.data == data;
        lacking += connection.data == data.substr(0, data.size() - 1);
        cut += connection.data.size() < data.size() && data.starts_with(connection.data);
    }
    const std::string steps = client::testing::readText(root.path() / "steps");
    EXPECT_TRUE(whole == 1 || (whole == 0 && lacking == 1))
        << whole << " whole, " << lacking << " lacking the last byte\n" << steps << chain.spooler->log();
    EXPECT_LE(cut, whole == 1 ? 1u : 2u) << steps;
    EXPECT_EQ(whole + cut, printer.count()) << "a print that is not of the job";
}

// A point is the step before which the kill comes. Job 1's record is
// written as it spools, as it is paused for release, as it is resumed, then
// as the mark before its last byte (the print may begin before the resume's
// record is on disk); each rename is followed by a flush of the spool folder
// (the fifth and sixth flushes follow the last two).
INSTANTIATE_TEST_SUITE_P(Steps, HookedPrinterSpoolerKill,
                         ::testing::Values("spoolerd:@create:00001.SHD.tmp#3",  // the resume
                                           "spoolerd:@sync:spool#5",            // it on disk, unanswered
                                           "spoolerd:@sync:spool#6",            // the mark on disk
                                           "spoolerd:@write:OUTCOMES#1"));      // the end

// Unhooked, the printer prints at once again.
TEST_F(HookedPrinter, AnUnhookReturnsThePrinterToPrintingAtOnce) {
    const auto r = quorvel({"/unhook", "-name", "Hall Printer", "-wait"});
    ASSERT_TRUE(r.ended && r.exitCode == 0) << r.out;
    const std::string data = bytes(20000, 'u');
    const uint32_t id = print(data, u"unhooked.txt");
    EXPECT_EQ(quorvel::testing::waitForJobEnd(id, 60s), std::optional<uint32_t>(sp::JOB_OUTCOME_PRINTED));
    EXPECT_TRUE(eventually([&] { return printer.copiesOf(data) == 1; }, 60s));
}

}  // namespace
