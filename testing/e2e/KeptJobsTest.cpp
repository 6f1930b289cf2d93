// Jobs the chain cannot take yet are kept, say why, and are taken once the
// cause is gone; a job handed to the service is told as held, not printed.
// The real programs: spoolerd with the own port monitor, quorvelsrv, the fake
// print server, spoolctl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Files.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::documentBytes;
using quorvel::testing::eventually;

const std::string kJobUuid = "0c4b7f3e-5d2a-4e61-9b8c-7a1f2e3d4c5b";

class KeptJobs : public ::testing::Test {
protected:
    // Starts the chain (the service too unless `service` is false).
    void start(bool service = true) {
        chain = std::make_unique<CaptureChain>();
        chain->server.queuePrintAnswer({0, kJobUuid});
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        if (service) {
            ASSERT_TRUE(chain->startService(&why)) << why;
        }
    }

    // spoolctl with these arguments: its exit code and output.
    std::pair<uint32_t, std::string> spoolctl(const std::vector<std::string>& args) {
        const fs::path out = root.path() / "spoolctl.out";
        const uint32_t rc = chain->spoolctl(args, out);
        return {rc, quorvel::testing::readFile(out)};
    }

    // The job's status text, nullopt once the spooler has no such job.
    std::optional<std::u16string> statusText(const std::u16string& printer, uint32_t id) {
        const auto j = quorvel::testing::findJob(printer, id);
        if (!j) return std::nullopt;
        return j->pStatus.str();
    }

    // The job is paused with `reason` in its status text, and `spoolctl
    // jobs` shows that reason.
    void expectKept(const std::u16string& printer, uint32_t id, const std::string& reason) {
        ASSERT_TRUE(eventually([&] {
            const auto j = quorvel::testing::findJob(printer, id);
            return j && (j->Status & sp::JOB_STATUS_PAUSED) && !(j->Status & sp::JOB_STATUS_PRINTING) &&
                   platform::text::toUtf8(j->pStatus.str(), platform::text::substitute).find(reason) !=
                       std::string::npos;
        }, 60s)) << chain->spooler->log() << chain->serviceLog();
        const auto [rc, jobs] = spoolctl({"jobs"});
        EXPECT_EQ(rc, 0u) << jobs;
        EXPECT_NE(jobs.find(reason), std::string::npos) << jobs;
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
};

// spoolctl(1)'s first example run as written: a printer on a port of the
// product's monitor that no queue record names. Its job is neither handed
// to the service (which would drop it) nor ended as printed: the spooler
// keeps it paused, saying why, the event log names it, and once the queue
// has its record a resume captures and announces it.
TEST_F(KeptJobs, APrinterOnAProductPortWithoutItsQueueRecordKeepsItsJobsPausedSayingWhy) {
    start();
    if (HasFatalFailure()) return;
    const std::string queue = "6f1c0e52-0000-4000-8000-0000000000c2";
    auto [rc, out] = spoolctl({"add-port", queue, "--monitor", "Quorvel"});
    ASSERT_EQ(rc, 0u) << out;
    std::tie(rc, out) = spoolctl({"add-printer", "Hall Printer", "--port", queue});
    ASSERT_EQ(rc, 0u) << out;
    const fs::path file = root.path() / "report.txt";
    quorvel::testing::writeFile(file, documentBytes(48 * 1024));
    std::tie(rc, out) = spoolctl({"print", "Hall Printer", file.string(), "--document", "Hall report"});
    ASSERT_EQ(rc, 0u) << out;
    const uint32_t id = uint32_t(std::stoul(out));

    expectKept(u"Hall Printer", id, "Not a Quorvel printer");
    std::tie(rc, out) = spoolctl({"wait", std::to_string(id), "--timeout", "2"});
    EXPECT_EQ(rc, 2u) << out;
    EXPECT_EQ(out.find("printed"), std::string::npos) << out;
    EXPECT_TRUE(chain->requestsFor(1).empty());
    EXPECT_TRUE(chain->requestsFor(2).empty());
    const std::string events = quorvel::testing::eventLogText();
    EXPECT_NE(events.find("Hall report"), std::string::npos) << events;
    EXPECT_NE(events.find("Hall Printer is not a Quorvel printer"), std::string::npos) << events;

    ASSERT_TRUE(CaptureChain::writeQueueRecord(platform::text::toUtf16(queue, platform::text::substitute),
                                               u"Hall Printer"));
    std::tie(rc, out) = spoolctl({"resume", std::to_string(id)});
    ASSERT_EQ(rc, 0u) << out;
    ASSERT_TRUE(chain->waitForCommand(2, 1, 60s)) << chain->spooler->log() << chain->serviceLog();
    EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), 48 * 1024);
    EXPECT_EQ(chain->requestsFor(1)[0].text("documentName"), "Hall report");
}

// The monitor's spool folder full for a 3 MB job: the job is kept paused,
// `spoolctl jobs` says it waits for room, and once there is room it is
// captured and announced by itself, whole and once.
TEST_F(KeptJobs, AJobKeptForRoomInTheSpoolFolderIsTakenOnceThereIsRoom) {
    const fs::path folder = *platform::paths::toNative(std::u16string(u"C:\\spool"));
    quorvel::testing::SmallDisk disk(folder, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    start();
    if (HasFatalFailure()) return;
    // 1 MiB left.
    const fs::path filler = folder / "filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        for (int i = 0; i < 48; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
        ::close(fd);
    }
    const size_t size = 3 * 1024 * 1024;
    const uint32_t id = chain->print(documentBytes(size), 1);
    ASSERT_NE(id, 0u) << chain->spooler->log();
    expectKept(CaptureChain::kPrinter, id, "Waiting for room in the Quorvel spool folder");
    EXPECT_TRUE(chain->requestsFor(2).empty());

    fs::remove(filler);
    ASSERT_TRUE(chain->waitForCommand(2, 1, 60s)) << chain->spooler->log() << chain->serviceLog();
    EXPECT_EQ(chain->requestsFor(2)[0].number("jobSize"), int64_t(size));
    EXPECT_TRUE(eventually([&] { return !statusText(CaptureChain::kPrinter, id); }, 60s));
    std::this_thread::sleep_for(1s);  // a second announcement would be here by now
    EXPECT_EQ(chain->requestsFor(2).size(), 1u);
}

// spoolctl wait on a product queue: the job leaves the spooler for the
// service, which holds it for release; the wait says so, not "printed".
TEST_F(KeptJobs, SpoolctlWaitOnAProductQueueSaysTheJobIsHeldForRelease) {
    start(false);
    if (HasFatalFailure()) return;
    // The service starts after the wait does: the job is still in the
    // spooler, waiting for the service, when the wait begins.
    const uint32_t id = chain->print(documentBytes(16 * 1024), 1);
    ASSERT_NE(id, 0u) << chain->spooler->log();
    const fs::path out = root.path() / "wait.out";
    auto wait = client::testing::startChild({quorvel::testing::SpoolerDaemon::spoolctlPath().string(), "--root",
                                             platform::paths::root().string(), "wait", std::to_string(id)},
                                            out);
    ASSERT_TRUE(wait.valid());
    std::this_thread::sleep_for(500ms);
    std::string why;
    ASSERT_TRUE(chain->startService(&why)) << why;
    ASSERT_EQ(wait.wait(120s), 0u) << quorvel::testing::readFile(out);
    const std::string said = quorvel::testing::readFile(out);
    EXPECT_EQ(wait.exitCode(), 0u) << said;
    EXPECT_NE(said.find("handed to the service, held for release"), std::string::npos) << said;
    EXPECT_EQ(said.find("printed"), std::string::npos) << said;
    ASSERT_TRUE(chain->waitForCommand(2, 1, 60s)) << chain->serviceLog();
}

}  // namespace
