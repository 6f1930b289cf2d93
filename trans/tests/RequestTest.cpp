/*
 * Runs print, spool-done and session exchanges over loopback connections and checks both ends.
 * With the fake print server, a test sets up the answer, sends through CQVLCommClass and then
 * inspects the recorded request by field name. The other exchanges are accepted on a second
 * thread, mostly through a CQVLListener, and parsed there. What such a thread writes is read only
 * after it is joined or through a future. In the send and parse calls checked here 0 means success
 * and 2 failure.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using namespace transtest;
using quorvel::testing::FakePrintServer;
using quorvel::testing::PrintAnswer;
using quorvel::testing::SpoolDoneAnswer;
using trans::CQVLCommClass;
using trans::CQVLListener;
using trans::CQVLMessage;
using trans::CTrans;
using trans::MessagePtr;

// A listener on a free loopback port.
struct Listening {
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with
    // running services.
    CQVLListener listener{"127.0.0.1", 0, ""};
    uint16_t port = 0;
    // The real port is known only once listenNow has bound the socket, so it is read afterwards.
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor.
    Listening() {
        EXPECT_TRUE(listener.listenNow());
        port = listener.boundPort();
    }
};

// Gives the fields values that expose conversion mistakes: text outside ASCII, a negative number
// and the largest 32-bit number. Several tests compare against these literals, so changing one
// here means changing the expectations there.
PrintRequestRecord sampleRequest() {
    PrintRequestRecord f;
    f.userName = u"j\u00f6rg";
    f.domain = u"CORP";
    // U+1F600 takes a surrogate pair in UTF-16 and must reach the server as the four UTF-8 bytes
    // F0 9F 98 80.
    f.documentName = u"Report \U0001F600.pdf";
    f.queueName = "Queue 1";
    f.clientIdentifier = "client-id";
    f.driverPackageId = "drv";
    f.configurationId = "cfg";
    // The only -2 in the sample, which makes it recognisable when older versions show it again as
    // extraValue1.
    f.clientMode = -2;
    f.osMajor = 10;
    f.osMinor = 1;
    f.servicePackMajor = 2;
    f.servicePackMinor = 3;
    f.processorArchitecture = 9;
    f.localeName = u"de-DE";
    f.jobValue1 = 11;
    f.jobValue2 = 12;
    f.jobValue3 = 0xFFFFFFFF;
    f.jobText = "boot";
    f.queueModel = u"Model X";
    f.machineName = u"PC1";
    f.notifyName = u"notify";
    f.osProductType = 1;
    f.requestKind = 3;
    f.extraText = "extra";
    f.flag = true;
    f.extraNumber = 77;
    f.extraWideText = u"wide";
    f.extraValue1 = 4;
    f.extraValue2 = 2;
    f.extraValue3 = 5;
    f.guestPrintRequested = true;
    return f;
}

TEST(PrintRequest, EveryVersionTravelsToTheFakeServer) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    const PrintRequestRecord f = sampleRequest();
    uint16_t n = 0;
    // The list has a version on each side of the limits checked below: 5 and 6 for osProductType,
    // 6 and 7 for requestKind, 7 and 10 for the extra values, 10 and 11 for guestPrintRequested.
    for (uint16_t version : {1, 3, 5, 6, 7, 10, 11}) {
        // Queued before the send, and different in each round: version 3 is answered with code 103
        // and "job-3", so an answer left over from another round would be noticed.
        server.queuePrintAnswer({static_cast<uint16_t>(version + 100), "job-" + std::to_string(version)});
        CQVLCommClass c("127.0.0.1", server.port());
        std::string reply;
        uint16_t code = 0;
        ASSERT_EQ(c.sendPrintRequestRecord(f, version, reply, code), 0) << version;
        EXPECT_EQ(code, version + 100);
        EXPECT_EQ(reply, "job-" + std::to_string(version));
        // The request object keeps the record it sent.
        EXPECT_EQ(c.printRequest.queueName, "Queue 1");
        // Rounds run one after another, so once n requests are recorded, back() is the one just
        // sent.
        ASSERT_TRUE(server.waitForRequests(++n, std::chrono::seconds(10)));
        auto r = server.requests().back();
        EXPECT_EQ(r.command, 1);
        EXPECT_EQ(r.version, version);
        EXPECT_EQ(r.peer, "127.0.0.1");
        EXPECT_EQ(r.text("documentName"), "Report \xF0\x9F\x98\x80.pdf");
        EXPECT_EQ(r.number("clientMode"), -2);
        EXPECT_EQ(r.text("localeName"), "de-DE");
        // find gives null for a field the request does not have, which tells a missing field from
        // an empty one.
        EXPECT_EQ(r.find("queueModel") != nullptr, version >= 3);
        if (version >= 3) {
            EXPECT_EQ(r.number("jobValue3"), 0xFFFFFFFFll);
            EXPECT_EQ(r.number("reserved"), 0);
        }
        // The sample holds 1 here, yet versions below 6 must show 0; the same pattern follows for
        // requestKind and guestPrintRequested.
        EXPECT_EQ(r.number("osProductType"), version >= 6 ? 1 : 0);
        EXPECT_EQ(r.number("requestKind"), version >= 7 ? 3 : 0);
        if (version >= 10) {
            // The sample's own 4 and 5 arrive only from version 10 on. For older versions the
            // sample's extraValue1 is not used, and clientMode's -2 appears in its place.
            EXPECT_EQ(r.number("extraValue1"), 4);
            EXPECT_EQ(r.number("extraValue3"), 5);
            EXPECT_EQ(r.text("extraWideText"), "wide");
        } else {
            EXPECT_EQ(r.number("extraValue1"), -2);  // field 10, sign-extended
            EXPECT_EQ(r.number("extraValue2"), 1);
        }
        EXPECT_EQ(r.number("guestPrintRequested"), version >= 11 ? 1 : 0);
    }
}

TEST(PrintRequest, LongArgumentFormOfVersion11) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    server.queuePrintAnswer({2, "ref"});
    CQVLCommClass c("127.0.0.1", server.port(), 4);
    std::string reply;
    uint16_t code = 0;
    LogCapture log;
    // With neighbouring arguments of the same type, a swap would compile unnoticed. That is why
    // client and queue get different texts and, near the end, extraValue2 is a 2 between two
    // zeros.
    ASSERT_EQ(c.sendPrintRequest(u"user", u"dom", u"doc", "client", "queue", "drv", "cfg", "", "", 1, 10, 0, 0, 0, 9,
                                 1, u"en-US", u"model", 1, 2, 3, "boot", u"machine", u"notify", 0, reply, code, "",
                                 false, 0, u"", 0, 2, 0, true, log.sink()),
              0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(reply, "ref");
    // A successful exchange must not write a single log line; the failure tests below rely on
    // lines being there.
    EXPECT_TRUE(log.lines.empty()) << log.all();
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    auto r = server.requests()[0];
    EXPECT_EQ(r.text("clientIdentifier"), "client");  // argument order differs from wire order
    EXPECT_EQ(r.text("queueName"), "queue");
    EXPECT_EQ(r.number("extraValue2"), 2);
}

TEST(PrintRequest, ServerClosingWithoutAnswer) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    // The third member makes the server take the request and close without answering.
    server.setPrintAnswer(PrintAnswer{0, "", true});
    CQVLCommClass c("127.0.0.1", server.port());
    // Preset so that untouched outputs can be told from cleared ones. When the connection was made
    // but no answer came, both keep their values; NoServer shows that a failed connection clears
    // them.
    std::string reply = "kept";
    uint16_t code = 42;
    LogCapture log;
    EXPECT_EQ(c.sendPrintRequestRecord(sampleRequest(), 11, reply, code, log.sink()), 2);
    EXPECT_EQ(reply, "kept");
    EXPECT_EQ(code, 42);
    // One failure is logged at several levels: by getMessages itself and by the two steps of
    // sendPrintRequest that depend on it.
    EXPECT_TRUE(log.has("CQVLCommClass::sendPrintRequest getMessages failed")) << log.all();
    EXPECT_TRUE(log.has("CQVLCommClass::sendPrintRequest getMessageIX failed"));
    EXPECT_TRUE(log.has("sendPrintRequest CTrans::getMessages get message count failed"));
}

TEST(PrintRequest, ShortReplyEndsInTheExceptionPath) {
    FakePrintServer server;
    // Replaces the normal answer to command 1 with a payload of a single 16-bit number, which ends
    // before the reply parser has all it reads.
    server.setHandler(1, [](CQVLCommClass& c, quorvel::testing::RecordedRequest&) {
        auto m = std::make_unique<CQVLMessage>();
        m->reset(2);
        m->index = 1;
        m->writeUInt16(0);
        FakePrintServer::answer(c, std::move(m));
    });
    // The handler is in place before the server starts, so no request can meet the default answer.
    ASSERT_TRUE(server.start());
    CQVLCommClass c("127.0.0.1", server.port());
    std::string reply;
    uint16_t code = 0;
    LogCapture log;
    EXPECT_EQ(c.sendPrintRequestRecord(sampleRequest(), 11, reply, code, log.sink()), 2);
    // The parser's text reaches the log and stays with the request object.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_FALSE(c.lastFailure().empty());
    // The exception line must come last, at level 3, and end with exactly the text that
    // lastFailure() keeps.
    EXPECT_EQ(log.lines.back().text, "string(CQVLCommClass::sendPrintRequest exception: " + c.lastFailure());
    EXPECT_EQ(log.lines.back().level, 3);
    // Versions differ in how a parser failure comes out: version 3 lets the exception through to
    // the caller, while 7 and 11 catch it and return 2. Callers of version 3 need their own
    // handler.
    EXPECT_THROW(c.sendPrintRequestRecord(sampleRequest(), 3, reply, code), trans::CQVLMessageParserException);
    EXPECT_EQ(c.sendPrintRequestRecord(sampleRequest(), 7, reply, code), 2);
}

TEST(PrintRequest, NoServer) {
    uint16_t port;
    {
        // Borrows a free port and gives it back at the end of the block, so that nothing listens
        // there when the client connects.
        Listening l;
        port = l.port;
    }
    CQVLCommClass c("127.0.0.1", port);
    std::string reply = "x";
    uint16_t code = 5;
    LogCapture log;
    EXPECT_EQ(c.sendPrintRequestRecord(sampleRequest(), 11, reply, code, log.sink()), 2);
    // Unlike a missing answer, a failed connection leaves the outputs cleared: 5 becomes 0 and "x"
    // becomes empty.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(log.has("CQVLCommClass::sendPrintRequest openConnection failed"));
    reply = "x";
    EXPECT_EQ(c.sendPrintRequestV1(u"", u"", u"", "", "", "", "", "", "", 0, 0, 0, 0, 0, 0, u"", reply, code), 2);
    EXPECT_EQ(reply, "");
    // A one-way command also fails if no connection can be opened, although it would not wait for
    // an answer.
    EXPECT_EQ(c.sendCommand4("job", 3), 2);
}

// Sends a print request of `version` with the given payload fields and
// parses it on the listening side.
struct Received {
    // Stays -1 if no connection came or parsing threw; in the second case error holds the
    // exception's text.
    int result = -1;
    std::string error;
    PrintRequestRecord record;
};

// The header announces `version` while the payload is laid out as `writeAs`, so the reader can be
// tested with versions that have no builder. `start` fills the record beforehand, which shows the
// fields the reader leaves alone and those it resets.
Received receivePrintRequest(uint16_t version, const PrintRequestRecord& fields, uint16_t writeAs,
                             PrintRequestRecord start = {}) {
    Listening l;
    Received out;
    out.record = start;
    std::thread server([&] {
        auto c = l.listener.getConnection(false, "", nullptr);
        if (!c) return;
        // Caught inside the thread, because an exception that leaves a std::thread's function ends
        // the whole program.
        try {
            out.result = c->parsePrintRequest(out.record);
        } catch (const trans::TransException& e) {
            out.error = e.what();
        }
    });
    CQVLCommClass client("127.0.0.1", l.port);
    auto payload = std::make_unique<CQVLMessage>();
    payload->reset(256);
    // Index 1 is the payload's place in the batch. A message with this index alone does not count
    // as a header, as BatchWithoutHeader shows.
    payload->index = 1;
    trans::writePrintRequestFields(*payload, fields, writeAs);
    payload->finalize();
    // No reply pointer is given, since the listening side only parses and never answers.
    client.exchange(1, version, std::move(payload), nullptr);
    server.join();
    return out;
}

TEST(PrintRequestReader, VersionsNoBuilderSends) {
    PrintRequestRecord f = sampleRequest();
    // Differs from clientMode, so the -2 expected for version 9 cannot have come from this field.
    f.extraValue1 = 9;
    // Version 9 reads what version 8 reads: the builder of 10 writes 31-33 after it.
    Received v9 = receivePrintRequest(9, f, 10);
    ASSERT_EQ(v9.result, 0);
    EXPECT_EQ(v9.record.requestVersion, 9);
    EXPECT_EQ(v9.record.extraWideText, u"wide");
    // The payload does carry 9, 2 and 5 for these fields, but a version 9 reader stops before them
    // and still succeeds. It fills in -2, 1 and 0 instead.
    EXPECT_EQ(v9.record.extraValue1, -2);
    EXPECT_EQ(v9.record.extraValue2, 1);
    EXPECT_EQ(v9.record.extraValue3, 0);

    // Values the request cannot produce, to see what version 2 does with fields it does not read:
    // queueModel keeps "earlier", while osProductType and requestKind go from 7 to 0.
    PrintRequestRecord start;
    start.queueModel = u"earlier";
    start.osProductType = 7;
    start.requestKind = 7;
    Received v2 = receivePrintRequest(2, f, 3, start);
    ASSERT_EQ(v2.result, 0);
    EXPECT_EQ(v2.record.jobText, "boot");
    EXPECT_EQ(v2.record.queueModel, u"earlier");
    EXPECT_EQ(v2.record.osProductType, 0);
    EXPECT_EQ(v2.record.requestKind, 0);

    Received v0 = receivePrintRequest(0, f, 11);
    EXPECT_EQ(v0.error, "Protocol not supported");
    // 0x8000 is -32768 as a signed 16-bit number, and is refused like version 0.
    Received negative = receivePrintRequest(0x8000, f, 11);
    EXPECT_EQ(negative.error, "Protocol not supported");
}

TEST(PrintRequestReader, ReplyEndsTheConnection) {
    Listening l;
    std::string peerAfter;
    std::thread server([&] {
        auto c = l.listener.getConnection(false, "", nullptr);
        // A fatal assertion here only leaves the thread's function; the test body goes on to the
        // join.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->getRequestCommand(), 1);
        PrintRequestRecord r;
        EXPECT_EQ(c->parsePrintRequest(r), 0);
        EXPECT_EQ(c->requestPeerAddress, "127.0.0.1");
        // 0xFFFF checks that the code stays unsigned all the way to the client.
        EXPECT_EQ(c->sendPrintRequestReply({"answer", 0xFFFF}), 0);
        // Sending the reply closed the connection, so the address can no longer be asked for and
        // "error" comes back. Code that needs it later has to use requestPeerAddress.
        peerAfter = c->getPeerAddress();
    });
    CQVLCommClass client("127.0.0.1", l.port);
    std::string reply;
    uint16_t code = 0;
    EXPECT_EQ(client.sendPrintRequestRecord(sampleRequest(), 11, reply, code), 0);
    server.join();
    EXPECT_EQ(code, 0xFFFF);
    EXPECT_EQ(reply, "answer");
    EXPECT_EQ(peerAfter, "error");
}

// Writes the fields in the order parseSessionRequest reads them; as nothing in the payload names a
// field, the order must not change. The unique id and the address come last because only some
// versions read them.
MessagePtr sessionPayload(bool withUniqueId, const std::string& address) {
    auto m = std::make_unique<CQVLMessage>();
    m->reset(128);
    m->index = 1;
    m->writeWString(u"user");
    m->writeWString(u"dom");
    m->writeWString(u"de-DE");
    m->writeWString(u"setting");
    m->writeUInt32(3);
    m->writeUInt32(4);
    m->writeUInt32(5);
    m->writeString("boot");
    m->writeUInt8(2);
    m->writeUInt32(1920);
    m->writeUInt32(1080);
    m->writeString("de-DE");
    m->writeString("1.0");
    if (withUniqueId) m->writeString("unique");
    if (!address.empty()) m->writeString(address);
    m->finalize();
    return m;
}

TEST(SessionRequestReader, VersionsAndAddresses) {
    struct Case {
        uint16_t version;
        bool uniqueId;
        std::string address;
        std::string expectedAddress;
    } cases[] = {{1, true, "", "127.0.0.1"}, {2, true, "", "127.0.0.1"}, {3, true, "10.1.2.3", "10.1.2.3"}};
    for (const auto& c : cases) {
        Listening l;
        SessionRequestRecord record;
        int result = -1;
        std::thread server([&] {
            auto conn = l.listener.getConnection(false, "", nullptr);
            ASSERT_NE(conn, nullptr);
            result = conn->parseSessionRequest(record);
            // The client's exchange waits for this reply, so it has to be sent before the main
            // thread can reach the join.
            conn->sendSessionReply("token");
        });
        CQVLCommClass client("127.0.0.1", l.port);
        MessagePtr reply;
        client.exchange(27, c.version, sessionPayload(c.uniqueId, c.address), &reply);
        server.join();
        ASSERT_EQ(result, 0);
        EXPECT_EQ(record.userName, u"user");
        EXPECT_TRUE(record.kerberosCheck);
        EXPECT_EQ(record.displayHeight, 1080u);
        // The version 1 payload also contains the id, but its reader must leave it out: the
        // version decides, not the bytes that are present.
        EXPECT_EQ(record.clientUniqueId.has_value(), c.version >= 2);
        EXPECT_EQ(record.clientAddress.toString(), c.expectedAddress);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->readString(), "token");
    }
}

TEST(SessionRequestReader, SessionCheckAndResultByte) {
    Listening l;
    int readResult = -1;
    std::string text = "untouched";
    std::thread server([&] {
        auto conn = l.listener.getConnection(false, "", nullptr);
        ASSERT_NE(conn, nullptr);
        quorvel::network::IPAddress address;
        // The payload is empty, so reading the address fails with 2 and text keeps its value. The
        // connection survives this, as the result can still be sent on it.
        readResult = conn->readClientAddress(address, text);
        // Only the low byte travels: 0x1FF arrives as 0xFF. Sending it ends the connection, so the
        // second call returns 2.
        EXPECT_EQ(conn->sendSessionResult(0x1FF), 0);
        EXPECT_EQ(conn->sendSessionResult(1), 2);
    });
    CQVLCommClass client("127.0.0.1", l.port);
    auto empty = std::make_unique<CQVLMessage>();
    empty->reset(0);
    empty->index = 1;
    empty->finalize();
    MessagePtr reply;
    client.exchange(64, 1, std::move(empty), &reply);
    server.join();
    EXPECT_EQ(readResult, 2);
    EXPECT_EQ(text, "untouched");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->size(), 6u);
    EXPECT_EQ(reply->readUInt8(), 0xFF);
}

TEST(SpoolDone, Version6RoundTripAndPrinterSettings) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    SpoolDoneAnswer a;
    a.resultCode = 3;
    a.printerAddress = "10.0.0.5";
    a.printerPort = 9100;
    a.lprQueue = "lp";
    a.snmpCommunity = u"public";
    a.snmpIndex = 1;
    a.networkPrintProtocol = 2;
    a.secureMethod = 1;
    a.uri = u"ipp://p/ipp";
    server.queueSpoolDoneAnswer(a);
    // Served second. Its empty texts and zeros must replace what the first answer left in the same
    // output variables.
    server.queueSpoolDoneAnswer(SpoolDoneAnswer{});
    CQVLCommClass c("127.0.0.1", server.port());
    uint16_t code = 0;
    std::string t1, t2;
    std::u16string w1, w2;
    uint32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    // The answer is spread over the output arguments: t1, n1 and t2 take address, port and LPR
    // queue, w1 and n2 the SNMP community and index, n3, n4 and w2 the protocol, secure method and
    // URI. Arguments of the same type are easily swapped, so each gets its own check.
    ASSERT_EQ(c.sendPrintSpoolDone("job-ref", 0x1234, 0xDEADBEEF, 9, 2, 1, -1, 3, "", code, t1, n1, t2, w1, n2,
                                   "thin-client", n3, n4, w2, {}),
              0);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(t1, "10.0.0.5");
    EXPECT_EQ(n1, 9100u);
    EXPECT_EQ(t2, "lp");
    EXPECT_EQ(w1, u"public");
    EXPECT_EQ(n2, 1u);
    EXPECT_EQ(n3, 2u);
    EXPECT_EQ(n4, 1u);
    EXPECT_EQ(w2, u"ipp://p/ipp");
    // An answer whose texts are empty and numbers 0 is read completely.
    ASSERT_EQ(c.sendPrintSpoolDone("j", 0, 0, 0, 0, 0, 0, 0, "", code, t1, n1, t2, w1, n2, "", n3, n4, w2, {}), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(w2, u"");
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    auto r = server.requests()[0];
    EXPECT_EQ(r.command, 2);
    EXPECT_EQ(r.version, 6);
    EXPECT_EQ(r.text("jobReference"), "job-ref");
    // The size has its top bit set and must stay positive, while handOverPreference must stay -1:
    // each field keeps its own signedness.
    EXPECT_EQ(r.number("jobSize"), 0xDEADBEEFll);
    EXPECT_EQ(r.number("handOverPreference"), -1);
    EXPECT_EQ(r.text("text2"), "thin-client");
}

TEST(SpoolDone, ServerClosingWithoutAnswerKeepsOutputs) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    SpoolDoneAnswer silent;
    silent.noAnswer = true;
    server.setSpoolDoneAnswer(silent);
    CQVLCommClass c("127.0.0.1", server.port());
    // Nonzero and nonempty at the start, so that an output that was cleared without an answer
    // would show.
    uint16_t code = 77;
    std::string t1 = "a", t2 = "b";
    std::u16string w1, w2;
    uint32_t n1 = 1, n2 = 2, n3 = 3, n4 = 4;
    LogCapture log;
    EXPECT_EQ(c.sendPrintSpoolDone("j", 0, 0, 0, 0, 0, 0, 0, "", code, t1, n1, t2, w1, n2, "", n3, n4, w2, log.sink()),
              2);
    EXPECT_EQ(code, 77);
    EXPECT_EQ(t1, "a");
    EXPECT_TRUE(log.has("CQVLCommClass::sendPrintSpoolDone getMessages failed")) << log.all();
    EXPECT_TRUE(log.has("CQVLCommClass::sendPrintSpoolDone getMessageIX failed"));
}

TEST(SpoolDone, Version1AndPrintStatus) {
    FakePrintServer server;
    ASSERT_TRUE(server.start());
    SpoolDoneAnswer five;
    five.resultCode = 5;
    server.setSpoolDoneAnswer(five);
    CQVLCommClass c("127.0.0.1", server.port(), std::string("127.0.0.1"));
    uint16_t code = 0;
    EXPECT_EQ(c.sendPrintSpoolDoneV1("ref", 1, 2, 3, 4, 5, code), 0);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(c.sendCommand4("job-1", 11), 0);
    EXPECT_EQ(c.sendCommand5("job-1", 12, 4), 0);
    ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(10)));
    // One-way commands may be served in any order.
    std::map<int, quorvel::testing::RecordedRequest> byCommand;
    // Keyed by command, as positions say nothing here; three entries then also prove that the
    // three commands differ.
    for (const auto& r : server.requests()) byCommand[r.command] = r;
    ASSERT_EQ(byCommand.size(), 3u);
    EXPECT_EQ(byCommand[2].version, 1);
    EXPECT_EQ(byCommand[2].number("colour"), 5);
    EXPECT_EQ(byCommand[4].number("status"), 11);
    EXPECT_EQ(byCommand[4].text("jobText"), "job-1");
    EXPECT_EQ(byCommand[5].number("pageCount"), 12);
    EXPECT_EQ(byCommand[5].number("outcome"), 4);
}

TEST(OneWay, ServerThatClosesAtOnceStillCountsAsSent) {
    // The server takes the batch and closes without a word: the command was
    // delivered, and a one-way command waits for nothing more.
    Listening l;
    uint8_t status = 0;
    std::string text;
    std::thread server([&] {
        auto c = l.listener.getRawConnection(false, "", nullptr);
        ASSERT_NE(c, nullptr);
        // A raw connection is handed over before its header is read; this call reads it.
        EXPECT_EQ(c->getRequestCommand(), 4);
        EXPECT_EQ(c->parseCommand4(status, text), 0);  // reads, then closes
    });
    CQVLCommClass c("127.0.0.1", l.port);
    EXPECT_EQ(c.sendCommand4("job", 3), 0);
    server.join();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(text, "job");
}

TEST(OneWay, BatchThatCannotBeDeliveredIsAFailure) {
    // The peer resets the connection unread; the batch is far larger than the
    // connection can hold (the receive buffer is small and nothing is read),
    // so sending it must fail whenever the reset arrives.
    CTrans listener;
    ASSERT_EQ(listener.listen("127.0.0.1", 0, 0, ""), 0);
    // Set on the listening socket, so that accepted connections start out with the small buffer;
    // setting it after accept would come too late to limit what the client can already send.
    const int small = 4096;
    ::setsockopt(listener.socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread server([&] {
        CTrans peer(listener.accept());
        // Lingering switched on with a time of 0 makes the close send a reset instead of an
        // orderly end.
        linger lg{1, 0};
        ::setsockopt(peer.socket(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        peer.closeConnection();
    });
    auto m = trans::newMessage(16u << 20);
    const std::string piece(0xFFFF, 'x');
    // 256 pieces of 65535 bytes are 16,776,960 bytes of text, almost 16 MiB.
    for (int i = 0; i < 256; ++i) m->writeString(piece);
    m->finalize();
    CQVLCommClass c("127.0.0.1", listener.localPort());
    // The counterpart to the test above: a peer that closes after reading counts as delivered, one
    // that resets without reading gives 2.
    EXPECT_EQ(c.exchange(4, 1, std::move(m), nullptr, true), 2);
    server.join();
}

TEST(Listener, UsageErrors) {
    try {
        CQVLListener bad("", 1, "");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CQVLListener server name cannot be empty!");
    }
    // Port 0 is accepted by the constructor, and by listenNow in Listening, but getConnection on
    // its own does not start listening on it and gives null.
    CQVLListener zero("127.0.0.1", 0, "");
    EXPECT_EQ(zero.getConnection(), nullptr);
    CQVLListener unusable;
    EXPECT_EQ(unusable.getConnection(), nullptr);
    // Keeps its port occupied for as long as the second listener tries to use it.
    Listening taken;
    CQVLListener second("127.0.0.1", taken.port, "");
    // Starts as true, so the false below proves that getConnection wrote it.
    bool listened = true;
    EXPECT_EQ(second.getConnection(false, "", &listened), nullptr);
    EXPECT_FALSE(listened);
}

TEST(Listener, HeaderIsReadOnceAndOnDemand) {
    Listening l;
    std::promise<int> first, second;
    std::thread server([&] {
        auto c = l.listener.getRawConnection(false, "", nullptr);
        ASSERT_NE(c, nullptr);
        first.set_value(c->getRequestCommand());
        // The header can be taken from the connection only once, so the second call has to return
        // the remembered command instead of reading again.
        second.set_value(c->getRequestCommand());
        EXPECT_EQ(c->getRequestVersion(), 7);
        // Reading the header also passes the version on to the connection object.
        EXPECT_EQ(c->sessionConnection->getVersion(), 7);
    });
    CQVLCommClass client("127.0.0.1", l.port);
    client.exchange(26, 7, nullptr, nullptr);
    EXPECT_EQ(first.get_future().get(), 26);
    EXPECT_EQ(second.get_future().get(), 26);
    server.join();
}

TEST(Listener, BatchWithoutHeader) {
    Listening l;
    std::unique_ptr<CQVLCommClass> viaGet;
    // getConnection reads the header before it returns, so it needs its own thread while the batch
    // is being sent below.
    std::thread server([&] { viaGet = l.listener.getConnection(false, "", nullptr); });
    {
        CTrans t("127.0.0.1", l.port);
        ASSERT_TRUE(t.openConnection(5, {}));
        // The batch consists of an empty payload with index 1 and nothing that could be a header.
        auto m = std::make_unique<CQVLMessage>();
        m->reset(0);
        m->index = 1;
        m->finalize();
        t.storeMessage(m);
        t.sendMessages({});
        server.join();
        EXPECT_EQ(viaGet, nullptr);
        // A read of 0 bytes means the other end closed in an orderly way.
        uint8_t b;
        EXPECT_EQ(t.readSome(&b, 1, 10), 0);  // closed by the listener
    }
    std::unique_ptr<CQVLCommClass> raw;
    int command = 0;
    std::thread rawServer([&] {
        // The raw variant returns an object even for this batch; the missing header shows only
        // when the command is asked for, as -1.
        raw = l.listener.getRawConnection(false, "", nullptr);
        command = raw->getRequestCommand();
    });
    CTrans t("127.0.0.1", l.port);
    ASSERT_TRUE(t.openConnection(5, {}));
    auto m = std::make_unique<CQVLMessage>();
    m->reset(0);
    m->index = 1;
    m->finalize();
    t.storeMessage(m);
    t.sendMessages({});
    rawServer.join();
    EXPECT_EQ(command, -1);
    // The connection stays with the object, since the batch was received and merely had no header.
    EXPECT_NE(raw->sessionConnection, nullptr);
}

TEST(Listener, PeerThatClosesGivesMinusOne) {
    Listening l;
    int command = 0;
    std::unique_ptr<CQVLCommClass> raw;
    std::thread server([&] {
        raw = l.listener.getRawConnection(false, "", nullptr);
        command = raw->getRequestCommand();
    });
    {
        CTrans t("127.0.0.1", l.port);
        // The client leaves the block without sending anything, and its end of the connection
        // closes there. Only then can the waiting header read finish.
        ASSERT_TRUE(t.openConnection(5, {}));
    }
    server.join();
    EXPECT_EQ(command, -1);
    // Also -1, but unlike a batch without header the connection is gone, so the pointer tells the
    // two cases apart.
    EXPECT_EQ(raw->sessionConnection, nullptr);
}

TEST(Listener, StopEndsAWaitingAccept) {
    Listening l;
    std::thread stopper([&] {
        // Gives the main thread time to be waiting in accept. If stop() did not wake it,
        // getConnection would never return and the test would hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        l.listener.stop();
    });
    EXPECT_EQ(l.listener.getConnection(), nullptr);
    stopper.join();
}

TEST(RequestObject, ReadErrorReplyWithoutReply) {
    auto p = connectPair();
    CQVLCommClass c;
    c.sessionConnection = std::move(p.server);
    // Closed before the read starts, so there is no reply to wait for.
    p.client->closeConnection();
    std::u16string text;
    // Preset to true, because a failed read has to set it to false itself. The fallback text, with
    // its trailing space, replaces the reply, and the connection is released.
    bool flag = true;
    EXPECT_EQ(c.readErrorReply(text, flag), 2);
    EXPECT_EQ(text, u"Error reading reply from server ");
    EXPECT_FALSE(flag);
    EXPECT_EQ(c.sessionConnection, nullptr);
}

TEST(RequestObject, DestructorClosesTheSessionConnection) {
    auto p = connectPair();
    {
        CQVLCommClass c;
        c.sessionConnection = std::move(p.server);
    }
    uint8_t b;
    // The pair outlives the inner block, so the client end is still open and sees 0, the orderly
    // end caused by the destructor.
    EXPECT_EQ(p.client->readSome(&b, 1, 10), 0);
}

}  // namespace
