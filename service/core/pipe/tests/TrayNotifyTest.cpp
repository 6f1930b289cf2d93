// The messages the service writes to a session's tray pipe, received by a
// test pipe server in the tray program's place.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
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
    explicit FakeTray(uint32_t session) {
        ipc::PipeOptions options;
        options.firstInstance = true;
        EXPECT_EQ(ipc::ServerPipe::create(trayPipeName(session), options, pipe_), win::ERROR_SUCCESS);
    }

    // Runs `send` on another thread and returns the one message it wrote.
    template <class F>
    std::vector<uint8_t> receive(F send, bool& sent) {
        std::thread sender([&] { sent = send(); });
        std::vector<uint8_t> message(1000);
        size_t got = 0;
        EXPECT_EQ(pipe_.connect(60s), win::ERROR_SUCCESS);
        EXPECT_EQ(pipe_.read(message.data(), message.size(), got), win::ERROR_SUCCESS);
        message.resize(got);
        pipe_.disconnect();
        sender.join();
        return message;
    }

private:
    ipc::ServerPipe pipe_;
};

}  // namespace

TEST(TrayNotify, PipeNameEndsInTheSessionNumber) {
    EXPECT_EQ(trayPipeName(3), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF3");
    EXPECT_EQ(trayPipeName(0), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF0");
    EXPECT_EQ(trayPipeName(4294967295u), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF4294967295");
}

TEST(TrayNotify, MessageBytes) {
    EXPECT_EQ(encodeTrayMessage(TRAY_UNABLE_TO_CONTACT_SERVER, u""), (std::vector<uint8_t>{1}));
    EXPECT_EQ(encodeTrayMessage(TRAY_NO_SERVER_REPLY, u""), (std::vector<uint8_t>{2}));
    const std::u16string uuid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::vector<uint8_t> zero = encodeTrayMessage(TRAY_CLIENT_MESSAGE_REQUEST, uuid);
    ASSERT_EQ(zero.size(), 79u);
    EXPECT_EQ(zero, B().u8(0).w(uuid).v);
    EXPECT_EQ(zero[1], 74);

    EXPECT_EQ(encodeTrayFollowPrintRequest(u"Q", "job", u"doc"), B().u8(6).w(u"Q").n("job").w(u"doc").v);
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
    EXPECT_EQ(encodeTrayFollowPrintEntry(e), B().u8(9).w(u"P").w(u"L").w(u"M").w(u"10.0.0.5").w(u"lp").w(u"C")
                                                 .n("id").n("qid").n("FPQ").u16(515).u32(2).u32(1).w(u"ipp://x").v);
}

TEST(TrayNotify, MessagesLongerThanTheTrayReadsAreNotBuilt) {
    // 496 characters fit in 1000 bytes (1 + 4 + 992 + 2); 497 do not.
    EXPECT_EQ(encodeTrayMessage(0, std::u16string(496, u'x')).size(), 999u);
    EXPECT_TRUE(encodeTrayMessage(0, std::u16string(497, u'x')).empty());
    EXPECT_TRUE(encodeTrayJobBalloon(std::u16string(600, u'd'), u"P", true).empty());
    quorvel::testing::TempRoot root;
    FakeTray tray(1);
    EXPECT_FALSE(sendTrayMessage(1, 0, std::u16string(497, u'x')));
}

TEST(TrayNotify, SentMessagesArriveWhole) {
    quorvel::testing::TempRoot root;
    FakeTray tray(2);
    bool sent = false;
    EXPECT_EQ(tray.receive([] { return sendTrayMessage(2, TRAY_NO_SERVER_REPLY); }, sent), (std::vector<uint8_t>{2}));
    EXPECT_TRUE(sent);
    EXPECT_EQ(tray.receive([] { return sendTrayMessage(2, TRAY_CLIENT_MESSAGE_REQUEST, u"S-1"); }, sent),
              B().u8(0).w(u"S-1").v);
    EXPECT_EQ(tray.receive([] { return sendTrayFollowPrintRequest(2, u"Q", u"doc", "job"); }, sent),
              B().u8(6).w(u"Q").n("job").w(u"doc").v);
    EXPECT_EQ(tray.receive([] { return sendTrayJobSent(2, u"doc", u"Laser"); }, sent),
              B().u8(7).w(u"doc").w(u"Laser").v);
    EXPECT_EQ(tray.receive([] { return sendTrayJobNotSent(2, u"doc", u"Laser"); }, sent),
              B().u8(8).w(u"doc").w(u"Laser").v);
    EXPECT_TRUE(sent);
}

TEST(TrayNotify, FollowPrintEntryGoesToTheEntrysSession) {
    quorvel::testing::TempRoot root;
    FakeTray tray(5);
    CredundancyListEntry entry;
    entry.sessionId = 5;
    entry.queueId = "q";
    bool sent = false;
    const std::vector<uint8_t> got = tray.receive([&] { return sendTrayFollowPrintEntry(entry); }, sent);
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, encodeTrayFollowPrintEntry(entry));
}

TEST(TrayNotify, NoTrayProgramFailsAtOnce) {
    quorvel::testing::TempRoot root;
    EXPECT_FALSE(sendTrayMessage(9, TRAY_UNABLE_TO_CONTACT_SERVER));
    EXPECT_FALSE(sendTrayJobSent(9, u"doc", u"P"));
}

TEST(TrayNotify, OnlyAServerOfTheSessionGetsTheMessages) {
    platform::security::Identity root;
    root.uid = 0;
    EXPECT_TRUE(trayPipeServedBySession(root, 0x7FFF0001));
    EXPECT_TRUE(trayPipeServedBySession(platform::security::processIdentity(), 0x7FFF0001));
    // Another account's process that is not in the session.
    platform::security::Identity stranger;
    stranger.uid = 4242;
    stranger.gid = 4242;
    stranger.pid = 0;
    EXPECT_FALSE(trayPipeServedBySession(stranger, 0x7FFF0001));
}
