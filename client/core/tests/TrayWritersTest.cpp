// The service's tray writers and the port monitors' notices, read by the
// tray program's own reader and server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/core/TrayPipeServer.h"
#include "foundation/src/logging/EventLog.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/MonitorPipes.h"
#include "service/core/pipe/TrayNotify.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;

// Each message is built by the service's encoder and decoded by the tray's parser, so a layout
// change on one side alone fails here.
TEST(TrayWriters, ServiceMessagesReadBack) {
    const auto m0 = client::encodeTrayMessage(0, u"server-uuid");
    EXPECT_EQ(parseTrayMessage(m0.data(), m0.size()).serverUuid, u"server-uuid");
    const auto m1 = client::encodeTrayMessage(1, u"");
    // With an empty text, message 1 is its type byte and nothing more.
    EXPECT_EQ(m1, (std::vector<uint8_t>{1}));

    const auto m6 = client::encodeTrayFollowPrintRequest(u"queue", "job-1", u"doc");
    const TrayMessage r6 = parseTrayMessage(m6.data(), m6.size());
    EXPECT_EQ(r6.redundancy.queue, u"queue");
    EXPECT_EQ(r6.redundancy.jobReference, "job-1");
    EXPECT_EQ(r6.redundancy.documentName, u"doc");

    for (bool sent : {true, false}) {
        const auto m = client::encodeTrayJobBalloon(u"doc", u"printer", sent);
        const TrayMessage r = parseTrayMessage(m.data(), m.size());
        // The sent flag selects the message type, 7 for sent and 8 for not sent.
        EXPECT_EQ(r.type, sent ? 7 : 8);
        EXPECT_EQ(r.job.jobName, u"doc");
        EXPECT_EQ(r.job.queueName, u"printer");
    }

    client::CredundancyListEntry e;
    e.printerName = u"P";
    e.printerLocation = u"L";
    e.printerModel = u"M";
    e.printerIp = u"10.0.0.9";
    e.printerLPRPort = u"lp";
    e.printerComment = u"C";
    e.printerId = "pid";
    e.queueId = "qid";
    e.narrowText12 = "fpq";
    e.printerNetPort = 9100;
    e.NetworkPrintProtocol = 1;
    e.SecureMethod = 2;
    e.Uri = u"ipps://x";
    const auto m9 = client::encodeTrayFollowPrintEntry(e);
    const TrayMessage r9 = parseTrayMessage(m9.data(), m9.size());
    // The entry's narrowText12 is what arrives as followPrintQueueId, and it must also survive
    // inside the decoded entry for the next comparison to hold.
    EXPECT_EQ(r9.followPrint.followPrintQueueId, "fpq");
    EXPECT_EQ(r9.followPrint.entry, e);
    FollowPrintEntryPayload p{"fpq", e};
    // The tray's own encoder must produce the same bytes as the service's.
    EXPECT_EQ(encodeFollowPrintEntry(p), m9);
}

TEST(TrayWriters, MonitorsReadTheAddressReply) {
    const auto reply = encodeClientPipeReply(TRAY_REMOTE_CLIENT_ADDRESS_REPLY, u"10.1.2.3");
    uint32_t value = 0;
    std::u16string address;
    ASSERT_TRUE(quorvel::monitors::parseTrayAddressReply(reply.data(), reply.size(), value, address));
    EXPECT_EQ(value, 18u);
    EXPECT_EQ(address, u"10.1.2.3");
    // Monitors, service and tray each build the pipe name with their own function; if one
    // differed, its messages would not reach the tray's pipe.
    EXPECT_EQ(quorvel::monitors::trayPipeName(5), getClientPipeName(5));
    EXPECT_EQ(client::trayPipeName(5), getClientPipeName(5));
}

TEST(TrayWriters, OverThePipe) {
    quorvel::logging::setEventLogSourceName(u"QuorvelClientTest");
    quorvel::testing::TempRoot root;
    const uint32_t session = 91;
    // Handlers run off the test thread, so calls is guarded while the server is running.
    std::mutex m;
    std::vector<std::string> calls;
    TrayPipeHandlers h;
    h.notice = [&](uint8_t t) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back("notice" + std::to_string(t));
    };
    h.jobNotification = [&](const JobNotificationPayload& p) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(p.sent ? "sent" : "notsent");
    };
    h.remoteClientAddress = [] { return std::string("192.0.2.7"); };
    TrayPipeServer server(getClientPipeName(session), h);
    // Runs each body inline instead of on a new thread, so the handlers finish one after another
    // and the order of calls is predictable. Returning true reports the start as successful.
    server.setThreadStarter([](std::function<void()> body) {
        body();
        return true;
    });
    std::atomic<bool> running{true};
    std::thread t([&] { server.run(running, nullptr); });

    // The server thread may not have its pipe open yet, so attempts repeat every 5 ms, 2000 times
    // at most, which is about 10 seconds of waiting. The first success ends the loop, so a
    // delivered message is not sent twice.
    auto retry = [](const std::function<bool()>& f) {
        for (int i = 0; i < 2000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    uint32_t value = 0;
    std::u16string address;
    EXPECT_TRUE(retry([&] { return quorvel::monitors::requestTray(session, 11, value, address); }));
    EXPECT_EQ(address, u"192.0.2.7");
    EXPECT_TRUE(retry([&] { return quorvel::monitors::sendTrayCommand(session, 3); }));
    EXPECT_TRUE(retry([&] { return client::sendTrayJobSent(session, u"root", u"doc", u"printer"); }));
    // A send can return before its handler has run, so this waits for both entries. The address
    // request adds nothing to calls.
    EXPECT_TRUE(retry([&] {
        std::lock_guard<std::mutex> l(m);
        return calls.size() == 2;
    }));
    // The flag is cleared before cancel so that a server woken by it finds running false. After
    // the join no other thread touches calls, so the final check needs no lock.
    running = false;
    server.cancel();
    t.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"notice3", "sent"}));
}
