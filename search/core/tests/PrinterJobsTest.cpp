// Install and uninstall requests arriving at a pipe server standing in for
// the service, the progress texts and the outcome.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "foundation/src/pipe/ServicePipe.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/security/Identity.h"
#include "search/core/PrinterJobs.h"
#include "search/core/tests/SearchTestSupport.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"

using namespace quorvel::search;
using namespace quorvel::search::test;
namespace ipc = platform::ipc;

namespace {

// Builds a text field as the pipe carries it: a four-byte length, low byte first, then UTF-16 with
// the low byte first. The length counts bytes and includes the two-byte terminator, so "srv-1" has
// length 5 * 2 + 2 = 12 and takes 16 bytes in all.
std::vector<uint8_t> wideField(const std::u16string& s) {
    std::vector<uint8_t> out;
    const uint32_t n = static_cast<uint32_t>(s.size() * 2 + 2);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Serves one request on the service pipe and answers with `result`, after
// `beforeReply` has returned.
class FakeService {
public:
    // The pipe is created here and not on the thread, so it exists once the constructor returns
    // and a job started right after can find it.
    explicit FakeService(uint8_t result, std::function<void()> beforeReply = {}) {
        ipc::PipeOptions options;
        EXPECT_EQ(ipc::ServerPipe::create(kServicePipeName, options, pipe_), platform::win::ERROR_SUCCESS);
        thread_ = std::thread([this, result, beforeReply = std::move(beforeReply)] {
            // The limit lets the thread end when no client comes, so the join in the destructor
            // can't hang forever.
            if (pipe_.connect(std::chrono::seconds(60)) != platform::win::ERROR_SUCCESS) return;
            std::vector<uint8_t> buffer(4096);
            size_t got = 0;
            if (pipe_.read(buffer.data(), buffer.size(), got) == platform::win::ERROR_SUCCESS) {
                // Cut to the bytes received, so that a test can compare the whole request and
                // notice extra bytes at its end.
                buffer.resize(got);
                request = buffer;
            }
            if (beforeReply) beforeReply();
            // A reply is the result byte followed by one text field.
            std::vector<uint8_t> reply{result};
            const auto text = wideField(u"Office");
            reply.insert(reply.end(), text.begin(), text.end());
            (void)pipe_.write(reply.data(), reply.size());
            pipe_.disconnect();
        });
    }
    ~FakeService() {
        if (thread_.joinable()) thread_.join();
    }
    // Call this before reading `request`, which the thread writes without a lock. The destructor
    // then finds nothing left to join.
    void join() { thread_.join(); }
    std::vector<uint8_t> request;

private:
    ipc::ServerPipe pipe_;
    std::thread thread_;
};

// The texts are locked because the fake service's thread polls them while the job is still
// writing. Boxes and the close count have no lock and are read after the job has returned.
class RecordingProgress : public JobProgress {
public:
    void setText(const std::u16string& t) override {
        std::lock_guard<std::mutex> l(m);
        texts.push_back(t);
    }
    void setVisible(bool visible, bool front) override {
        std::lock_guard<std::mutex> l(m);
        shows.emplace_back(visible, front);
    }
    void errorBox(const std::u16string& t) override { boxes.push_back(t); }
    void close() override { ++closed; }
    std::mutex m;
    std::vector<std::u16string> texts, boxes;
    std::vector<std::pair<bool, bool>> shows;
    int closed = 0;
};

const JobTiming kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};

class JobTest : public ::testing::Test {
protected:
    // No print server listens in these tests, as jobs travel over the service pipe. The server's
    // name matters because it is part of the install request.
    void SetUp() override {
        addServer(u"srv-1", u"S", 1);
        setMachine(u"DefaultServer", u"srv-1");
    }
    quorvel::testing::TempRoot root;
    RecordingProgress progress;
    std::atomic<bool> minimized{false};
};

}  // namespace

TEST_F(JobTest, InstallRequestAndSuccess) {
    // The answer comes while the progress shows; one at once would leave no
    // time for a wait text.
    FakeService service(1, [this] {
        quorvel::testing::eventually([this] {
            std::lock_guard<std::mutex> l(progress.m);
            return !progress.texts.empty();
        });
    });
    const uint32_t result = runPrinterJob({0, u"queue-1", u"Office"}, progress, minimized, kFast);
    service.join();
    EXPECT_EQ(result, 1u);
    // The command takes four bytes, low byte first, followed by two bytes of 1. After these 6
    // bytes come the queue with 20 and the server with 16, so 42 in total.
    std::vector<uint8_t> expected{0, 0, 0, 0, 1, 1};
    for (auto part : {wideField(u"queue-1"), wideField(u"srv-1")})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(service.request, expected);
    ASSERT_FALSE(progress.texts.empty());
    // The wait text has a second line for the dots, and the first one shown already holds one dot.
    EXPECT_EQ(progress.texts.front(), u"Installing - please wait\n.");
    EXPECT_EQ(progress.texts.back(), u"Installation of printer Office successful");
    EXPECT_TRUE(progress.boxes.empty());
    EXPECT_EQ(progress.closed, 1);
}

// An uninstall sends the user and domain where an install sends the server name, and ends with one
// extra zero byte.
TEST_F(JobTest, DeleteRequestCarriesTheUser) {
    FakeService service(9);
    const uint32_t result = runPrinterJob({2, u"queue-1", u"Office"}, progress, minimized, kFast);
    service.join();
    EXPECT_EQ(result, 9u);
    std::u16string user, domain;
    (void)platform::security::getLoggedOnUser(user, domain);  // empty without an account, as sent
    std::vector<uint8_t> expected{2, 0, 0, 0, 1, 1};
    for (auto part : {wideField(u"queue-1"), wideField(user), wideField(domain)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.push_back(0);
    EXPECT_EQ(service.request, expected);
    ASSERT_EQ(progress.boxes.size(), 1u);
    // The job returns the service's 9 unchanged, but the box shows 149. For an install the same 9
    // would mean the printer is already installed, which makes no sense for an uninstall.
    EXPECT_EQ(progress.boxes[0],
              u"Uninstall of printer Office failed!\nUnknown reply received from client service\n(Error code: 11149)");
}

// No fake service is created, so the pipe can't be opened. The result is 0, which maps to reason
// 140 and so to code 11140.
TEST_F(JobTest, NoServiceGivesPipeError) {
    minimized = true;
    const uint32_t result = runPrinterJob({0, u"queue-1", u"Office"}, progress, minimized, kFast);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(progress.boxes.size(), 1u);
    EXPECT_EQ(progress.boxes[0],
              u"Installation of printer Office failed!\nPipe error - service not started?\n(Error code: 11140)");
    for (const auto& s : progress.shows) EXPECT_FALSE(s.first);  // hidden while minimised
}
