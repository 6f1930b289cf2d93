// The messages the service writes to a session's tray pipe, received by a
// test pipe server in the tray program's place.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "platform/text/Text.h"
#include "service/core/pipe/TrayNotify.h"
#include "testing/TempRoot.h"
#include "testing/WireBytes.h"

using namespace client;
namespace ipc = platform::ipc;
namespace win = platform::win;
using namespace std::chrono_literals;

namespace {

using B = client::testing::WireBytes;

// Plays the tray program of one session: takes one message per connection.
class FakeTray {
public:
    // The pipe exists once the constructor returns, so a sender started afterwards finds a server
    // to connect to. EXPECT is used because gtest's ASSERT macros return from the function, which
    // a constructor does not allow.
    explicit FakeTray(uint32_t session) {
        ipc::PipeOptions options;
        options.firstInstance = true;
        EXPECT_EQ(ipc::ServerPipe::create(trayPipeName(session), options, pipe_), win::ERROR_SUCCESS);
    }

    // Runs `send` on another thread and returns the one message it wrote.
    template <class F>
    std::vector<uint8_t> receive(F send, bool& sent) {
        // The sender needs a thread of its own because this one is about to wait in connect(). It
        // writes `sent` by reference, so callers may read `sent` only after receive() has
        // returned, when the join has ordered the two threads.
        std::thread sender([&] { sent = send(); });
        // The encoder's longest message, 999 bytes, fits in this buffer with one byte to spare.
        std::vector<uint8_t> message(1000);
        size_t got = 0;
        // The connect has to succeed for refused messages too: a sender that declines to deliver
        // must still open the pipe first, and only then leave without writing. The time limit
        // keeps a sender that never connects from hanging the test for good.
        EXPECT_EQ(pipe_.connect(60s), win::ERROR_SUCCESS);
        // A sender that writes nothing leaves nothing to read.
        if (pipe_.read(message.data(), message.size(), got) != win::ERROR_SUCCESS) got = 0;
        message.resize(got);
        // Ends this one connection while the pipe itself stays, so a test can call receive()
        // several times on the same FakeTray.
        pipe_.disconnect();
        sender.join();
        return message;
    }

private:
    ipc::ServerPipe pipe_;
};

// logind's records for one test: `records` (name, text) in a folder of the
// test's root.
class LogindRecords {
public:
    // The folder is made even for an empty list, which gives a test in which no session has a
    // record.
    LogindRecords(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& records) {
        std::filesystem::create_directories(dir);
        // Each stream is a temporary that closes at the end of its statement, so the texts are
        // written out before the variable points the code at the folder.
        for (const auto& [name, text] : records) std::ofstream(dir / name) << text;
        ::setenv("QUORVEL_LOGIND_SESSIONS_DIR", dir.c_str(), 1);
    }
    // Tests declare this object after their TempRoot, so the variable is gone before the folder it
    // names is removed.
    ~LogindRecords() { ::unsetenv("QUORVEL_LOGIND_SESSIONS_DIR"); }
};

}  // namespace

TEST(TrayNotify, PipeNameEndsInTheSessionNumber) {
    EXPECT_EQ(trayPipeName(3), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF3");
    EXPECT_EQ(trayPipeName(0), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF0");
    // The largest 32-bit number has to come out as unsigned decimal, not as -1.
    EXPECT_EQ(trayPipeName(4294967295u), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF4294967295");
}

TEST(TrayNotify, MessageBytes) {
    // These two codes carry no text field: the whole message is the code's single byte.
    EXPECT_EQ(encodeTrayMessage(TRAY_UNABLE_TO_CONTACT_SERVER, u""), (std::vector<uint8_t>{1}));
    EXPECT_EQ(encodeTrayMessage(TRAY_NO_SERVER_REPLY, u""), (std::vector<uint8_t>{2}));
    const std::u16string uuid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::vector<uint8_t> zero = encodeTrayMessage(TRAY_CLIENT_MESSAGE_REQUEST, uuid);
    // One byte of code, four of length, 36 characters of two bytes each and a two-byte terminator:
    // 1 + 4 + 72 + 2 = 79.
    ASSERT_EQ(zero.size(), 79u);
    EXPECT_EQ(zero, B().u8(0).w(uuid).v);
    // The length counts bytes and includes the terminator: 72 + 2 = 74, with its low byte first.
    EXPECT_EQ(zero[1], 74);

    EXPECT_EQ(encodeTrayFollowPrintRequest(u"Q", "job", u"doc"), B().u8(6).w(u"Q").n("job").w(u"doc").v);
    // The flag picks the code, 7 for true and 8 for false. An empty document name still takes up
    // its field, so the printer's name stays second.
    EXPECT_EQ(encodeTrayJobBalloon(u"", u"Laser", true), B().u8(7).w(u"").w(u"Laser").v);
    EXPECT_EQ(encodeTrayJobBalloon(u"doc", u"Laser", false), B().u8(8).w(u"doc").w(u"Laser").v);

    CredundancyListEntry e;
    e.printerName = u"P";
    e.printerLocation = u"L";
    e.printerModel = u"M";
    e.printerId = "id";
    e.queueId = "qid";
    e.printerIp = u"10.0.0.5";
    e.printerLPRPort = u"lp";
    e.printerNetPort = 515;
    e.wideText9 = u"not sent";
    e.sessionId = 7;
    e.narrowText12 = "FPQ";
    e.printerComment = u"C";
    e.NetworkPrintProtocol = 2;
    e.SecureMethod = 1;
    e.Uri = u"ipp://x";
    // The wire order is not the order of the assignments above: the wide texts come first, then
    // the narrow ones, the numbers and last the URI. `wideText9` and `sessionId` are set but must
    // not appear in the bytes.
    EXPECT_EQ(encodeTrayFollowPrintEntry(e), B().u8(9).w(u"P").w(u"L").w(u"M").w(u"10.0.0.5").w(u"lp").w(u"C")
                                                 .n("id").n("qid").n("FPQ").u16(515).u32(2).u32(1).w(u"ipp://x").v);
}

TEST(TrayNotify, MessagesLongerThanTheTrayReadsAreNotBuilt) {
    // 496 characters fit in 1000 bytes (1 + 4 + 992 + 2); 497 do not.
    EXPECT_EQ(encodeTrayMessage(0, std::u16string(496, u'x')).size(), 999u);
    // 1 + 4 + 994 + 2 makes 1001 bytes. The encoder answers with an empty vector rather than a
    // shortened text.
    EXPECT_TRUE(encodeTrayMessage(0, std::u16string(497, u'x')).empty());
    EXPECT_TRUE(encodeTrayJobBalloon(std::u16string(600, u'd'), u"P", true).empty());
    quorvel::testing::TempRoot root;
    FakeTray tray(1);
    // A tray pipe for session 1 exists here, so the failure comes from the message's length and
    // not from a missing server.
    EXPECT_FALSE(sendTrayMessage(1, 0, std::u16string(497, u'x')));
}

TEST(TrayNotify, SentMessagesArriveWhole) {
    quorvel::testing::TempRoot root;
    // With no records, session 2 belongs to whoever serves its pipe, which is this test's process;
    // the jobs below name root as their user.
    LogindRecords none(root.path() / "logind", {});
    FakeTray tray(2);
    bool sent = false;
    EXPECT_EQ(tray.receive([] { return sendTrayMessage(2, TRAY_NO_SERVER_REPLY); }, sent), (std::vector<uint8_t>{2}));
    EXPECT_TRUE(sent);
    EXPECT_EQ(tray.receive([] { return sendTrayMessage(2, TRAY_CLIENT_MESSAGE_REQUEST, u"S-1"); }, sent),
              B().u8(0).w(u"S-1").v);
    EXPECT_EQ(tray.receive([] { return sendTrayFollowPrintRequest(2, u"root", u"Q", u"doc", "job"); }, sent),
              B().u8(6).w(u"Q").n("job").w(u"doc").v);
    EXPECT_EQ(tray.receive([] { return sendTrayJobSent(2, u"root", u"doc", u"Laser"); }, sent),
              B().u8(7).w(u"doc").w(u"Laser").v);
    EXPECT_EQ(tray.receive([] { return sendTrayJobNotSent(2, u"root", u"doc", u"Laser"); }, sent),
              B().u8(8).w(u"doc").w(u"Laser").v);
    EXPECT_TRUE(sent);
}

// A job's messages (its follow-print choice with the document's name, its
// balloons) reach the tray program of a session of the job's user only:
// logind's record says whose a session is; of a session it has no record of,
// the tray program's own user.
TEST(TrayNotify, AJobsMessagesGoOnlyToASessionOfTheJobsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "the tray programs here run as root";
    const passwd* other = ::getpwnam("daemon");
    // The rows for "daemon" expect a refusal, which holds only if that account exists and is not
    // root under another name.
    if (!other || other->pw_uid == 0) GTEST_SKIP() << "no account \"daemon\"";
    quorvel::testing::TempRoot root;
    LogindRecords records(root.path() / "logind", {{"7", "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\n"}});
    const struct {
        uint32_t session;
        std::u16string user;
        bool delivered;
    } cases[] = {
        {7, u"root", true},
        {7, u"daemon", false},  // root's session, by logind's record
        {9, u"root", true},     // no record: served by root
        {9, u"daemon", false},
        {7, u"0", true},        // a uid by its number
        {7, u"no such account", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.session) + " " + platform::text::toUtf8(c.user, platform::text::substitute));
        // A new tray for each row: the previous one is destroyed at the end of its round, which
        // frees the name for the next row with the same session.
        FakeTray tray(c.session);
        bool sent = false;
        const auto got = tray.receive(
            [&] { return sendTrayFollowPrintRequest(c.session, c.user, u"Q", u"Secret plans.pdf", "job"); }, sent);
        EXPECT_EQ(sent, c.delivered);
        EXPECT_EQ(got.empty(), !c.delivered);
        const auto balloon = tray.receive([&] { return sendTrayJobSent(c.session, c.user, u"doc", u"P"); }, sent);
        EXPECT_EQ(sent, c.delivered);
        EXPECT_EQ(balloon.empty(), !c.delivered);
        // The third kind of send obeys the same user rule; a delivered code 1 is again a single
        // byte.
        const auto notice = tray.receive([&] { return sendJobTrayMessage(c.session, c.user, 1); }, sent);
        EXPECT_EQ(notice, c.delivered ? std::vector<uint8_t>{1} : std::vector<uint8_t>{});
    }
}

TEST(TrayNotify, FollowPrintEntryGoesToTheEntrysSession) {
    quorvel::testing::TempRoot root;
    FakeTray tray(5);
    CredundancyListEntry entry;
    entry.sessionId = 5;
    // No session is passed to the send below, so the entry's own `sessionId` alone must lead it to
    // the pipe of session 5.
    entry.queueId = "q";
    bool sent = false;
    const std::vector<uint8_t> got = tray.receive([&] { return sendTrayFollowPrintEntry(entry); }, sent);
    EXPECT_TRUE(sent);
    // Comparing with the encoder is enough here, since MessageBytes checks the encoder's bytes one
    // by one.
    EXPECT_EQ(got, encodeTrayFollowPrintEntry(entry));
}

TEST(TrayNotify, NoTrayProgramFailsAtOnce) {
    quorvel::testing::TempRoot root;
    // No FakeTray exists in this test and the calls run on the test's own thread, so a send that
    // waited for a server to appear would hold up the test.
    EXPECT_FALSE(sendTrayMessage(9, TRAY_UNABLE_TO_CONTACT_SERVER));
    EXPECT_FALSE(sendTrayJobSent(9, u"root", u"doc", u"P"));
}

TEST(TrayNotify, OnlyAServerOfTheSessionGetsTheMessages) {
    platform::security::Identity root;
    root.uid = 0;
    // Root and the service's own account are accepted for a session number without any record or
    // pipe being set up for it.
    EXPECT_TRUE(trayPipeServedBySession(root, 0x7FFF0001));
    EXPECT_TRUE(trayPipeServedBySession(platform::security::processIdentity(), 0x7FFF0001));
    // Another account's process that is not in the session.
    platform::security::Identity stranger;
    stranger.uid = 4242;
    stranger.gid = 4242;
    stranger.pid = 0;
    EXPECT_FALSE(trayPipeServedBySession(stranger, 0x7FFF0001));
}
