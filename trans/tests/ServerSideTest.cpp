// The receiving operations of the server side, fed with hand-made requests.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/src/RsaCrypt.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using trans::CQVLCommClass;
using trans::CQVLMessage;
using trans::CTrans;
using trans::MessagePtr;

using Writer = std::function<void(CQVLMessage&)>;

// Owns both ends of one loopback connection. A test that needs later batches to be missing closes
// the client end; a test that expects a reply reads it through that end.
struct Sent {
    std::unique_ptr<CTrans> client;
    std::unique_ptr<CQVLCommClass> server;
};

// One request batch (header and message 1 written by `write`, none when
// empty) on a new connection; the server side has read the header.
Sent sendRequest(uint16_t command, uint16_t version, const Writer& write) {
    // Port 0 lets the system pick a free port, so listenNow has to run before boundPort can name
    // it. The listener ends with this function, while the accepted connection lives on in the
    // returned server object.
    trans::CQVLListener listener("127.0.0.1", 0, "");
    EXPECT_TRUE(listener.listenNow());
    Sent s;
    s.client = std::make_unique<CTrans>("127.0.0.1", listener.boundPort());
    MessagePtr header = trans::createRequestHeader(command, version);
    s.client->storeMessage(header);
    if (write) {
        MessagePtr m = trans::newMessage(64);
        write(*m);
        m->finalize();
        s.client->storeMessage(m);
    }
    // Connecting and sending come before getConnection in the same thread. That works because a
    // listening TCP socket completes a connect before it is accepted, and the small batch waits in
    // the socket buffers.
    EXPECT_TRUE(s.client->openConnection(10, {}));
    EXPECT_TRUE(s.client->sendMessages({}));
    s.server = listener.getConnection();
    EXPECT_NE(s.server, nullptr);
    return s;
}

// Sends one more batch holding message `index` on the client side.
void sendBatch(CTrans& t, const Writer& write, uint8_t index = 1) {
    MessagePtr m = trans::newMessage(64, index);
    write(*m);
    m->finalize();
    t.storeMessage(m);
    t.sendMessages({});
}

// Gives the text of the TransException thrown by f, or an empty string when f returns normally, so
// one comparison catches both a missing throw and a wrong message. Other exception types pass
// through to the test.
std::string protocolError(const std::function<void()>& f) {
    try {
        f();
    } catch (const trans::TransException& e) {
        return e.what();
    }
    return "";
}

// Writes message 1 of command 17 in wire order. The -1 has to come back as valueC and the last of
// the five flags, 5, as fifthFlag, so a field skipped or read twice on the way shows there.
void searchFields(CQVLMessage& m, bool sixth) {
    m.writeWString(u"a");
    m.writeWString(u"b");
    m.writeInt32(-1);
    m.writeUInt32(5);
    for (int i = 0; i < 4; ++i) m.writeWString(u"f");
    m.writeInt16(2);
    for (uint8_t f : {1, 2, 3, 0, 5}) m.writeUInt8(f);
    if (sixth) m.writeUInt8(1);
}

TEST(ServerSide, SearchSixthFlagByVersion) {
    struct Case {
        uint16_t version;
        bool sent;
        uint8_t expected;
    };
    // Version 10 carries a sixth flag, and its value 1 is read. Version 9 carries none and the
    // parser writes 0. Version 8 carries none either, but the parser leaves the field alone, so
    // the 77 set below survives.
    const Case cases[] = {{10, true, 1}, {9, false, 0}, {8, false, 77}};
    for (const Case& k : cases) {
        Sent s = sendRequest(17, k.version, [&](CQVLMessage& m) { searchFields(m, k.sent); });
        trans::SearchPrinterRequest r;
        r.sixthFlag = 77;
        ASSERT_EQ(s.server->parseCommand17(r), 0);
        EXPECT_EQ(r.sixthFlag, k.expected) << k.version;
        EXPECT_EQ(r.valueC, -1);
        EXPECT_EQ(r.fifthFlag, 5);
    }
    Sent s = sendRequest(17, 0, [](CQVLMessage& m) { searchFields(m, true); });
    trans::SearchPrinterRequest r;
    EXPECT_EQ(protocolError([&] { s.server->parseCommand17(r); }), "Protocol not supported");
}

// The length field counts the raw block that follows the batch, not anything in this message. A
// test that expects success with length 3 must therefore send three more bytes.
void command10Fields(CQVLMessage& m, int32_t length) {
    m.writeInt32(1);
    m.writeInt32(2);
    for (int i = 0; i < 4; ++i) m.writeWString(u"w");
    m.writeString("n");
    m.writeWString(u"w6");
    m.writeInt32(3);
    m.writeInt32(4);
    m.writeUInt16(5);
    m.writeWString(u"w7");
    m.writeInt32(length);
    m.writeInt16(6);
}

TEST(ServerSide, Command10VersionIsTestedBeforeTheBlock) {
    const uint8_t data[] = {9, 8, 7};
    {
        Sent s = sendRequest(10, 9, [](CQVLMessage& m) { command10Fields(m, 3); });
        // sendData runs on its own thread so that it and the parser can wait for each other. The
        // future is declared after s and so destroyed before it; coming from std::async, it joins
        // the thread while the client still exists.
        auto sender = std::async(std::launch::async, [&] { return s.client->sendData(data, 3); });
        trans::Command10Request r;
        std::unique_ptr<uint8_t[]> block;
        uint32_t length = 0;
        ASSERT_EQ(s.server->parseCommand10(r, block, length), 0);
        EXPECT_TRUE(sender.get());
        EXPECT_EQ(r.number6, 6);
        ASSERT_EQ(length, 3u);
        EXPECT_EQ(block[2], 7);
        EXPECT_EQ(s.server->sessionConnection, nullptr);
    }
    // Under version 10 the fields are read first and the version test throws after them. No block
    // is sent here, so the parser has to stop before it tries to read one.
    Sent s = sendRequest(10, 10, [](CQVLMessage& m) { command10Fields(m, 3); });
    trans::Command10Request r;
    std::unique_ptr<uint8_t[]> block;
    uint32_t length = 0;
    EXPECT_EQ(protocolError([&] { s.server->parseCommand10(r, block, length); }), "Protocol not supported");
    EXPECT_EQ(r.text7, u"w7");  // the message was read
    EXPECT_EQ(block, nullptr);
}

TEST(ServerSide, CounterListCountOf0x8000ReadsNoBatches) {
    Sent s = sendRequest(40, 2, [](CQVLMessage& m) {
        m.writeString("dev");
        m.writeUInt8(1);
        // As a signed 16-bit number 0x8000 is -32768, a count for which no batch is read: the
        // result is 0 with an empty list although nothing follows the request. Command 41 takes
        // the same bits differently, as its own test shows.
        m.writeUInt16(0x8000);
    });
    std::string text;
    uint8_t kind = 0;
    std::vector<trans::CounterEntry> list;
    ASSERT_EQ(s.server->parseCommand40(text, kind, &list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(s.server->sessionConnection, nullptr);
}

TEST(ServerSide, CounterListWithAMissingBatch) {
    Sent s = sendRequest(41, 2, [](CQVLMessage& m) {
        m.writeString("dev");
        m.writeUInt8(1);
        m.writeUInt16(1);
        m.writeUInt16(1);
    });
    sendBatch(*s.client, [](CQVLMessage& m) {
        m.writeUInt16(1);
        m.writeUInt16(2);
        m.writeString("a");
    });
    // The batch already sent is still delivered after the close. The next read then meets the end
    // of the connection instead of waiting for the second list.
    s.client->closeConnection();
    std::string text, peer;
    uint8_t kind = 0;
    int version = 0;
    std::vector<trans::CounterEntry> first, second;
    // Result 1 does not mean empty outputs: the entry read before the loss stays in first, and
    // version and peer are filled in too.
    EXPECT_EQ(s.server->parseCommand41(text, kind, peer, version, &first, &second), 1);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(version, 2);
    EXPECT_EQ(peer, "127.0.0.1");
}

// Command 41's counts are unsigned: 0x8000 asks for that many batches, so
// the one batch sent is read and the missing rest gives 1.
TEST(ServerSide, Command41CountsAreUnsigned) {
    Sent s = sendRequest(41, 1, [](CQVLMessage& m) {
        m.writeString("dev");
        m.writeUInt8(1);
        m.writeUInt16(0x8000);
    });
    sendBatch(*s.client, [](CQVLMessage& m) {
        m.writeUInt16(1);
        m.writeUInt16(2);
    });
    s.client->closeConnection();
    std::string text, peer;
    uint8_t kind = 0;
    int version = 0;
    std::vector<trans::CounterEntry> first;
    // 32768 batches are wanted and one arrives, so reading ends at the closed connection. Version
    // 1 has one count only, hence the null second list.
    EXPECT_EQ(s.server->parseCommand41(text, kind, peer, version, &first, nullptr), 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].secondValue, 2);
    EXPECT_EQ(version, 1);
}

// Command 7 whose pair batch does not come gives 2; the package is not
// waited for.
TEST(ServerSide, Command7WithoutItsPairBatchGivesTwo) {
    Sent s = sendRequest(7, 9, [](CQVLMessage& m) {
        for (const char16_t* t : {u"pkg", u"a", u"b", u"c"}) m.writeWString(t);
        m.writeUInt16(1);
        for (uint16_t v : {1, 2, 3}) m.writeUInt16(v);
    });
    s.client->closeConnection();
    trans::DriverPackageUpload upload;
    std::u16string fileName = u"pkg.cab";
    // The path need not exist, because the call ends at the missing pair batch before any package
    // data could be stored. The fields of message 1 have been handed out by then.
    EXPECT_EQ(s.server->parseCommand7(upload, "/nonexistent", fileName), 2);
    EXPECT_EQ(upload.text1, u"pkg");
    EXPECT_TRUE(upload.files.empty());
    EXPECT_EQ(s.server->sessionConnection, nullptr);
}

TEST(ServerSide, Command33ReplyOnlyForVersion1) {
    Sent s = sendRequest(33, 2, [](CQVLMessage& m) {
        m.writeString("a");
        m.writeString("b");
    });
    std::string a, b, peer;
    ASSERT_EQ(s.server->parseCommand33(a, b, peer), 0);
    EXPECT_EQ(a, "a");
    // The request was version 2, so no reply goes out: the call gives 2 and closes the socket but
    // keeps the connection object. A non-null sessionConnection is thus no proof of an open
    // connection.
    EXPECT_EQ(s.server->sendCommand33Reply("x", 1, "y", 2), 2);
    ASSERT_NE(s.server->sessionConnection, nullptr);  // closed, still held
    EXPECT_EQ(s.server->sessionConnection->socket(), CTrans::kNoSocket);
    EXPECT_EQ(transtest::drain(*s.client).size(), 0u);
}

TEST(ServerSide, SingleTextReadersAndTheirVersions) {
    using Reader = int (CQVLCommClass::*)(std::string&);
    struct Case {
        const char* name;
        Reader reader;
        uint16_t version;
        int result;  // -1: throws "Protocol not supported"
    };
    // Each row sends command number 59, so the version alone decides. Refusal comes in two styles:
    // the first two readers return 2, the strict and up-to-2 readers throw. Version 0 passes the
    // up-to-2 reader but not the second strict one.
    const Case cases[] = {
        {"text", &CQVLCommClass::parseTextRequest, 1, 0},
        {"text", &CQVLCommClass::parseTextRequest, 2, 2},
        {"v2", &CQVLCommClass::parseTextRequestV2, 2, 0},
        {"v2", &CQVLCommClass::parseTextRequestV2, 3, 2},
        {"strict", &CQVLCommClass::parseTextRequestStrict, 1, 0},
        {"strict", &CQVLCommClass::parseTextRequestStrict, 2, -1},
        {"strict2", &CQVLCommClass::parseTextRequestStrict2, 0, -1},
        {"up to 2", &CQVLCommClass::parseTextRequestUpToV2, 0, 0},
        {"up to 2", &CQVLCommClass::parseTextRequestUpToV2, 3, -1},
    };
    for (const Case& k : cases) {
        Sent s = sendRequest(59, k.version, [](CQVLMessage& m) { m.writeString("job"); });
        std::string text;
        if (k.result < 0) {
            // unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer
            // from get().
            EXPECT_EQ(protocolError([&] { (s.server.get()->*k.reader)(text); }), "Protocol not supported") << k.name;
        } else {
            EXPECT_EQ((s.server.get()->*k.reader)(text), k.result) << k.name << " " << k.version;
            EXPECT_EQ(text, k.result == 0 ? "job" : "") << k.name;
        }
    }
    Sent s = sendRequest(59, 1, {});
    std::string text;
    EXPECT_EQ(s.server->parseTextRequest(text), 1);
}

TEST(ServerSide, ValueAndTwoTextsAnswersUnlessSuppressed) {
    for (bool suppress : {false, true}) {
        Sent s = sendRequest(70, 1, [](CQVLMessage& m) {
            m.writeUInt16(0x1234);
            m.writeString("a");
            m.writeString("b");
        });
        // The flag must be set before the parse call, because that call sends the answer itself.
        s.server->serverFlag1 = suppress;
        std::string peer, a, b;
        uint16_t value = 0;
        ASSERT_EQ(s.server->parseValueAndTwoTexts(peer, value, a, b), 0);
        EXPECT_EQ(value, 0x1234);
        EXPECT_EQ(b, "b");
        EXPECT_EQ(peer, "127.0.0.1");
        // The answer is one byte, the low half of the value: 0x1234 gives 0x34. When it is
        // suppressed, the lookup of message 1 gives null.
        s.client->getMessages({}, nullptr, 10);
        MessagePtr answer = s.client->getMessageIX(1);
        if (suppress) {
            EXPECT_EQ(answer, nullptr);
        } else {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer->readUInt8(), 0x34);
        }
    }
}

TEST(ServerSide, WideTextStatusAndBlock) {
    struct Case {
        std::u16string text;
        uint8_t status;
        bool block;
    };
    // A block follows for status 0 and 5, but not for status 1 and not after an empty text. In the
    // last two cases nobody sends one, so the parser must return without waiting.
    const Case cases[] = {{u"t", 0, true}, {u"t", 5, true}, {u"t", 1, false}, {u"", 0, false}};
    const uint8_t data[] = {1, 2};
    for (const Case& k : cases) {
        Sent s = sendRequest(71, 1, [&](CQVLMessage& m) {
            m.writeWString(k.text);
            m.writeUInt8(k.status);
        });
        // Stays without a thread when no block is due. Calling get() on such a future is not
        // allowed, so the check below tests k.block again.
        std::future<bool> sender;
        if (k.block) sender = std::async(std::launch::async, [&] { return s.client->sendData(data, 2); });
        std::string text;
        uint8_t status = 0;
        std::vector<uint8_t> block;
        // With no place to put a block the call gives 1 and consumes nothing, which leaves the
        // same request for the second call.
        EXPECT_EQ(s.server->parseWideTextStatusAndBlock(text, status, nullptr), 1);
        ASSERT_EQ(s.server->parseWideTextStatusAndBlock(text, status, &block), 0);
        if (k.block) {
            EXPECT_TRUE(sender.get());
        }
        EXPECT_EQ(block.size(), k.block ? 2u : 0u) << int(k.status);
    }
}

TEST(ServerSide, FlagReadersAndTheirConnections) {
    {
        Sent s = sendRequest(38, 1, [](CQVLMessage& m) {
            m.writeString("a");
            m.writeString("b");
            m.writeUInt8(2);
        });
        std::string a, b;
        bool flag = false;
        // The readers in this test do not agree on what true means. Here false is success; the
        // connection is then dropped, so the second call has nothing to read and gives true. The
        // flag byte 2 counts as true.
        EXPECT_FALSE(s.server->parseTwoTextsAndFlagOnce(a, b, flag));
        EXPECT_TRUE(flag);
        EXPECT_EQ(s.server->sessionConnection, nullptr);
        EXPECT_TRUE(s.server->parseTwoTextsAndFlagOnce(a, b, flag));
    }
    {
        Sent s = sendRequest(35, 4, [](CQVLMessage& m) { m.writeString("job"); });
        std::string text = "kept";
        uint16_t v1 = 0, v2 = 0, v3 = 0;
        uint32_t v4 = 0;
        uint8_t kind = 0;
        int layout = 0;
        // A version that is not read also gives false, the value that meant success above. Only
        // the untouched outputs show the difference.
        EXPECT_FALSE(s.server->parseCommand35(text, v1, v2, v3, v4, kind, layout));
        EXPECT_EQ(text, "kept");  // another version reads nothing
        EXPECT_EQ(layout, 0);
        EXPECT_TRUE(s.server->parseCommand35(text, v1, v2, v3, v4, kind, layout));
    }
    {
        Sent s = sendRequest(21, 1, [](CQVLMessage& m) {
            m.writeString("ref");
            m.writeUInt16(2);
        });
        std::string text;
        uint16_t value = 0;
        // The opposite sense: true is success, and the repeated call gives false.
        EXPECT_TRUE(s.server->parseTextAndValue(text, value));
        EXPECT_EQ(value, 2);
        EXPECT_FALSE(s.server->parseTextAndValue(text, value));
    }
    {
        Sent s = sendRequest(47, 3, [](CQVLMessage& m) { m.writeString("x"); });
        trans::Command47Request r;
        EXPECT_EQ(s.server->parseCommand47(r), 2);
    }
}

TEST(ServerSide, SpoolDoneVersions) {
    struct Case {
        uint16_t version;
        bool copies, text1, text2;
    };
    // Newer versions append to the message: the version 3 row adds a signed byte and the copies,
    // version 4 the first text, version 6 the second. What a version lacks is handled in two ways:
    // copies becomes 0, while the texts keep the "-" set by the test.
    const Case cases[] = {{1, false, false, false}, {3, true, false, false}, {4, true, true, false},
                          {6, true, true, true}};
    for (const Case& k : cases) {
        Sent s = sendRequest(2, k.version, [&](CQVLMessage& m) {
            m.writeString("ref");
            m.writeUInt16(3);
            m.writeUInt32(4);
            m.writeUInt16(9);
            m.writeUInt8(1);
            m.writeUInt8(2);
            if (k.copies) {
                m.writeInt8(-1);
                m.writeInt16(5);
            }
            if (k.text1) m.writeString("t1");
            if (k.text2) m.writeString("t2");
        });
        std::string reference, t1 = "-", t2 = "-";
        uint16_t pages = 0, paper = 0, copies = 0;
        uint32_t size = 0;
        uint8_t duplex = 0, colour = 0, handOver = 0, version = 0;
        ASSERT_EQ(s.server->parseCommand2(reference, pages, size, paper, duplex, colour, handOver, copies, t1, t2,
                                          version),
                  0);
        EXPECT_EQ(version, k.version);
        EXPECT_EQ(copies, k.copies ? 5 : 0);
        EXPECT_EQ(t1, k.text1 ? "t1" : "-");
        EXPECT_EQ(t2, k.text2 ? "t2" : "-");
        // The reply uses the connection the request came on, so parseCommand2 must leave it open.
        // Checking the first and the last field read back reveals a shift in the ones between.
        ASSERT_EQ(s.server->sendCommand2Reply(7, "a", 1, "b", u"c", 2, 3, 4, u"d"), 0);
        s.client->getMessages({}, nullptr, 10);
        MessagePtr reply = s.client->getMessageIX(1);
        ASSERT_NE(reply, nullptr);
        trans::SpoolDoneReply r;
        trans::readSpoolDoneReply(*reply, r);
        EXPECT_EQ(r.resultCode, 7);
        EXPECT_EQ(r.wideText2, u"d");
    }
}

TEST(ServerSide, JobRecordLayoutByVersion) {
    trans::SyncJobRecord sent;
    sent.osProductType = 3;
    sent.jobFlag = -1;
    sent.jobText = "t";
    for (uint16_t version : {1, 2, 3}) {
        Sent s = sendRequest(14, version, [](CQVLMessage& m) { m.writeUInt16(1); });
        sendBatch(
            *s.client,
            [&](CQVLMessage& m) {
                // The writer is given no version, so the same record is sent three times and the
                // parser decides how much to take. Version 1 leaves the three checked fields at
                // their defaults, version 2 reads osProductType, version 3 also jobFlag and
                // jobText.
                trans::writeSyncJobRecord(m, sent);
            },
            2);
        uint16_t count = 0;
        std::vector<trans::SyncJobRecord> records;
        ASSERT_EQ(s.server->parseCommand14(count, records), 0);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].osProductType, version >= 2 ? 3 : 0);
        EXPECT_EQ(records[0].jobFlag, version >= 3 ? -1 : 0);
        EXPECT_EQ(records[0].jobText, version >= 3 ? "t" : "");
    }
}

TEST(ServerSide, HookedQueueVersions) {
    for (uint16_t version : {1, 2}) {
        Sent s = sendRequest(13, version, [&](CQVLMessage& m) {
            m.writeString("t1");
            for (int i = 0; i < 5; ++i) m.writeWString(u"w");
            m.writeString("t7");
            m.writeWString(u"t8");
            if (version == 2) {
                m.writeString("t9");
                m.writeInt8(-1);
            }
        });
        trans::HookedQueueRequest r;
        std::string peer;
        ASSERT_EQ(s.server->parseCommand13(r, peer), 0);
        EXPECT_EQ(r.text8, u"t8");
        EXPECT_EQ(r.text9, version == 2 ? "t9" : "");
        EXPECT_EQ(peer, "127.0.0.1");
    }
    Sent s = sendRequest(13, 3, [](CQVLMessage& m) { m.writeString("t1"); });
    trans::HookedQueueRequest r;
    std::string peer;
    EXPECT_EQ(protocolError([&] { s.server->parseCommand13(r, peer); }), "Protocol not supported");
}

TEST(ServerSide, ReplyVersionTests) {
    Sent s = sendRequest(57, 2, [](CQVLMessage& m) { m.writeString("t"); });
    // These replies refuse version 2 by throwing and leave the connection usable: sendByteReply
    // further down still succeeds on it, and that call is the one that releases it.
    EXPECT_EQ(protocolError([&] { s.server->sendByteReplyV1(1); }), "Protocol not supported");
    EXPECT_EQ(protocolError([&] { s.server->sendShortReply(1); }), "Protocol not supported");
    EXPECT_EQ(protocolError([&] { s.server->sendCommand56Reply(1, u""); }), "Protocol not supported");
    std::vector<ClientRequestAction> none;
    Sent v3 = sendRequest(30, 3, [](CQVLMessage& m) { m.writeString("t"); });
    EXPECT_EQ(protocolError([&] { v3.server->sendCommand30Reply(none); }), "Protocol not supported");
    ASSERT_EQ(s.server->sendByteReply(5), 0);
    EXPECT_EQ(s.server->sessionConnection, nullptr);
}

TEST(ServerSide, CredentialBlocksAreBoundedAndDecrypted) {
    trans::RsaContext rsa;
    rsa.rsaInit();
    ASSERT_TRUE(rsa.rsaMakeKey());
    const std::string pub = rsa.rsaExportPublicKey(), priv = rsa.rsaExportPrivateKey();
    Sent s = sendRequest(56, 1, [](CQVLMessage& m) {
        m.writeInt8(0);
        m.writeString("tok");
    });
    auto sender = std::async(std::launch::async, [&] {
        for (const char16_t* text : {u"user", u"pass"}) {
            const std::u16string cipher = rsa.rsaEncryptWide(text, pub);
            std::vector<uint8_t> bytes;
            // The cipher text is a string of 16-bit units, each sent low byte first: a unit 0x1234
            // goes out as 0x34, 0x12.
            for (char16_t u : cipher) {
                bytes.push_back(static_cast<uint8_t>(u));
                bytes.push_back(static_cast<uint8_t>(u >> 8));
            }
            s.client->sendData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
        // The third block announces more than a credential can be.
        const uint8_t huge[4] = {0, 0, 0, 1};
        // sendRaw puts just the four length bytes on the wire. Read low byte first they mean
        // 0x01000000, or 16777216 bytes, and no data follows, so the parser has to refuse on the
        // number alone. The two credentials decrypted earlier stay filled in.
        s.client->sendRaw(huge, 4);
    });
    int8_t status = 0;
    std::string token;
    std::u16string first, second, third;
    EXPECT_EQ(s.server->parseCommand56(status, token, first, second, third, priv), 1);
    sender.get();
    EXPECT_EQ(first, u"user");
    EXPECT_EQ(second, u"pass");
    EXPECT_EQ(third, u"");
}

}  // namespace
