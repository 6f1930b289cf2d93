/*
 * Checks the commands that a print server sends to a workstation, then the fake server's own
 * records and shutdown, and last the hand-over of a job file. In most tests a Workstation accepts
 * loopback connections on its own thread and its handler parses them, while the test thread sends
 * through FakePrintServer or a plain request object. The handler stores what it read in the test's
 * local variables. The test calls join() before it compares them, and that join is what makes
 * reading them without a lock correct.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using namespace transtest;
using quorvel::testing::FakePrintServer;
using trans::CQVLCommClass;
using trans::CQVLListener;
using trans::CQVLMessage;
using trans::MessagePtr;
using Commence = CQVLCommClass::PrintCommenceExArguments;

// The workstation's side: a listener that hands `count` connections, one
// after the other, to `serve` with their command number.
class Workstation {
public:
    // Port 0 lets the system pick a free port, so the number is known only after listenNow(). A
    // constructor cannot use ASSERT, which returns a value-less return statement, so a failed
    // listen is only recorded.
    Workstation() {
        EXPECT_TRUE(listener_.listenNow());
        port = listener_.boundPort();
    }
    // Connections are handled strictly one after the other on a single thread. The count must
    // match the connections the test makes: with too high a count, join() keeps waiting for one
    // that does not come. The handler is copied into the thread, but what it captures by reference
    // must live until join() returns. Call this once per object, since assigning to a std::thread
    // that is still joinable ends the program.
    void serve(int count, std::function<void(CQVLCommClass&, int command)> handler) {
        thread_ = std::thread([this, count, handler] {
            for (int i = 0; i < count; ++i) {
                auto c = listener_.getRawConnection(false, "", nullptr);
                // No connection means the listener has stopped, and the thread ends early.
                if (!c) return;
                handler(*c, c->getRequestCommand());
            }
        });
    }
    void join() {
        // The check allows a second call, which happens whenever a test has joined before the
        // destructor does.
        if (thread_.joinable()) thread_.join();
    }
    ~Workstation() {
        // Stopping comes first because the thread may be waiting for a connection; joining first
        // could wait for ever.
        listener_.stop();
        join();
    }
    uint16_t port = 0;

private:
    CQVLListener listener_{"127.0.0.1", 0, ""};
    std::thread thread_;
};

// The protocol decides which command the fake server sends: 3 leads to command 65 and 2 to command
// 3. The queue name ends in a non-ASCII letter so that encoding and upper-casing are tested too.
Commence sampleCommence(uint32_t protocol) {
    Commence a;
    a.jobUuid = "0123abcd-4567-89ef-0123-456789abcdef";
    a.secondUuid = "fedcba98-7654-3210-fedc-ba9876543210";
    a.printerHost = "10.0.0.9";
    a.printerPort = 515;
    a.secureMethod = 1;
    a.protocol = protocol;
    a.queueText = u"Queue\u00e4";
    a.lprJobNumber = 321;
    a.userName = u"user";
    a.documentName = u"doc.pdf";
    return a;
}

TEST(PrintCommence, Command65FromTheFakeServer) {
    Workstation ws;
    Commence received;
    int command = 0, parsed = -1, answered = -1;
    ws.serve(1, [&](CQVLCommClass& c, int cmd) {
        command = cmd;
        parsed = c.parseCommand65(received);
        // Sends 7 back on the same connection; commence() waits for it and delivers it in code.
        answered = c.getPrintCommenceSendResult(7);
    });
    FakePrintServer server;
    int16_t code = 0;
    uint32_t error = 0;
    EXPECT_EQ(server.commence("127.0.0.1", ws.port, sampleCommence(3), code, error), 0);
    ws.join();
    EXPECT_EQ(command, 65);
    EXPECT_EQ(parsed, 0);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(received.jobUuid, "0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(received.secondUuid, "fedcba98-7654-3210-fedc-ba9876543210");
    EXPECT_EQ(received.printerHost, "10.0.0.9");
    EXPECT_EQ(received.printerPort, 515);
    EXPECT_EQ(received.secureMethod, 1u);
    EXPECT_EQ(received.protocol, 3u);
    EXPECT_EQ(received.queueText, u"Queue\u00e4");
    EXPECT_EQ(received.lprJobNumber, 321);
    EXPECT_EQ(received.userName, u"user");
    EXPECT_EQ(received.documentName, u"doc.pdf");
}

// The first attempt carries the queue name in upper case, including the last letter (C3 A4 becomes
// C3 84). The workstation answers 9, and the server connects again with the name in lower case.
// The second answer, 0, is the one that ends up in code, so two connections must be served.
TEST(PrintCommence, Command3ForLprRetriesOnceAfterNine) {
    struct Seen {
        int command = 0;
        std::string host, lprQueue, job, second;
        uint16_t port = 0;
        std::u16string user, document;
        int32_t lprJob = 0;
    };
    std::vector<Seen> seen;
    Workstation ws;
    ws.serve(2, [&](CQVLCommClass& c, int command) {
        Seen s;
        s.command = command;
        EXPECT_EQ(c.parseCommand3(s.host, s.lprQueue, s.port, s.job, s.second, s.user, s.document, s.lprJob), 0);
        seen.push_back(s);
        c.getPrintCommenceSendResult(seen.size() == 1 ? 9 : 0);
    });
    FakePrintServer server;
    int16_t code = -1;
    uint32_t error = 0;
    EXPECT_EQ(server.commence("127.0.0.1", ws.port, sampleCommence(2), code, error), 0);
    ws.join();
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].command, 3);
    EXPECT_EQ(seen[0].host, "10.0.0.9");
    EXPECT_EQ(seen[0].lprQueue, "QUEUE\xC3\x84");
    // The sample name is "Queue" with a capital, so the retry sends a lower-cased name and not the
    // original spelling.
    EXPECT_EQ(seen[1].lprQueue, "queue\xC3\xA4");
    EXPECT_EQ(seen[0].job, "0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(seen[0].second, "fedcba98-7654-3210-fedc-ba9876543210");
    EXPECT_EQ(seen[0].port, 515);
    EXPECT_EQ(seen[0].user, u"user");
    EXPECT_EQ(seen[0].document, u"doc.pdf");
    EXPECT_EQ(seen[0].lprJob, 321);
}

// The parser fills the fields before it rejects the version, so a caller must go by the result and
// not by whether the fields look filled. After the refusal no answer can be sent either, and the
// sender's exchange fails with 2.
TEST(PrintCommence, VersionTwoIsReadThenRefusedAndNotAnswered) {
    Workstation ws;
    int parsed = -1, answered = -1;
    Commence received;
    ws.serve(1, [&](CQVLCommClass& c, int) {
        parsed = c.parseCommand65(received);
        answered = c.getPrintCommenceSendResult(7);
    });
    CQVLCommClass sender("127.0.0.1", ws.port);
    auto m = std::make_unique<CQVLMessage>();
    m->reset(128);
    // The receiving side looks up the request's fields as message 1. The index is set after
    // reset(), and finalize() follows the last write.
    m->index = 1;
    trans::writePrintCommenceEx(*m, sampleCommence(3));
    m->finalize();
    MessagePtr reply;
    EXPECT_EQ(sender.exchange(65, 2, std::move(m), &reply), 2);
    ws.join();
    EXPECT_EQ(parsed, 2);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(received.printerHost, "10.0.0.9");  // read before the refusal
}

TEST(PrintCommence, NoWorkstationGivesTheSystemError) {
    uint16_t port;
    {
        // The inner scope destroys the listener, which leaves a port number that was valid a
        // moment ago but has nobody listening.
        Workstation gone;
        port = gone.port;
    }
    FakePrintServer server;
    int16_t code = 0;
    uint32_t error = 0;
    EXPECT_EQ(server.commence("127.0.0.1", port, sampleCommence(3), code, error), 2);
    EXPECT_EQ(error, 10061u);
}

// The texts all differ, so two swapped fields make the comparison of whole entries fail.
client::CredundancyListEntry sampleEntry(uint32_t protocol) {
    client::CredundancyListEntry e;
    e.printerName = u"Printer";
    e.printerLocation = u"Floor 2";
    e.printerModel = u"Model";
    e.printerId = "printer-id";
    e.queueId = "queue-id";
    e.printerIp = u"10.1.1.1";
    e.printerLPRPort = u"lp1";
    e.printerNetPort = 9100;
    e.wideText9 = u"nine";
    e.wideText10 = u"ten";
    e.sessionId = 4;
    e.narrowText12 = "twelve";
    e.printerComment = u"comment";
    e.NetworkPrintProtocol = protocol;
    e.SecureMethod = 2;
    e.Uri = u"ipps://p";
    return e;
}

TEST(DeleteJob, FromTheFakeServerWithTheEntry) {
    Workstation ws;
    std::string job;
    client::CredundancyListEntry entry;
    int read = -1;
    ws.serve(1, [&](CQVLCommClass& c, int command) {
        EXPECT_EQ(command, 12);
        read = c.getDeleteJob(job, &entry);
        // Only the low byte reaches the sender: 0x101 arrives as 1.
        c.sendCommand12Reply(0x101);
    });
    FakePrintServer server;
    int8_t answer = 0;
    EXPECT_EQ(server.deleteJob("127.0.0.1", ws.port, "job-7", sampleEntry(3), answer), 0);
    ws.join();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(job, "job-7");
    EXPECT_EQ(entry, sampleEntry(3));
    // An empty job id gives 1, with no handler left that could have answered.
    EXPECT_EQ(server.deleteJob("127.0.0.1", ws.port, "", sampleEntry(3), answer), 1);
}

// Kind 1 carries neither protocol nor Uri. The reader derives the protocol from the LPR port, 2
// when it is filled and 1 when it is empty, even though the sent entry says 3. Kind 2 carries
// both, so 3 comes back as 3.
TEST(DeleteJob, EntryKinds) {
    struct Case {
        int8_t kind;
        std::u16string lprPort;
        uint32_t expectedProtocol;
    } cases[] = {{1, u"lp1", 2}, {1, u"", 1}, {2, u"lp1", 3}};
    for (const auto& c : cases) {
        client::CredundancyListEntry sent = sampleEntry(3);
        sent.printerLPRPort = c.lprPort;
        CQVLMessage m;
        m.reset(0);
        m.index = 1;
        trans::writeRedundancyEntry(m, sent, c.kind);
        m.finalize();
        CQVLMessage r;
        r.parse(m.rawBytes().data(), m.size());
        client::CredundancyListEntry got;
        // An old value shows that the reader empties Uri for kind 1 instead of leaving it.
        got.Uri = u"old";
        trans::readRedundancyEntry(r, got);
        EXPECT_EQ(got.NetworkPrintProtocol, c.expectedProtocol);
        EXPECT_EQ(got.wideText9, u"nine");
        EXPECT_EQ(got.wideText10, u"ten");
        EXPECT_EQ(got.Uri, c.kind == 2 ? u"ipps://p" : u"");
        // Nothing may be left over, or writer and reader would disagree about the layout.
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Kind 0: the job UUID only; the given entry stays as it was.
    Workstation ws;
    client::CredundancyListEntry untouched = sampleEntry(1);
    std::string job;
    ws.serve(1, [&](CQVLCommClass& c, int) { EXPECT_EQ(c.getDeleteJob(job, &untouched), 0); });
    CQVLCommClass sender("127.0.0.1", ws.port);
    auto m = std::make_unique<CQVLMessage>();
    m->reset(16);
    m->index = 1;
    m->writeString("job-0");
    // This byte is the kind; with 0 nothing follows it.
    m->writeInt8(0);
    m->finalize();
    sender.exchange(12, 1, std::move(m), nullptr);
    ws.join();
    EXPECT_EQ(job, "job-0");
    EXPECT_EQ(untouched, sampleEntry(1));
}

// The sender picks the version from the entry: protocol 3 goes out as version 2 with the Uri,
// protocol 2 as version 1 without it, and the reader then leaves Uri empty.
TEST(FollowPrintEntry, VersionFollowsTheProtocol) {
    for (uint32_t protocol : {2u, 3u}) {
        Workstation ws;
        client::CredundancyListEntry got;
        uint16_t version = 0;
        int read = -1;
        ws.serve(1, [&](CQVLCommClass& c, int command) {
            EXPECT_EQ(command, 60);
            version = c.getRequestVersion();
            read = c.parseCommand60(&got);
            EXPECT_EQ(c.parseCommand60(nullptr), 2);
        });
        CQVLCommClass sender("127.0.0.1", ws.port);
        EXPECT_EQ(sender.sendCommand60("127.0.0.1", ws.port, sampleEntry(protocol)), 0);
        ws.join();
        EXPECT_EQ(read, 0);
        EXPECT_EQ(version, protocol > 2 ? 2 : 1);
        EXPECT_EQ(got.Uri, protocol > 2 ? u"ipps://p" : u"");
    }
}

TEST(ServerCommands, OneWayCommands18_19_26_37_45) {
    Workstation ws;
    std::string text18, text37, text45;
    int action = 0;
    std::u16string w1, w2;
    uint32_t n19 = 0, n26 = 0, n45b = 0;
    uint16_t n45a = 0;
    bool sessionGoneAfter26 = false;
    std::string server37;
    uint16_t port37 = 0;
    LogCapture log;
    // Five sends make five connections. The handler goes by the command number and must copy what
    // it needs from the request object, which it can use only during the call.
    ws.serve(5, [&](CQVLCommClass& c, int command) {
        switch (command) {
            case 18: EXPECT_EQ(c.parseCommand18(text18, action), 0); break;
            case 19: EXPECT_EQ(c.parseCommand19(w1, w2, n19), 0); break;
            case 26:
                EXPECT_EQ(c.parseCommand26(n26), 0);
                // Parsing command 26 drops the session, so nothing can be answered afterwards.
                sessionGoneAfter26 = c.sessionConnection == nullptr;
                break;
            case 37:
                EXPECT_EQ(c.parseCommand37(text37), 0);
                // The parser overwrites the object's own address with the one carried in the
                // message, so server and port no longer name the peer.
                server37 = c.server;
                port37 = c.port;
                break;
            case 45: EXPECT_EQ(c.getTicketTimeEstimate(text45, n45a, n45b, log.sink()), 0); break;
            default: ADD_FAILURE() << command;
        }
    });
    CQVLCommClass s("127.0.0.1", ws.port);
    // The -1 travels as 16 bits and is widened without its sign, so the receiver sees 65535.
    s.sendCommand18("127.0.0.1", ws.port, "queue-uuid", -1);
    s.sendCommand19("127.0.0.1", ws.port, u"a", u"b", 19);
    EXPECT_EQ(s.sendCommand26("127.0.0.1", ws.port, 26), 0);
    EXPECT_EQ(s.sendCommand37("127.0.0.1", ws.port, "t37", "10.2.3.4", 4711), 0);
    uint32_t error = 0;
    EXPECT_EQ(s.sendCommand45("127.0.0.1", ws.port, "job-45", 3, 600, error), 0);
    ws.join();
    EXPECT_EQ(text18, "queue-uuid");
    EXPECT_EQ(action, 0xFFFF);  // zero-extended
    EXPECT_EQ(w2, u"b");
    EXPECT_EQ(n19, 19u);
    EXPECT_EQ(n26, 26u);
    EXPECT_TRUE(sessionGoneAfter26);
    EXPECT_EQ(text37, "t37");
    EXPECT_EQ(server37, "10.2.3.4");
    EXPECT_EQ(port37, 4711);
    EXPECT_EQ(text45, "job-45");
    EXPECT_EQ(n45a, 3);
    EXPECT_EQ(n45b, 600u);
    EXPECT_TRUE(log.lines.empty());
}

// The commands treat a wrong version differently. Command 18 returns 2 and leaves the out-values
// alone. Command 45 returns 0 and only writes a log line, so its caller cannot notice the mismatch
// from the result. Command 3 gets a message that ends after its first text and returns 2.
TEST(ServerCommands, VersionMismatches) {
    Workstation ws;
    std::string text = "kept";
    int action = 5;
    uint16_t n1 = 0;
    uint32_t n2 = 0;
    LogCapture log;
    int r18 = -1, r45 = -1, r3 = -1;
    ws.serve(3, [&](CQVLCommClass& c, int command) {
        if (command == 18) r18 = c.parseCommand18(text, action);
        if (command == 45) r45 = c.getTicketTimeEstimate(text, n1, n2, log.sink());
        if (command == 3) {
            std::string a, b, d, e;
            uint16_t p;
            std::u16string u, doc;
            int32_t j;
            r3 = c.parseCommand3(a, b, p, d, e, u, doc, j);
        }
    });
    CQVLCommClass s("127.0.0.1", ws.port);
    // Builds a message around the given writes, so that a test can send a version or a truncated
    // body that the regular send methods would not produce.
    auto payload = [](std::function<void(CQVLMessage&)> fill) {
        auto m = std::make_unique<CQVLMessage>();
        m->reset(32);
        m->index = 1;
        fill(*m);
        m->finalize();
        return m;
    };
    s.exchange(18, 2, payload([](CQVLMessage& m) {
                   m.writeString("x");
                   m.writeInt16(1);
               }),
               nullptr);
    s.exchange(45, 2, payload([](CQVLMessage& m) { m.writeString("x"); }), nullptr);
    s.exchange(3, 1, payload([](CQVLMessage& m) { m.writeString("short"); }), nullptr);
    ws.join();
    EXPECT_EQ(r18, 2);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(action, 5);
    EXPECT_EQ(r45, 0);
    EXPECT_TRUE(log.has("CQVLCommClass::getTicketTimeEstimate invalid protocol version"));
    EXPECT_EQ(r3, 2);
}

// Both commands take two steps on one connection. The receiver first sends two numbers, which the
// sender gets in a and b, and then reads the data that the matching Data call sends. The Data call
// therefore needs the same object, right after the first call succeeded. For 34 the receiver's
// address also changes to the one in the data.
TEST(ServerCommands, ExchangesWithAddressChange34And39) {
    Workstation ws;
    std::string text;
    uint32_t n1 = 0;
    uint16_t n2 = 0;
    std::string host34;
    uint16_t port34 = 0;
    std::string t0, t1, t2;
    uint32_t m1 = 0, m2 = 0;
    uint16_t m3 = 0;
    bool flag = false;
    std::vector<std::pair<std::string, uint16_t>> list;
    ws.serve(2, [&](CQVLCommClass& c, int command) {
        if (command == 34) {
            EXPECT_EQ(c.parseCommand34(1, 1, text, n1, n2), 0);
            host34 = c.server;
            port34 = c.port;
        } else {
            EXPECT_EQ(command, 39);
            EXPECT_EQ(c.getCommand39Data(1, 2, t1, t2, m3, &list, t0, m1, m2, flag), 0);
        }
    });
    CQVLCommClass s("127.0.0.1", ws.port);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(s.sendCommand34("127.0.0.1", ws.port, a, b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(s.sendCommand34Data("job-34", 120, 2, "10.9.9.9", 5000), 0);
    ASSERT_EQ(s.sendCommand39("127.0.0.1", ws.port, a, b), 0);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(s.sendCommand39Data("job-39", 5000, 250, "10.0.0.7", "public", 1, "10.9.9.8", 5001,
                                  {{"1.3.6.1", 1}, {"1.3.6.2", 2}}, 1),
              0);
    ws.join();
    EXPECT_EQ(text, "job-34");
    EXPECT_EQ(n1, 120u);
    EXPECT_EQ(n2, 2);
    EXPECT_EQ(host34, "10.9.9.9");
    EXPECT_EQ(port34, 5000);
    EXPECT_EQ(t0, "job-39");
    EXPECT_EQ(t1, "10.0.0.7");
    EXPECT_EQ(t2, "public");
    EXPECT_EQ(m1, 5000u);
    EXPECT_EQ(m2, 250u);
    EXPECT_TRUE(flag);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].first, "1.3.6.2");
    EXPECT_EQ(list[1].second, 2);
}

// Command 43 carries the port to call back and a text. While still handling it, the workstation
// opens a connection to that port and sends 44, which returns the text as "echo". Two listeners
// are needed, and both threads must be joined, because the 44 arrives on the second one.
TEST(ServerCommands, CallBack43AnsweredBy44) {
    Workstation ws;       // receives 43, calls back
    Workstation caller;   // the "server" receiving 44
    int r44 = -1;
    ws.serve(1, [&](CQVLCommClass& c, int command) {
        EXPECT_EQ(command, 43);
        r44 = c.sendCommand44(-3, "one", "two", 1, 2, 3, 4);
    });
    std::string last, peer, first, second;
    uint16_t value = 0;
    uint32_t a = 0, b = 0, cc = 0, d = 0;
    int read = -1;
    caller.serve(1, [&](CQVLCommClass& c, int command) {
        EXPECT_EQ(command, 44);
        read = c.readCommand44(last, peer, value, first, second, a, b, cc, d);
    });
    CQVLCommClass s("127.0.0.1", ws.port);
    EXPECT_EQ(s.sendCommand43("127.0.0.1", ws.port, caller.port, "echo"), 0);
    ws.join();
    caller.join();
    EXPECT_EQ(r44, 0);
    EXPECT_EQ(read, 0);
    // The -3 passed to sendCommand44() read as an unsigned 16-bit number: 65536 - 3 = 65533.
    EXPECT_EQ(value, 0xFFFD);
    EXPECT_EQ(first, "one");
    EXPECT_EQ(second, "two");
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(last, "echo");
    EXPECT_EQ(peer, "127.0.0.1");
}

TEST(ServerCommands, JobDataBlock54) {
    Workstation ws;
    std::string text;
    uint16_t number = 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    std::u16string w1, w2, w3;
    std::string host;
    uint16_t port = 0;
    ws.serve(1, [&](CQVLCommClass& c, int command) {
        EXPECT_EQ(command, 54);
        EXPECT_EQ(c.parseCommand54(text, number, data, length, w1, w2, w3), 0);
        host = c.server;
        port = c.port;
    });
    std::vector<uint8_t> block(30000);
    // The bytes count up and wrap at 256, so a lost or shifted piece shows unless its length is a
    // multiple of 256.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    CQVLCommClass s("127.0.0.1", ws.port);
    EXPECT_EQ(s.sendCommand54("127.0.0.1", ws.port, "job-54", 2, u"a", u"b", u"c", "10.1.1.1", 7000, block.data(),
                              static_cast<uint32_t>(block.size())),
              0);
    ws.join();
    EXPECT_EQ(text, "job-54");
    EXPECT_EQ(w3, u"c");
    EXPECT_EQ(host, "10.1.1.1");
    EXPECT_EQ(port, 7000);
    // Asserted, not just expected: the comparison below reads as many bytes from data as block
    // has.
    ASSERT_EQ(length, block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data.get()));
}

TEST(FakeServerProgram, RecordsAreJsonLines) {
    FakePrintServer server;
    std::vector<std::string> lines;
    std::mutex m;
    server.setRecordSink([&](const std::string& line) {
        // The sink is called while the server runs, outside the test's own flow, hence the lock.
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    });
    ASSERT_TRUE(server.start());
    CQVLCommClass c("127.0.0.1", server.port());
    EXPECT_EQ(c.sendCommand5("job \"x\"", 3, 4), 0);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    // The lines are read without the lock from here on, so the server has to be stopped first.
    server.stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "{\"command\":5,\"version\":1,\"peer\":\"127.0.0.1\",\"fields\":{\"jobText\":\"job \\\"x\\\"\","
              "\"pageCount\":3,\"outcome\":4}}");
}

TEST(FakeServerProgram, UnknownCommandIsRecordedAndClosed) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    CQVLCommClass c("127.0.0.1", server.port());
    MessagePtr reply;
    // No handler knows command 99. The server closes without a reply, which gives 2, but still
    // records the request with the field "unhandled" set.
    EXPECT_EQ(c.exchange(99, 1, nullptr, &reply), 2);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    EXPECT_EQ(server.requests()[0].command, 99);
    EXPECT_EQ(server.requests()[0].number("unhandled"), 1);
}

TEST(FakeServerProgram, StopEndsAStalledConnection) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    trans::CTrans idle("127.0.0.1", server.port());
    ASSERT_TRUE(idle.openConnection(5, {}));
    // Gives the server time to pick up the connection, which sends nothing. Without the pause
    // stop() might find no stalled connection to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// ---- hand-over (23, 24) ----------------------------------------------------------------

const char kHandOverJob[] = "3f2a9c1e-5b7d-4e60-9a1b-0c2d3e4f5a6b";

// Command 23 is accepted with versions 1 and 4 but not 0, and 24 with versions 1 and 2 but not 3.
// Either way the job id must have the form of a UUID, and a message that ends after the job id is
// refused.
TEST(HandOver, Command23And24VersionsAndFields) {
    struct Case {
        uint16_t command;
        uint16_t version;
        std::string job;
        bool whole;  // all fields written
        int result;
    };
    const Case cases[] = {
        {23, 1, kHandOverJob, true, 0},  {23, 4, kHandOverJob, true, 0}, {23, 0, kHandOverJob, true, 2},
        {23, 1, "../x", true, 2},        {23, 1, kHandOverJob, false, 2}, {24, 1, kHandOverJob, true, 0},
        {24, 2, kHandOverJob, true, 0},  {24, 3, kHandOverJob, true, 2}, {24, 2, "not-a-uuid", true, 2},
        {24, 2, kHandOverJob, false, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.command) + " v" + std::to_string(k.version) + " " + k.job);
        Workstation ws;
        trans::HandOverFields got;
        int result = -1;
        bool sessionKept = false;
        ws.serve(1, [&](CQVLCommClass& c, int) {
            result = k.command == 23 ? c.parseCommand23(got) : c.parseCommand24(got);
            // Must be read inside the handler, while the request object is still in use. The
            // expectation below holds for refused requests as well: 23 gives up the session even
            // on success, and 24 keeps it even on failure.
            sessionKept = c.hasSession();
        });
        auto m = std::make_unique<CQVLMessage>();
        m->reset(64);
        m->index = 1;
        if (k.command == 23) {
            m->writeString(k.job);
            if (k.whole) {
                m->writeString("10.1.2.3");
                // The hand-over point's port comes first and the server's port second; the two
                // numbers differ so that a swap shows.
                m->writeUInt16(9101);
                m->writeUInt16(4711);
                m->writeBool(true);
            }
        } else if (k.whole) {
            trans::HandOverFields ticket;
            ticket.jobUuid = k.job;
            ticket.fileSize = 12345;
            ticket.serverAddress = "10.9.8.7";
            ticket.serverPort = 4711;
            ticket.userName = u"carol";
            ticket.documentName = u"memo";
            ticket.compress = true;
            trans::writeHandoverTicket(*m, ticket);
        } else {
            m->writeString(k.job);
        }
        m->finalize();
        CQVLCommClass s("127.0.0.1", ws.port);
        s.exchange(k.command, k.version, std::move(m), nullptr);
        ws.join();
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(sessionKept, k.command == 24);  // 23 closes at once, 24 answers later
        if (result != 0) continue;
        EXPECT_EQ(got.jobUuid, k.job);
        if (k.command == 23) {
            EXPECT_EQ(got.serverAddress, "127.0.0.1");  // the peer, not a field
            EXPECT_EQ(got.handOverPointAddress, "10.1.2.3");
            EXPECT_EQ(got.handOverPointPort, 9101);
            EXPECT_EQ(got.serverPort, 4711);
            EXPECT_TRUE(got.compress);
        } else {
            EXPECT_EQ(got.fileSize, 12345u);
            EXPECT_EQ(got.serverAddress, "10.9.8.7");
            EXPECT_EQ(got.userName, u"carol");
            // The ticket is written with compress set for both versions, but a version 1 reader
            // reports false.
            EXPECT_EQ(got.compress, k.version == 2);
        }
    }
}

// The ticket, both answers and the file between two request objects.
TEST(HandOver, TicketAnswersAndFileOverLoopback) {
    quorvel::testing::TempRoot root;
    const std::filesystem::path folder = root.path();
    std::filesystem::create_directories(folder / "in");
    // More than 65535 bytes, so a size cut to 16 bits would not pass.
    const std::string bytes(70000, 'q');
    {
        std::FILE* f = std::fopen((folder / "job").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        Workstation point;
        CQVLCommClass::HandOverReceipt receipt;
        std::u16string name = u"job.h";
        point.serve(1, [&](CQVLCommClass& c, int command) {
            trans::HandOverFields ticket;
            // The order on the connection is ticket, answer, file, answer. After a refusal the
            // handler returns at once, since the other side sends no file.
            if (command != 24 || c.parseCommand24(ticket) != 0) return;
            c.sendHandOverAnswer(accept);
            if (!accept) return;
            receipt = c.receiveHandOverFile(name, (folder / "in").string(), ticket.fileSize, std::nullopt, {});
            // The second answer reports whether the whole file arrived, measured against the size
            // in the ticket.
            c.sendHandOverAnswer(receipt.whole);
        });
        trans::HandOverFields ticket;
        ticket.jobUuid = kHandOverJob;
        ticket.fileSize = uint32_t(bytes.size());
        CQVLCommClass holder("127.0.0.1", point.port, 5);
        const trans::HandOverAnswer answer = holder.sendHandOverTicket(ticket, 10, {});
        if (!accept) {
            EXPECT_EQ(answer, trans::HandOverAnswer::Refused);
            // A refusal ends the holder's session; after an acceptance it stays open, because the
            // file follows on it.
            EXPECT_FALSE(holder.hasSession());
            continue;
        }
        ASSERT_EQ(answer, trans::HandOverAnswer::Accepted);
        bool afterSent = false;
        // The opened file is handed over with the call, and the test keeps no pointer to close it.
        // The result is the second answer; as an optional it can also be empty, so the check below
        // passes only for an answer that arrived and was true.
        const std::optional<bool> received =
            holder.sendHandOverFile(std::fopen((folder / "job").c_str(), "rb"), [&] { afterSent = true; }, 10, {});
        // The handler thread writes receipt after the file has arrived, so it may be read only
        // after this.
        point.join();
        EXPECT_TRUE(afterSent);
        EXPECT_EQ(received, std::optional<bool>(true));
        EXPECT_TRUE(receipt.whole);
        EXPECT_EQ(receipt.bytes, bytes.size());
        EXPECT_EQ(std::filesystem::file_size(folder / "in" / "job.h"), bytes.size());
    }
}

}  // namespace
