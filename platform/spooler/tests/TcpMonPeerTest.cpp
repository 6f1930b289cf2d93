// The Standard TCP/IP monitor against real peers on loopback: socat as a raw
// sink and LPRng's lpd.
#include <thread>

#include "testing/Eventually.h"
#include "testing/peers/Peers.h"
#include "platform/spooler/tests/SpoolerTestSupport.h"

namespace spoolertest {
namespace {

using quorvel::testing::printBytes;
using quorvel::testing::waitForJobEnd;
namespace peers = quorvel::testing::peers;

// Fills n bytes from a 32-bit xorshift generator with a fixed seed, so the same n gives the same
// bytes on each run and a failure can be repeated. The seed must not be zero: shifts and xors of
// zero stay zero, and the data would be n equal bytes.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

using TcpMonPeerTest = SpoolerTest;

TEST_F(TcpMonPeerTest, RawPortDeliversTheJobByteForByte) {
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    ASSERT_EQ(quorvel::testing::addTcpPort(u"RAW1", "127.0.0.1", sink.port()), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Raw", u"RAW1"), sp::ERROR_SUCCESS);
    // 3u << 20 is 3 MiB (3145728 bytes) of binary data, so a byte that is translated, dropped or
    // added on the way shows in the comparison.
    const std::string data = randomBytes(3u << 20);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"Raw", data, u"raw job", &id), sp::ERROR_SUCCESS);
    EXPECT_EQ(waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    // The sink has to end before received() is compared; the job's end is only the spooler's view
    // of the transfer.
    ASSERT_TRUE(sink.waitForExit(30s));
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of binary
    // data.
    EXPECT_TRUE(sink.received() == data) << "received " << sink.received().size() << " bytes";
}

TEST_F(TcpMonPeerTest, UnreachablePrinterKeepsTheJobUntilItAnswers) {
    const uint16_t port = peers::freeLoopbackPort();
    ASSERT_EQ(quorvel::testing::addTcpPort(u"LATE", "127.0.0.1", port), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Late", u"LATE"), sp::ERROR_SUCCESS);
    uint32_t id = 0;
    ASSERT_EQ(printBytes(u"Late", "waited for", u"late", &id), sp::ERROR_SUCCESS);
    // Waiting for the error bit proves that an attempt failed before the listener exists; without
    // it the first attempt could succeed and no retry would be tested.
    ASSERT_TRUE(quorvel::testing::waitForJob(u"Late", id, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_ERROR) != 0;
    }));
    // The device comes up on that port: the retry delivers the job.
    peers::PeerProcess socat;
    const auto dir = peers::makeTempDir("quorvel-late");
    ASSERT_TRUE(socat.start({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                             "CREATE:" + (dir / "out.bin").string()},
                            dir / "socat.log"));
    EXPECT_EQ(waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    // Without the fork option socat serves one connection and exits, so its end means that out.bin
    // is complete.
    quorvel::testing::eventually([&] { return !socat.running(); });
    EXPECT_EQ(readFile(dir / "out.bin"), "waited for");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(TcpMonPeerTest, LprPortDeliversDataAndControlFileToLpd) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << lpd.reason();
    ASSERT_EQ(quorvel::testing::addTcpPort(u"LPR1", "127.0.0.1", lpd.port(), u"raw"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Lpr", u"LPR1"), sp::ERROR_SUCCESS);
    const std::string data = randomBytes(200000);
    uint32_t id = 0;
    {
        sp::CallerScope user({4242, 0, 0, 0});
        // A name with line breaks must not add lines to the control file.
        ASSERT_EQ(printBytes(u"Lpr", data, u"Quarterly\nProot\nreport", &id), sp::ERROR_SUCCESS);
    }
    EXPECT_EQ(waitForJobEnd(id, 60s), sp::JOB_OUTCOME_PRINTED);
    const auto jobs = lpd.waitForJobs(1, 30s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].data == data) << "received " << jobs[0].data.size() << " bytes";
    const auto& fields = jobs[0].controlFields;
    // Checked with ASSERT because at() below needs the keys to be there.
    ASSERT_TRUE(fields.count('P') && fields.count('J') && fields.count('H'));
    EXPECT_EQ(fields.at('P'), "4242");
    // The line breaks are dropped and the rest is kept. Left in, "Proot" would stand on a line of
    // its own and read as a second P field, naming root as the user.
    EXPECT_EQ(fields.at('J'), "QuarterlyProotreport");
}

// A queue name with a line break would end the receive-job command early:
// the job is refused, never sent to the queue named by what is left.
TEST_F(TcpMonPeerTest, AnLprQueueNameWithALineBreakIsRefusedNotChanged) {
    peers::LpdServer lpd;
    if (!lpd.start()) GTEST_SKIP() << lpd.reason();
    // With its line break dropped "ra\nw" would become "raw", the queue the test above prints to.
    ASSERT_EQ(quorvel::testing::addTcpPort(u"LPR2", "127.0.0.1", lpd.port(), u"ra\nw"), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Lpr2", u"LPR2"), sp::ERROR_SUCCESS);
    uint32_t id = 0;
    // The spooler still accepts the job; the refusal shows later, as the job's error status.
    ASSERT_EQ(printBytes(u"Lpr2", "not for raw", u"doc", &id), sp::ERROR_SUCCESS);
    EXPECT_TRUE(quorvel::testing::waitForJob(u"Lpr2", id, 30s, [](const sp::JobInfo& j) {
        return (j.Status & sp::JOB_STATUS_ERROR) != 0;
    }));
    // Asked after the error was seen, so an attempt has already been made when lpd is found to
    // hold no job.
    EXPECT_TRUE(lpd.waitForJobs(1, 2s).empty());
}

}  // namespace
}  // namespace spoolertest
