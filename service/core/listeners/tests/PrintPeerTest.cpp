// PRINT_COMMENCE end to end: a job taken in by job intake is released by the
// fake print server and arrives at a socat raw sink or at LPRng's lpd, with
// the reports of the print worker at the server.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "platform/text/Text.h"
#include "service/core/listeners/tests/ListenerFixture.h"
#include "testing/peers/NetPeers.h"
#include "testing/peers/Peers.h"

using namespace listenertest;
namespace peers = quorvel::testing::peers;

namespace {
const std::string kJob = "33333333-3333-4333-8333-333333333333";
}

TEST_F(ListenerService, Command3WithoutLprQueuePrintsRawAndReportsPrinted) {
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    const client::JobPtr job = heldJob(kJob);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(commence(clientPort(), order(kJob, sink.port(), 1), 3), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(5, 1));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_TRUE(sink.waitForBytes(13, 30s));
    EXPECT_EQ(sink.received(), "%!PS job data");
    const auto status = requestsFor(4);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].number("status"), 0);
    const auto result = requestsFor(5);
    EXPECT_EQ(result[0].text("jobText"), kJob);
    EXPECT_EQ(result[0].number("outcome"), 4);
    EXPECT_EQ(result[0].number("pageCount"), 3);
    // Printed jobs stay held, free, until the server deletes them.
    EXPECT_EQ(findJob(kJob), job);
    EXPECT_EQ(busyOf(job), 0);
    EXPECT_TRUE(std::filesystem::exists(nativeSpoolFile(job)));
}

TEST_F(ListenerService, Command65WithLprProtocolPrintsToLpdWithCutNames) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << "lpd not available: " << lpd.reason();
    const client::JobPtr job = heldJob(kJob);
    ASSERT_NE(job, nullptr);
    Args a = order(kJob, lpd.port(), 2);
    a.queueText = u"raw";
    a.lprJobNumber = 42;
    a.userName = std::u16string(40, u'u');
    a.documentName = std::u16string(120, u'd');
    EXPECT_EQ(commence(clientPort(), a, 65), client::SJR_JOB_OK);
    const auto jobs = lpd.waitForJobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "%!PS job data");
    EXPECT_EQ(jobs[0].controlFields.at('P'), std::string(31, 'u'));
    EXPECT_EQ(jobs[0].controlFields.at('J'), std::string(99, 'd'));
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 4);
}

// A document name the spooler gave with an unpaired surrogate still prints:
// the LPR job name carries U+FFFD in its place.
TEST_F(ListenerService, ADocumentNameThatIsNotWellFormedStillPrintsByLpr) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << "lpd not available: " << lpd.reason();
    const client::JobPtr job = heldJob(kJob);
    ASSERT_NE(job, nullptr);
    {
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->printJobInfo.job.pDocument = std::u16string{u'R', u'e', u'p', 0xD800, u'!'};
    }
    Args a = order(kJob, lpd.port(), 2);
    a.queueText = u"raw";
    EXPECT_EQ(commence(clientPort(), a, 65), client::SJR_JOB_OK);
    const auto jobs = lpd.waitForJobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "%!PS job data");
    EXPECT_EQ(jobs[0].controlFields.at('J').rfind("Rep", 0), 0u) << jobs[0].controlFields.at('J');
    ASSERT_TRUE(server.waitForCommand(5, 1));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 4);
}

// LPR reads a held file's checksum while the data goes out: a file changed
// since it was taken in (same size, other bytes) never completes a job at
// lpd, and the server hears an error (outcome 6). The next job prints.
TEST_F(ListenerService, ADamagedHeldFileNeverBecomesAJobAtLpd) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << "lpd not available: " << lpd.reason();
    const std::string damaged = "33333333-3333-4333-8333-333333333334";
    const client::JobPtr job = heldJob(damaged);
    ASSERT_NE(job, nullptr);
    const auto file = nativeSpoolFile(job);
    const auto size = std::filesystem::file_size(file);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << std::string(size, '#');
    }
    Args a = order(damaged, lpd.port(), 2);
    a.queueText = u"raw";
    EXPECT_EQ(commence(clientPort(), a, 65), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(5, 1));
    ASSERT_TRUE(client::waitForPrintWorkers(60s));
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 6);
    EXPECT_TRUE(quorvel::testing::eventually(
        [&] { return eventLog().find(file.filename().string() + " is damaged") != std::string::npos; }));

    ASSERT_NE(heldJob(kJob), nullptr);
    a = order(kJob, lpd.port(), 2);
    a.queueText = u"raw";
    EXPECT_EQ(commence(clientPort(), a, 65), client::SJR_JOB_OK);
    ASSERT_TRUE(server.waitForCommand(5, 2));
    EXPECT_EQ(requestsFor(5)[1].number("outcome"), 4);
    const auto jobs = lpd.waitForJobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "%!PS job data");
    // Only the whole job printed.
    EXPECT_EQ(lpd.waitForJobs(2, 3s).size(), 1u);
}

// Whatever the protocol, a held file that is no longer the data taken in
// never becomes a job at the printer: the server hears an error (outcome
// 6) and the event log names the file. The damage sits in the last of
// several checksum segments; a sound job prints after each protocol's
// damaged ones, so the printer did take jobs.
TEST_F(ListenerService, ADamagedHeldFileIsNeverPrintedByAnyProtocol) {
    namespace fs = std::filesystem;
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const std::vector<Damage> damages = {
        {"a flipped byte",
         [](const fs::path& f) {
             std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
             io.seekg(-2, std::ios::end);
             const char c = static_cast<char>(io.get() ^ 0x20);
             io.seekp(-2, std::ios::end);
             io.put(c);
         }},
        {"a truncated file", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }},
        {"a replaced file",
         [](const fs::path& f) {
             const fs::path other = f.string() + ".new";
             std::ofstream(other, std::ios::binary) << std::string(fs::file_size(f), 'r');
             fs::rename(other, f);
         }},
        {"a missing file", [](const fs::path& f) { fs::remove(f); }},
    };
    // PostScript by its first bytes, as an IPP printer types a document.
    std::string data = "%!PS-Adobe-3.0\n%%Pages: 1\n";
    data.resize(17 << 20);
    for (size_t i = 26; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);

    peers::RawSink sink;
    ASSERT_TRUE(sink.start(true));
    peers::LpdServer lpd;
    const bool lpdRuns = lpd.start();
    peers::IppPrinter ipp;
    const bool ippRuns = ipp.start();
    struct Protocol {
        const char* name;
        bool runs;
        std::function<Args(const std::string&)> order;
        std::function<std::vector<std::string>(size_t, std::chrono::milliseconds)> printed;
    };
    const std::vector<Protocol> protocols = {
        {"raw", true, [&](const std::string& uuid) { return order(uuid, sink.port(), 1); },
         [&](size_t n, std::chrono::milliseconds wait) {
             sink.waitForBytes(n * data.size(), wait);
             const std::string got = sink.received();
             return got.empty() ? std::vector<std::string>{} : std::vector<std::string>{got};
         }},
        {"LPR", lpdRuns,
         [&](const std::string& uuid) {
             Args a = order(uuid, lpd.port(), 2);
             a.queueText = u"raw";
             return a;
         },
         [&](size_t n, std::chrono::milliseconds wait) {
             std::vector<std::string> out;
             for (const auto& job : lpd.waitForJobs(n, wait)) out.push_back(job.data);
             return out;
         }},
        {"IPP", ippRuns,
         [&](const std::string& uuid) {
             Args a = order(uuid, ipp.port(), 3);
             a.queueText = platform::text::toUtf16(ipp.uri(), platform::text::substitute);
             return a;
         },
         [&](size_t n, std::chrono::milliseconds wait) { return ipp.waitForDocuments(n, wait); }},
    };
    int serial = 0;
    size_t reports = 0;
    auto release = [&](const Protocol& p, const Damage* damage) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "44444444-4444-4444-8444-%012d", ++serial);
        const client::JobPtr job = heldJob(uuid);
        if (!job) return int64_t(-1);
        const fs::path file = nativeSpoolFile(job);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            job->takeDataFacts();
        }
        if (damage) damage->apply(file);
        EXPECT_EQ(commence(clientPort(), p.order(uuid), 65), client::SJR_JOB_OK);
        if (!server.waitForCommand(5, ++reports) || !client::waitForPrintWorkers(60s)) return int64_t(-1);
        const auto report = requestsFor(5).back();
        EXPECT_EQ(report.text("jobText"), uuid);
        if (damage) {
            EXPECT_TRUE(quorvel::testing::eventually([&] {
                return eventLog().find(file.filename().string() + " is damaged") != std::string::npos;
            }));
        }
        return report.number("outcome");
    };
    for (const Protocol& p : protocols) {
        SCOPED_TRACE(p.name);
        if (!p.runs) {
            ADD_FAILURE() << p.name << "'s printer does not start here";
            continue;
        }
        for (const Damage& d : damages) {
            SCOPED_TRACE(d.name);
            EXPECT_EQ(release(p, &d), 6);
        }
        EXPECT_TRUE(p.printed(1, 2s).empty());
        EXPECT_EQ(release(p, nullptr), 4);
        const auto printed = p.printed(1, 60s);
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_TRUE(printed[0] == data) << printed[0].size();
    }
}

// A job held before this program (its record holds the SHA-256 of its data)
// prints as then; changed since, it does not (outcome 6).
TEST_F(ListenerService, AJobHeldWithAnEarlierProgramsSha256StillPrints) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed);
        const std::string uuid =
            changed ? "33333333-3333-4333-8333-333333333336" : "33333333-3333-4333-8333-333333333335";
        const client::JobPtr job = heldJob(uuid);
        ASSERT_NE(job, nullptr);
        const std::string data = "%!PS job data";
        std::vector<uint8_t> sha(32);
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), sha.data(), &length, EVP_sha256(), nullptr), 1);
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            ASSERT_EQ(job->spoolFileSize, data.size());
            job->dataDigest = sha;
        }
        if (changed) {
            std::ofstream(nativeSpoolFile(job), std::ios::binary | std::ios::trunc) << "%!PS job dat4";
        }
        peers::RawSink sink;
        ASSERT_TRUE(sink.start());
        const size_t before = requestsFor(5).size();
        EXPECT_EQ(commence(clientPort(), order(uuid, sink.port(), 1), 65), client::SJR_JOB_OK);
        ASSERT_TRUE(server.waitForCommand(5, before + 1));
        ASSERT_TRUE(client::waitForPrintWorkers(60s));
        EXPECT_EQ(requestsFor(5).back().number("outcome"), changed ? 6 : 4);
        if (!changed) {
            EXPECT_TRUE(sink.waitForBytes(data.size(), 30s));
        }
        EXPECT_EQ(sink.received(), changed ? "" : data);
    }
}
