// Capture when things go wrong, with the real programs: a spool folder that
// fills up, and a service that is not there yet when a job has spooled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/Files.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/service/ServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::SmallDisk;
using quorvel::testing::eventually;

constexpr size_t kJobSize = 300 * 1024;
constexpr int kJobs = 12;

std::optional<sp::JobInfo> spoolerJob(uint32_t id) { return quorvel::testing::findJob(CaptureChain::kPrinter, id); }

uint32_t controlJob(uint32_t id, uint32_t command) {
    sp::ScopedPrinter printer;
    uint32_t rc = sp::openPrinter(CaptureChain::kPrinter, printer.put());
    return rc ? rc : sp::setJob(printer.get(), id, 0, nullptr, command);
}

std::string eventLog() { return quorvel::testing::readFile(platform::paths::logDir() / "eventlog.log"); }
std::string portLog() { return quorvel::testing::readFile(platform::paths::logDir() / "quorvelportlog.txt"); }

// The own monitor's port log entries of ports the spooler closed.
size_t portClosings() {
    const std::string log = portLog();
    size_t n = 0;
    for (size_t at = log.find(" ClosePort "); at != std::string::npos; at = log.find(" ClosePort ", at + 1)) ++n;
    return n;
}

// One of the chain's folders on a small disk, without or with the
// monitor's pre-spool check, which announces the job before it spools.
class ChainOnSmallDisk : public ::testing::Test {
protected:
    // Mounts a disk of `size` on `folder` (a Windows path) and starts the
    // chain; skips the test where no tmpfs can be mounted.
    void start(const std::u16string& folder, const char* size, bool preSpoolCheck) {
        disk = std::make_unique<SmallDisk>(*platform::paths::toNative(folder), size);
        if (!disk->mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
        CaptureChain::Options options;
        options.preSpoolCheck = preSpoolCheck;
        chain = std::make_unique<CaptureChain>(options);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why) && chain->startService(&why)) << why;
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<SmallDisk> disk;
    std::unique_ptr<CaptureChain> chain;  // goes before its disk
};

class FullSpoolFolder : public ChainOnSmallDisk, public ::testing::WithParamInterface<bool> {};

TEST_P(FullSpoolFolder, FailsTheJobsItCannotHoldAndTheyAreAnnouncedOnceThereIsSpace) {
    // The monitor's and the service's spool folder on a 1 MiB disk.
    start(u"C:\\spool", "1m", GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    CaptureChain& chain = *this->chain;

    const std::string document = quorvel::testing::documentBytes(kJobSize);
    std::vector<uint32_t> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(chain.print(document, 1));
        ASSERT_NE(jobs.back(), 0u) << chain.spooler->log();
    }

    // Every job is captured whole and announced, or failed: paused in the
    // spooler with all its data. Never a shorter job, never an empty one.
    std::set<uint32_t> failed;
    std::set<std::string> deleted;
    auto settled = [&] {
        failed.clear();
        for (uint32_t id : jobs) {
            const auto j = spoolerJob(id);
            if (!j) continue;
            if (!(j->Status & sp::JOB_STATUS_PAUSED) || (j->Status & sp::JOB_STATUS_PRINTING)) return false;
            failed.insert(id);
        }
        return true;
    };
    auto checkAnnounced = [&] {
        for (const auto& r : chain.requestsFor(2)) {
            EXPECT_EQ(r.number("jobSize"), int64_t(kJobSize)) << r.toJson();
            const std::string uuid = r.text("jobReference");
            if (deleted.count(uuid)) continue;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(chain.spoolFolder(), ec)) {
                if (e.path().filename().string().rfind(uuid, 0) != 0) continue;
                EXPECT_TRUE(quorvel::testing::readFile(e.path()) == document) << e.path();
            }
        }
    };
    // (A failed job the monitor resumed once a failure freed room may be
    // on its way to the server meanwhile.)
    ASSERT_TRUE(eventually([&] { return settled() && chain.requestsFor(2).size() + failed.size() == size_t(kJobs); },
                           120s))
        << chain.spooler->log();
    checkAnnounced();
    ASSERT_FALSE(failed.empty()) << "twelve jobs of 300 KB fitted on 1 MiB";
    EXPECT_EQ(chain.requestsFor(2).size(), size_t(kJobs) - failed.size());
    const std::string log = eventLog();
    for (uint32_t id : failed) {
        const auto j = spoolerJob(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->Size, kJobSize);
        // (The event log's lines are JSON: the quotes are escaped.)
        EXPECT_NE(log.find("Job " + std::to_string(id) + " of printer \\\"Follow Me\\\" was not captured: "
                           "writing its spool file"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;

    // Room again: the server deletes what it holds, the failed jobs are
    // resumed; each is announced once when it is captured whole.
    for (int round = 0; round < 3 * kJobs && !failed.empty(); ++round) {
        for (const auto& r : chain.requestsFor(2)) {
            const std::string uuid = r.text("jobReference");
            if (deleted.insert(uuid).second) {
                EXPECT_EQ(chain.deleteHeldJob(uuid), 1) << chain.serviceLog();
            }
        }
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(chain.spoolFolder(), ec))
                for (const auto& uuid : deleted)
                    if (e.path().filename().string().rfind(uuid, 0) == 0) return false;
            return true;
        })) << chain.serviceLog();
        // Resumed by hand, unless the monitor took it already (the folder
        // has room for it again).
        for (uint32_t id : failed) {
            const uint32_t rc = controlJob(id, sp::JOB_CONTROL_RESUME);
            EXPECT_TRUE(rc == 0 || !spoolerJob(id)) << rc;
        }
        ASSERT_TRUE(eventually(
            [&] {
                if (!settled()) return false;
                // Each resumed job has run again: it is announced or failed anew.
                return chain.requestsFor(2).size() + failed.size() == size_t(kJobs);
            },
            120s))
            << chain.spooler->log() << quorvel::testing::readFile(platform::paths::logDir() / "quorvelportlog.txt");
        checkAnnounced();
    }
    EXPECT_TRUE(failed.empty());
    const auto spoolDones = chain.requestsFor(2);
    std::map<std::string, int> announced;
    for (const auto& r : spoolDones) ++announced[r.text("jobReference")];
    EXPECT_EQ(announced.size(), size_t(kJobs));
    EXPECT_EQ(spoolDones.size(), size_t(kJobs));
    EXPECT_EQ(chain.requestsFor(1).size(), size_t(kJobs));
}

INSTANTIATE_TEST_SUITE_P(CaptureFaultTest, FullSpoolFolder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PreSpoolCheck" : "SpoolDone");
                         });

// The job data folder (job store, capture keys, pre-spool answers) on a
// full disk: a job printed is not lost. The spooler keeps it paused with its
// data, the event log and `spoolctl jobs` say why, and once there is room
// it is announced once: by itself, or sooner by a resume, the next job
// stored, or a restart of the spooler or the service; with PreSpoolCheck the
// print request its check sent is followed by its spool done, or by the
// notice of a deleted job when the user deletes it while it is kept or the
// spooler drops it at its next start (its data gone).
enum class Then { roomAlone, nextJob, resume, spoolerRestart, serviceRestart, deleted, dropped };
struct JobDataCase {
    const char* name;
    bool preSpoolCheck;
    Then then;
};

class FullJobDataFolder : public ChainOnSmallDisk, public ::testing::WithParamInterface<JobDataCase> {};

TEST_P(FullJobDataFolder, KeepsTheJobPausedUntilThereIsRoomAndThenAnnouncesItOnce) {
    const JobDataCase& c = GetParam();
    const std::u16string folder = client::testing::ServiceTestConfig{}.jobDataDir;
    start(folder, "256k", c.preSpoolCheck);
    if (IsSkipped() || HasFatalFailure()) return;
    CaptureChain& chain = *this->chain;
    const fs::path jobs = *platform::paths::toNative(folder);
    const auto announcedAs = [&](const std::string& document) {
        std::vector<std::string> out;
        for (const auto& r : chain.requestsFor(1))
            if (r.text("documentName") == document) out.push_back(r.text("replyText"));
        return out;
    };
    const auto spoolDonesOf = [&](const std::string& uuid) {
        int n = 0;
        for (const auto& r : chain.requestsFor(2)) n += r.text("jobReference") == uuid;
        return n;
    };

    // Fill the disk.
    const fs::path filler = jobs / "filler";
    {
        const std::string block(4096, 'f');
        FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    const std::string data = quorvel::testing::documentBytes(48 * 1024);
    const size_t portsClosed = portClosings();
    const uint32_t j1 = chain.print(data, 1, {::geteuid(), 0, 0, 0}, u"J1.txt");
    ASSERT_NE(j1, 0u) << chain.spooler->log();

    // Kept paused in the spooler with its data, marked; nothing of it is
    // left with the service, which does not take it up on its own.
    std::optional<sp::JobInfo> kept;
    ASSERT_TRUE(eventually([&] {
        kept = spoolerJob(j1);
        return kept && (kept->Status & sp::JOB_STATUS_PAUSED) && !(kept->Status & sp::JOB_STATUS_PRINTING);
    }, 60s)) << chain.serviceLog() << chain.spooler->log();
    EXPECT_EQ(kept->Size, data.size());
    EXPECT_EQ(kept->pStatus.str(), u"Waiting for room in the Quorvel job store");
    const std::string log = eventLog();
    EXPECT_NE(log.find("the job store cannot be written"), std::string::npos) << log;
    EXPECT_NE(log.find("J1.txt\\\" of "), std::string::npos) << log;
    EXPECT_NE(log.find("keeps it paused with its data"), std::string::npos) << log;
    // Its capture file went before the pause; the empty one the monitor made
    // for the port's next job goes when the spooler closes the port.
    const auto leftInSpool = [&](bool madeAheadToo) {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(chain.spoolFolder(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.find(".quorvel.") != std::string::npos) left.push_back(name);
            if (name.rfind("Quo", 0) != 0) continue;
            std::error_code gone;
            const auto size = fs::file_size(e.path(), gone);
            if (!gone && (madeAheadToo || size != 0)) left.push_back(name);
        }
        return left;
    };
    EXPECT_EQ(leftInSpool(false), std::vector<std::string>{});
    ASSERT_TRUE(eventually([&] { return portClosings() > portsClosed; }, 60s)) << portLog();
    EXPECT_EQ(leftInSpool(true), std::vector<std::string>{});
    const auto requested = announcedAs("J1.txt");
    EXPECT_EQ(requested.size(), c.preSpoolCheck ? 1u : 0u) << "only a pre-spool check asks before it is held";
    EXPECT_NE(log.find("the service resumes it (to be captured again) once the job store's folder has room again"),
              std::string::npos)
        << log;
    const fs::path listing = root.path() / "jobs.out";
    EXPECT_EQ(chain.spoolctl({"jobs"}, listing), 0u);
    const std::string listed = quorvel::testing::readFile(listing);
    const size_t line = listed.find(std::to_string(j1) + "\tFollow Me\tpaused");
    ASSERT_NE(line, std::string::npos) << listed;
    EXPECT_NE(
        listed.substr(line, listed.find('\n', line) - line).find(" (Waiting for room in the Quorvel job store)\t"),
        std::string::npos)
        << listed;
    EXPECT_TRUE(chain.requestsFor(2).empty());
    ASSERT_TRUE(spoolerJob(j1).has_value());

    if (c.then == Then::deleted || c.then == Then::dropped) {
        if (c.then == Then::deleted) {
            EXPECT_EQ(controlJob(j1, sp::JOB_CONTROL_DELETE), 0u);
        } else {
            chain.spooler->stop();
            char spooled[32];
            std::snprintf(spooled, sizeof spooled, "%05u.SPL", j1);
            ASSERT_TRUE(fs::remove(platform::paths::spoolDir() / spooled));
            ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
            ASSERT_FALSE(spoolerJob(j1).has_value());
        }
        if (!c.preSpoolCheck) return;
        // The server hears that the job it was asked about is gone.
        ASSERT_TRUE(chain.waitForCommand(5)) << chain.serviceLog();
        const auto results = chain.requestsFor(5);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text("jobText"), requested.at(0));
        EXPECT_EQ(results[0].number("outcome"), 13);
        EXPECT_TRUE(chain.requestsFor(2).empty());
        EXPECT_EQ(announcedAs("J1.txt").size(), 1u);
        return;
    }
    fs::remove(filler);
    if (c.then == Then::resume) {
        EXPECT_EQ(controlJob(j1, sp::JOB_CONTROL_RESUME), 0u);
    } else if (c.then == Then::spoolerRestart) {
        chain.spooler->stop();
        ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    } else if (c.then == Then::serviceRestart) {
        EXPECT_EQ(chain.stopService(), 0u);
        std::string why;
        ASSERT_TRUE(chain.startService(&why)) << why;
    } else if (c.then == Then::nextJob) {
        ASSERT_NE(chain.print("J2", 1, {::geteuid(), 0, 0, 0}, u"J2.txt"), 0u);
    }
    ASSERT_TRUE(eventually([&] {
        const auto a = announcedAs("J1.txt");
        return a.size() == 1 && spoolDonesOf(a[0]) == 1;
    }, 60s)) << chain.serviceLog() << chain.spooler->log();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(j1, 60s).has_value());
    if (c.then == Then::nextJob) {
        EXPECT_TRUE(eventually([&] { return announcedAs("J2.txt").size() == 1; }));
    }
    std::this_thread::sleep_for(2s);
    const auto j1Uuid = announcedAs("J1.txt");
    ASSERT_EQ(j1Uuid.size(), 1u);
    if (c.preSpoolCheck) { EXPECT_EQ(j1Uuid, requested); }
    EXPECT_EQ(spoolDonesOf(j1Uuid[0]), 1);
    EXPECT_EQ(quorvel::testing::readFile(chain.spoolFolder() / (j1Uuid[0] + ".quorvel.x")), data);
    if (c.then == Then::roomAlone) {
        EXPECT_NE(eventLog().find("kept paused for room in the job store resumed: its folder has room again"),
                  std::string::npos)
            << eventLog();
    }
}

INSTANTIATE_TEST_SUITE_P(CaptureFaultTest, FullJobDataFolder,
                         ::testing::Values(JobDataCase{"SpoolDoneThenRoomAlone", false, Then::roomAlone},
                                           JobDataCase{"PreSpoolCheckThenRoomAlone", true, Then::roomAlone},
                                           JobDataCase{"SpoolDoneThenNextJob", false, Then::nextJob},
                                           JobDataCase{"PreSpoolCheckThenNextJob", true, Then::nextJob},
                                           JobDataCase{"SpoolDoneThenResume", false, Then::resume},
                                           JobDataCase{"PreSpoolCheckThenResume", true, Then::resume},
                                           JobDataCase{"SpoolDoneThenSpoolerRestart", false, Then::spoolerRestart},
                                           JobDataCase{"PreSpoolCheckThenSpoolerRestart", true, Then::spoolerRestart},
                                           JobDataCase{"SpoolDoneThenServiceRestart", false, Then::serviceRestart},
                                           JobDataCase{"PreSpoolCheckThenServiceRestart", true, Then::serviceRestart},
                                           JobDataCase{"PreSpoolCheckThenDeleted", true, Then::deleted},
                                           JobDataCase{"PreSpoolCheckThenDropped", true, Then::dropped}),
                         [](const ::testing::TestParamInfo<JobDataCase>& info) {
                             return std::string(info.param.name);
                         });

// The service restarts while a job is captured: the monitor waits for its
// pipe (ServicePipeWaitSeconds) instead of dropping the job.
// A chain without the service, whose monitor waits `seconds` for it.
class ServiceAway : public ::testing::Test {
protected:
    void start(uint32_t seconds) {
        CaptureChain::Options options;
        options.settings = {{u"ServicePipeWaitSeconds", seconds}};
        chain = std::make_unique<CaptureChain>(options);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        portLog = platform::paths::logDir() / "quorvelportlog.txt";
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<CaptureChain> chain;
    fs::path portLog;
};

TEST_F(ServiceAway, AJobCapturedWhileTheServiceIsAwayReachesItWhenItStarts) {
    start(120);
    CaptureChain& chain = *this->chain;
    const std::string document = quorvel::testing::documentBytes(64 * 1024);
    const uint32_t job = chain.print(document, 1);
    ASSERT_NE(job, 0u) << chain.spooler->log();
    // The monitor has the whole job and is about to hand it over.
    ASSERT_TRUE(eventually([&] {
        return quorvel::testing::readFile(portLog).find("EndDocPort Getting thin client IP") != std::string::npos;
    })) << quorvel::testing::readFile(portLog);
    std::string why;
    ASSERT_TRUE(chain.startService(&why)) << why;

    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog() << quorvel::testing::readFile(portLog);
    const auto spoolDone = chain.requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 1u);
    EXPECT_EQ(spoolDone[0].number("jobSize"), int64_t(document.size()));
    EXPECT_EQ(chain.requestsFor(1).size(), 1u);
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    EXPECT_EQ(quorvel::testing::readFile(portLog).find("no service contact"), std::string::npos);
}

// A service away longer than the monitor waits: the job stays in the
// spooler, paused with its data, also across a restart of the spooler; the
// event log names it and its owner; once the service is back the job is
// announced, once.
TEST_F(ServiceAway, AJobWhoseServiceStaysAwayIsKeptPausedAndAnnouncedOnceItIsBack) {
    start(1);
    CaptureChain& chain = *this->chain;
    const fs::path file = root.path() / "kept for the service.txt";
    const std::string document = quorvel::testing::documentBytes(4096);
    quorvel::testing::writeFile(file, document);
    std::string output;
    ASSERT_EQ(chain.printFile(file, &output), 0u) << output;
    const uint32_t job = uint32_t(std::strtoul(output.c_str(), nullptr, 10));
    ASSERT_NE(job, 0u) << output;
    std::optional<platform::spooler::JobInfo> kept;
    ASSERT_TRUE(eventually([&] {
        kept = quorvel::testing::findJob(CaptureChain::kPrinter, job);
        return kept && (kept->Status & platform::spooler::JOB_STATUS_PAUSED) &&
               quorvel::testing::readFile(portLog).find("EndDocPort ERROR: no service contact") != std::string::npos;
    }, 60s)) << chain.spooler->log() << quorvel::testing::readFile(portLog);
    EXPECT_EQ(kept->Size, document.size());
    const std::string events = quorvel::testing::readFile(platform::paths::logDir() / "eventlog.log");
    const std::string user = platform::text::toUtf8(kept->pUserName.str(), platform::text::substitute);
    // The entry names the document and its owner (quotes are escaped there).
    EXPECT_NE(events.find("kept for the service.txt\\\" of " + user + " on"), std::string::npos) << events;
    EXPECT_NE(events.find("keeps it paused with its data"), std::string::npos) << events;
    // No capture file is left behind while it waits.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(chain.spoolFolder(), ec))
            if (e.path().filename().string().rfind("Quo", 0) == 0) return false;
        return true;
    }));
    EXPECT_TRUE(chain.requestsFor(1).empty());
    // The queue says why it waits, also after a restart of the spooler.
    EXPECT_EQ(kept->pStatus.str(), u"Waiting for the Quorvel client service");
    chain.spooler->stop();
    ASSERT_TRUE(chain.spooler->start()) << chain.spooler->log();
    kept = quorvel::testing::findJob(CaptureChain::kPrinter, job);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(kept->Status & platform::spooler::JOB_STATUS_PAUSED, 0u);

    std::string why;
    ASSERT_TRUE(chain.startService(&why)) << why;
    ASSERT_TRUE(chain.waitForCommand(2)) << chain.serviceLog() << quorvel::testing::readFile(portLog);
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(job, 60s).has_value());
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(chain.requestsFor(1).size(), 1u);
    EXPECT_EQ(chain.requestsFor(1)[0].text("documentName"), "kept for the service.txt");
    const auto spoolDone = chain.requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 1u);
    EXPECT_EQ(spoolDone[0].number("jobSize"), int64_t(document.size()));
}

}  // namespace
