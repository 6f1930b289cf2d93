// The whole print path with the real programs, each in its own process where
// one exists: spoolerd with the own port monitor and a product queue on its
// port, quorvelsrv in console mode, the fake print server (in this process)
// and a socat raw sink as the printer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::documentBytes;
using quorvel::testing::eventually;
using quorvel::testing::RecordedRequest;

const std::u16string kQueue = quorvel::testing::CaptureChain::kQueue;
const std::u16string kDocument = u"Quarterly report.pdf";
const std::string kJobUuid = "0c4b7f3e-5d2a-4e61-9b8c-7a1f2e3d4c5b";

// Without (false) and with (true) the monitor's pre-spool check: the print
// request goes out after the job has spooled, or before.
class Chain : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        chain = std::make_unique<quorvel::testing::CaptureChain>(options());
        chain->server.queuePrintAnswer({0, kJobUuid});
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        spoolFolder = chain->spoolFolder();
        startService();
    }

    void TearDown() override { chain.reset(); }

    static quorvel::testing::CaptureChain::Options options() {
        quorvel::testing::CaptureChain::Options o;
        o.preSpoolCheck = GetParam();
        return o;
    }

    void startService() {
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
        clientPort = chain->clientPort;
    }

    // SIGTERM as the service manager sends it; the exit code of the run.
    uint32_t stopService() { return chain->stopService(); }

    // Prints as an application of `owner` does (the caller when uid is
    // the caller's own).
    uint32_t print(const std::string& data, uint32_t pages, const sp::CallerIdentity& owner = {::geteuid(), 0, 0, 0}) {
        const uint32_t job = chain->print(data, pages, owner, kDocument);
        EXPECT_NE(job, 0u) << chain->spooler->log();
        return job;
    }

    std::vector<RecordedRequest> requestsFor(uint16_t command) const { return chain->requestsFor(command); }
    bool waitForCommand(uint16_t command, size_t count = 1) const { return chain->waitForCommand(command, count); }

    int16_t commence(uint16_t printerPort) { return chain->commenceRaw(kJobUuid, printerPort); }

    // The held job's spool files: the service renames the monitor's file
    // after the job's UUID.
    std::vector<fs::path> heldFiles() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(spoolFolder, ec))
            if (e.path().filename().string().rfind(kJobUuid, 0) == 0) out.push_back(e.path());
        return out;
    }

    static std::string names(const std::vector<fs::path>& files) {
        std::string out;
        for (const auto& f : files) out += f.filename().string() + " ";
        return out;
    }

    std::string serviceLog() const { return chain->serviceLog(); }

    quorvel::testing::TempRoot root;
    std::unique_ptr<quorvel::testing::CaptureChain> chain;
    uint16_t clientPort = 0;
    fs::path spoolFolder;
};

TEST_P(Chain, APrintedDocumentIsAnnouncedHeldAndSentToTheDeviceOnCommence) {
    const std::string data = documentBytes(300 * 1024 + 17);
    // An application of another user (an ordinary account of every Debian
    // system) prints in session 3.
    const passwd* owner = ::getpwnam("daemon");
    ASSERT_NE(owner, nullptr);
    const std::string ownerName = owner->pw_name;
    const uint32_t spoolerJob = print(data, 2, {owner->pw_uid, 3, 0x5678, 0x2});

    // Print request, then spool done, both at the fake server.
    ASSERT_TRUE(waitForCommand(2)) << serviceLog();
    const auto request = requestsFor(1);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].text("documentName"), platform::text::toUtf8(kDocument, platform::text::substitute));
    EXPECT_EQ(request[0].text("userName"), ownerName);
    EXPECT_EQ(request[0].text("notifyName"), ownerName);
    // Session and logon id of the job's owner.
    EXPECT_EQ(request[0].number("jobValue1"), 3);
    EXPECT_EQ(request[0].number("jobValue2"), 0x5678);
    EXPECT_EQ(request[0].number("jobValue3"), 0x2);
    EXPECT_EQ(request[0].text("queueName"), platform::text::toUtf8(kQueue, platform::text::substitute));
    EXPECT_EQ(request[0].text("queueModel"), "Generic / Text Only");
    const auto spoolDone = requestsFor(2);
    ASSERT_EQ(spoolDone.size(), 1u);
    EXPECT_EQ(spoolDone[0].text("jobReference"), kJobUuid);
    EXPECT_EQ(spoolDone[0].number("jobSize"), int64_t(data.size()));
    EXPECT_EQ(spoolDone[0].number("totalPages"), 2);
    EXPECT_GT(spoolDone[0].sequence, request[0].sequence);

    // The spooler is done with the job; the service holds its file.
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(spoolerJob, 60s).has_value()) << chain->spooler->log();
    ASSERT_TRUE(eventually([&] { return heldFiles().size() == 1; }));
    EXPECT_EQ(peers::readFile(heldFiles()[0]), data);

    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7);  // SJR_JOB_OK
    ASSERT_TRUE(waitForCommand(5)) << serviceLog();
    ASSERT_TRUE(sink.waitForExit(60s));
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " of " << data.size() << " bytes";

    const auto status = requestsFor(4);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].number("status"), 0);
    EXPECT_EQ(status[0].text("jobText"), kJobUuid);
    const auto result = requestsFor(5);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].text("jobText"), kJobUuid);
    EXPECT_EQ(result[0].number("outcome"), 4);
    EXPECT_EQ(result[0].number("pageCount"), 2);

    // A printed job stays held until the server deletes it: answered 2
    // (removed, but a whole copy had gone to the printer). The record of
    // its print result goes once the server's answer is in.
    EXPECT_TRUE(eventually([&] { return heldFiles().size() == 1; })) << names(heldFiles());
    ASSERT_FALSE(heldFiles().empty());
    EXPECT_EQ(heldFiles()[0].string().find(".print-result"), std::string::npos) << names(heldFiles());
    EXPECT_TRUE(eventually([&] { return quorvel::testing::owedResultMarks(spoolFolder).empty(); }))
        << names(quorvel::testing::owedResultMarks(spoolFolder));
    int8_t answer = -1;
    ASSERT_EQ(chain->server.deleteJob("127.0.0.1", clientPort, kJobUuid, {}, answer), 0);
    EXPECT_EQ(answer, 2);
    EXPECT_TRUE(eventually([&] { return heldFiles().empty(); })) << serviceLog();

    EXPECT_EQ(stopService(), 0u) << serviceLog();
}

TEST_P(Chain, ADeletedJobNeverReachesTheDeviceAndItsSpoolFileGoes) {
    const uint32_t spoolerJob = print(documentBytes(4096), 1);
    ASSERT_TRUE(waitForCommand(2)) << serviceLog();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(spoolerJob, 60s).has_value()) << chain->spooler->log();
    ASSERT_TRUE(eventually([&] { return heldFiles().size() == 1; }));

    int8_t answer = -1;
    ASSERT_EQ(chain->server.deleteJob("127.0.0.1", clientPort, kJobUuid, {}, answer), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(eventually([&] { return heldFiles().empty(); })) << serviceLog();

    // A later PRINT_COMMENCE finds no job: nothing is sent.
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 9);  // SJR_JOB_ERROR
    // Once the service has ended no worker can still be printing.
    EXPECT_EQ(stopService(), 0u) << serviceLog();
    EXPECT_EQ(sink.received(), "");
    EXPECT_TRUE(requestsFor(4).empty());
    EXPECT_TRUE(requestsFor(5).empty());
    EXPECT_TRUE(heldFiles().empty());
}

TEST_P(Chain, AHeldJobOutlivesARestartOfTheService) {
    const std::string data = documentBytes(64 * 1024);
    const uint32_t spoolerJob = print(data, 1);
    ASSERT_TRUE(waitForCommand(2)) << serviceLog();
    EXPECT_TRUE(quorvel::testing::waitForJobEnd(spoolerJob, 60s).has_value()) << chain->spooler->log();
    ASSERT_TRUE(eventually([&] { return heldFiles().size() == 1; }));

    // The job store keeps the job while the service is down.
    ASSERT_EQ(stopService(), 0u) << serviceLog();
    startService();
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(commence(sink.port()), 7) << serviceLog();
    ASSERT_TRUE(waitForCommand(5)) << serviceLog();
    ASSERT_TRUE(sink.waitForExit(60s));
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " of " << data.size() << " bytes";
    EXPECT_EQ(requestsFor(5)[0].number("outcome"), 4);
    EXPECT_EQ(requestsFor(1).size(), 1u);
}

// Several command lines print at once: every job reaches the server exactly
// once (one print request, one spool done with its size) and the service
// holds each one's own bytes.
TEST_P(Chain, JobsOfClientsPrintingAtOnceAreEachAnnouncedOnceAndHeldWhole) {
    constexpr int kClients = 6, kEach = 5;
    // Sizes differ from job to job, so a spool done names its job by size.
    auto sizeOf = [](int client, int i) { return size_t(2000 + 97 * (client * kEach + i)); };
    std::map<int64_t, std::string> documents;
    for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kEach; ++i) {
            const std::string data = documentBytes(sizeOf(c, i)).substr(0, sizeOf(c, i) - 1) + char('a' + c);
            documents[int64_t(data.size())] = data;
            quorvel::testing::writeFile(root.path() / ("doc-" + std::to_string(c) + "-" + std::to_string(i)), data);
        }
    std::vector<std::vector<uint32_t>> jobs(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                std::string out;
                const fs::path file = root.path() / ("doc-" + std::to_string(c) + "-" + std::to_string(i));
                if (chain->printFile(file, &out) == 0) jobs[size_t(c)].push_back(uint32_t(std::stoul("0" + out)));
                else ADD_FAILURE() << file << ": " << out;
            }
        });
    }
    for (auto& t : clients) t.join();
    const size_t total = size_t(kClients * kEach);
    ASSERT_TRUE(chain->waitForCommand(2, total, 120s)) << requestsFor(2).size() << " of " << total << "\n"
                                                         << serviceLog();
    // The spooler is done with every job: nothing can be announced later.
    for (const auto& list : jobs)
        for (uint32_t id : list)
            EXPECT_TRUE(quorvel::testing::waitForJobEnd(id, 60s).has_value()) << "job " << id;

    EXPECT_EQ(requestsFor(1).size(), total);
    std::set<std::string> references;
    std::map<int64_t, int> sizes;
    for (const auto& r : requestsFor(2)) {
        EXPECT_TRUE(references.insert(r.text("jobReference")).second) << "announced twice: " << r.toJson();
        ++sizes[r.number("jobSize")];
    }
    EXPECT_EQ(references.size(), total);
    for (const auto& [size, data] : documents) EXPECT_EQ(sizes[size], 1) << "the job of " << size << " bytes";
    // Each held file is its job's document.
    std::map<std::string, fs::path> held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spoolFolder, ec))
        held[e.path().filename().string().substr(0, 36)] = e.path();
    for (const auto& r : requestsFor(2)) {
        ASSERT_TRUE(held.count(r.text("jobReference"))) << r.toJson();
        const std::string bytes = peers::readFile(held[r.text("jobReference")]);
        ASSERT_TRUE(documents.count(int64_t(bytes.size()))) << held[r.text("jobReference")];
        EXPECT_TRUE(bytes == documents[int64_t(bytes.size())]) << held[r.text("jobReference")];
    }
    EXPECT_EQ(requestsFor(1).size(), total);
    EXPECT_EQ(requestsFor(2).size(), total);
}

INSTANTIATE_TEST_SUITE_P(Capture, Chain, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "PreSpoolCheck" : "SpoolDone");
});

}  // namespace
