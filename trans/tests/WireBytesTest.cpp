// The messages of the print path, byte for byte. Every expected byte below is
// written out by hand from the field tables of the protocol (field order,
// widths, little-endian numbers, u16 byte lengths, batch count, length and
// checksum), never produced by the code under test. Each writer must produce
// these bytes and each reader must read these bytes back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/Hex.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/CQVLListener.h"
#include "trans/src/TypedMessages.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using trans::CQVLCommClass;
using trans::CQVLListener;
using trans::CTrans;
using Bytes = std::vector<uint8_t>;
using Commence = CQVLCommClass::PrintCommenceExArguments;

const auto hex = quorvel::testing::hexBytes;

// A peer on 127.0.0.1 that takes one batch off the first connection as raw
// bytes, answers with `answer` (nothing when empty) and waits for the other
// side to close.
class BatchCatcher {
public:
    explicit BatchCatcher(Bytes answer = {}) : answer_(std::move(answer)) {
        EXPECT_EQ(listener_.listen("127.0.0.1", 0, 0, ""), 0);
        port = listener_.localPort();
        thread_ = std::thread([this] {
            const int socket = listener_.accept();
            if (socket == CTrans::kNoSocket) return;
            CTrans c(socket);
            Bytes head(9);
            if (c.readExact(head.data(), 9, 20) != 9) return;
            const uint32_t length = head[1] | head[2] << 8 | head[3] << 16 | static_cast<uint32_t>(head[4]) << 24;
            Bytes all = head;
            all.resize(9 + length);
            if (length != 0 && c.readExact(all.data() + 9, length, 20) != static_cast<int>(length)) return;
            received_ = all;
            if (!answer_.empty()) c.sendRaw(answer_.data(), answer_.size());
            uint8_t b;
            c.readSome(&b, 1, 20);  // until the other side closes
        });
    }
    ~BatchCatcher() {
        listener_.abortAccept();
        if (thread_.joinable()) thread_.join();
    }
    // The batch that arrived (waits for the peer to finish).
    Bytes received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    uint16_t port = 0;

private:
    Bytes answer_;
    CTrans listener_;
    Bytes received_;
    std::thread thread_;
};

// Sends `batch` as raw bytes to a listener, checks the command its header
// names, hands the accepted connection to `serve` and returns the raw bytes
// that came back until the connection closed.
Bytes deliver(const Bytes& batch, int command, const std::function<void(CQVLCommClass&)>& serve) {
    CQVLListener listener("127.0.0.1", 0, "");
    EXPECT_TRUE(listener.listenNow());
    std::thread server([&] {
        if (auto c = listener.getRawConnection(false, "", nullptr)) {
            EXPECT_EQ(c->getRequestCommand(), command);
            try {
                serve(*c);
            } catch (const trans::TransException& e) {  // the library's misuse texts
                ADD_FAILURE() << e.what();
            }
        }
    });
    CTrans client("127.0.0.1", listener.boundPort());
    Bytes back;
    if (client.openConnection(10, {})) {
        client.sendRaw(batch.data(), batch.size());
        back = transtest::drain(client);
    }
    listener.stop();
    server.join();
    return back;
}

}  // namespace

// ---- command 1, the print request ------------------------------------------------

namespace {

struct Field {
    const char* bytes;
    const char* name;
};

// The payload fields of version 11 in wire order; version v sends the first n.
const Field kPrintRequestFields[] = {
    {"04 00 75 00 E9 00", "wstr 1 user name"},
    {"06 00 64 00 6F 00 6D 00", "wstr 2 domain"},
    {"06 00 64 00 F6 00 63 00", "wstr 3 document name"},
    {"03 00 71 C3 A9", "str 4 queue name"},
    {"03 00 63 69 64", "str 5 client identifier"},
    {"03 00 64 72 76", "str 6 driver package identifier"},
    {"03 00 63 66 67", "str 7 configuration identifier"},
    {"02 00 73 31", "str 8 spare text 1"},
    {"02 00 73 32", "str 9 spare text 2"},
    {"01 80", "i16 10 client mode"},
    {"0A 00 00 00", "i32 11 OS major version"},
    {"02 00 00 80", "i32 12 OS minor version"},
    {"02 01", "u16 13 service-pack major"},
    {"04 03", "u16 14 service-pack minor"},
    {"09 00", "u16 15 processor architecture"},
    {"0A 00 65 00 6E 00 2D 00 55 00 53 00", "wstr 16 locale name"},
    {"11 00 00 00", "i32 17 job value 1"},
    {"22 00 00 00", "i32 18 job value 2"},
    {"FF FF FF FF", "i32 19 job value 3"},
    {"02 00 6A 74", "str 20 job text"},
    {"00", "i8 21 reserved"},
    {"06 00 4D 00 64 00 6C 00", "wstr 22 queue model"},
    {"04 00 77 00 73 00", "wstr 23 machine name"},
    {"06 00 6E 00 66 00 79 00", "wstr 24 notify name"},
    {"03", "u8 25 OS product type"},
    {"81", "i8 26 request kind"},
    {"02 00 78 74", "str 27 extra text"},
    {"01", "i8 28 flag"},
    {"78 56 34 12", "i32 29 extra number"},
    {"04 00 78 00 77 00", "wstr 30 extra wide text"},
    {"05 00", "i16 31 extra value 1"},
    {"06 00", "i16 32 extra value 2"},
    {"F9 FF", "i16 33 extra value 3"},
    {"01", "bool 34 guest print requested"},
};

struct PrintRequestVersion {
    uint16_t version;
    size_t fields;
    const char* batchHead;    // count, data length, checksum of the batch
    const char* messageHead;  // index 1 and the payload message's size
};

const PrintRequestVersion kPrintRequestVersions[] = {
    {1, 16, "02 5C 00 00 00 7E 0E 00 00", "01 53 00 00 00"},
    {3, 22, "02 75 00 00 00 CB 14 00 00", "01 6C 00 00 00"},
    {5, 24, "02 83 00 00 00 1C 17 00 00", "01 7A 00 00 00"},
    {6, 25, "02 84 00 00 00 21 17 00 00", "01 7B 00 00 00"},
    {7, 26, "02 85 00 00 00 A4 17 00 00", "01 7C 00 00 00"},
    {10, 33, "02 9A 00 00 00 B5 1C 00 00", "01 91 00 00 00"},
    {11, 34, "02 9B 00 00 00 B8 1C 00 00", "01 92 00 00 00"},
};

// Batch head, payload message, then the request header (stored first, so last).
Bytes printRequestBatch(const PrintRequestVersion& v) {
    Bytes b = hex(v.batchHead);
    for (uint8_t x : hex(v.messageHead)) b.push_back(x);
    for (size_t i = 0; i < v.fields; ++i)
        for (uint8_t x : hex(kPrintRequestFields[i].bytes)) b.push_back(x);
    for (uint8_t x : hex("00 09 00 00 00")) b.push_back(x);
    b.push_back(static_cast<uint8_t>(v.version));
    for (uint8_t x : hex("00 01 00")) b.push_back(x);
    return b;
}

const char* const kPrintRequestReply =
    "01 0D 00 00 00 D8 02 00 00"  // batch: 1 message, 13 bytes, checksum 0x2D8
    " 01 0D 00 00 00"             // message 1, 13 bytes
    " 02 80"                      // u16 result code
    " 04 00 72 C3 A9 66";         // str reply text "réf"

// Calls the operation of `version` with the values of kPrintRequestFields
// (its arguments come in another order than the fields).
int sendPrintRequestVersion(CQVLCommClass& c, uint16_t version, std::string& reply, uint16_t& code) {
    const std::u16string user = u"u\u00e9", domain = u"dom", document = u"d\u00f6c", locale = u"en-US";
    const std::string clientId = "cid", queue = "q\xC3\xA9", driver = "drv", config = "cfg", s1 = "s1", s2 = "s2";
    const uint16_t mode = 0x8001, spMajor = 0x0102, spMinor = 0x0304, arch = 9;
    const uint32_t osMajor = 10, osMinor = 0x80000002;
    const std::u16string model = u"Mdl", machine = u"ws", notify = u"nfy";
    const uint32_t job1 = 0x11, job2 = 0x22, job3 = 0xFFFFFFFF;
    const std::string jobText = "jt";
    const uint8_t productType = 3, kind = 0x81;
    switch (version) {
        case 1:
            return c.sendPrintRequestV1(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                        osMinor, spMajor, spMinor, arch, locale, reply, code);
        case 3:
            return c.sendPrintRequestV3(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                        osMinor, spMajor, spMinor, arch, locale, model, job1, job2, job3, jobText,
                                        reply, code);
        case 5:
            return c.sendPrintRequestV5(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                        osMinor, spMajor, spMinor, arch, locale, model, job1, job2, job3, jobText,
                                        machine, notify, reply, code);
        case 6:
            return c.sendPrintRequestV6(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                        osMinor, spMajor, spMinor, arch, productType, locale, model, job1, job2, job3,
                                        jobText, machine, notify, reply, code);
        case 7:
            return c.sendPrintRequestV7(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                        osMinor, spMajor, spMinor, arch, productType, locale, model, job1, job2, job3,
                                        jobText, machine, notify, kind, reply, code);
        case 10:
            return c.sendPrintRequest(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                      osMinor, spMajor, spMinor, arch, productType, locale, model, job1, job2, job3,
                                      jobText, machine, notify, kind, reply, code, "xt", true, 0x12345678, u"xw", 5, 6,
                                      -7, {});
        default:
            return c.sendPrintRequest(user, domain, document, clientId, queue, driver, config, s1, s2, mode, osMajor,
                                      osMinor, spMajor, spMinor, arch, productType, locale, model, job1, job2, job3,
                                      jobText, machine, notify, kind, reply, code, "xt", true, 0x12345678, u"xw", 5, 6,
                                      -7, true, {});
    }
}

}  // namespace

TEST(PrintRequestBytes, EveryVersionWritesItsFieldsAndReadsTheReply) {
    for (const PrintRequestVersion& v : kPrintRequestVersions) {
        SCOPED_TRACE(::testing::Message() << "version " << v.version);
        BatchCatcher server(hex(kPrintRequestReply));
        CQVLCommClass c("127.0.0.1", server.port);
        std::string reply;
        uint16_t code = 0;
        EXPECT_EQ(sendPrintRequestVersion(c, v.version, reply, code), 0);
        EXPECT_EQ(server.received(), printRequestBatch(v));
        EXPECT_EQ(code, 0x8002);
        EXPECT_EQ(reply, "r\xC3\xA9" "f");
    }
}

TEST(PrintRequestBytes, TheServerSideReadsEveryVersionAndWritesTheReply) {
    for (const PrintRequestVersion& v : kPrintRequestVersions) {
        SCOPED_TRACE(::testing::Message() << "version " << v.version);
        PrintRequestRecord r;
        int parsed = -1;
        const Bytes back = deliver(printRequestBatch(v), 1, [&](CQVLCommClass& c) {
            parsed = c.parsePrintRequest(r);
            c.sendPrintRequestReply({"r\xC3\xA9" "f", 0x8002});
        });
        EXPECT_EQ(parsed, 0);
        EXPECT_EQ(back, hex(kPrintRequestReply));
        EXPECT_EQ(r.requestVersion, v.version);
        EXPECT_EQ(r.userName, u"u\u00e9");
        EXPECT_EQ(r.domain, u"dom");
        EXPECT_EQ(r.documentName, u"d\u00f6c");
        EXPECT_EQ(r.queueName, "q\xC3\xA9");
        EXPECT_EQ(r.clientIdentifier, "cid");
        EXPECT_EQ(r.driverPackageId, "drv");
        EXPECT_EQ(r.configurationId, "cfg");
        EXPECT_EQ(r.spareText1, "s1");
        EXPECT_EQ(r.spareText2, "s2");
        EXPECT_EQ(r.clientMode, -32767);
        EXPECT_EQ(r.osMajor, 10u);
        EXPECT_EQ(r.osMinor, 0x80000002u);
        EXPECT_EQ(r.servicePackMajor, 0x0102);
        EXPECT_EQ(r.servicePackMinor, 0x0304);
        EXPECT_EQ(r.processorArchitecture, 9);
        EXPECT_EQ(r.localeName, u"en-US");
        if (v.fields >= 22) {
            EXPECT_EQ(r.jobValue1, 0x11u);
            EXPECT_EQ(r.jobValue2, 0x22u);
            EXPECT_EQ(r.jobValue3, 0xFFFFFFFFu);
            EXPECT_EQ(r.jobText, "jt");
            EXPECT_FALSE(r.reserved);
            EXPECT_EQ(r.queueModel, u"Mdl");
        }
        if (v.fields >= 24) {
            EXPECT_EQ(r.machineName, u"ws");
            EXPECT_EQ(r.notifyName, u"nfy");
        }
        EXPECT_EQ(r.osProductType, v.fields >= 25 ? 3 : 0);
        EXPECT_EQ(r.requestKind, v.fields >= 26 ? 0x81 : 0);
        if (v.fields >= 33) {
            EXPECT_EQ(r.extraText, "xt");
            EXPECT_TRUE(r.flag);
            EXPECT_EQ(r.extraNumber, 0x12345678u);
            EXPECT_EQ(r.extraWideText, u"xw");
            EXPECT_EQ(r.extraValue1, 5);
            EXPECT_EQ(r.extraValue2, 6);
            EXPECT_EQ(r.extraValue3, 0xFFF9);
        }
        EXPECT_EQ(r.guestPrintRequested, v.fields >= 34);
    }
}

// ---- command 2 (spool done), commands 4 and 5 --------------------------------------

namespace {

const char* const kSpoolDoneV6 =
    "02 29 00 00 00 6A 05 00 00"  // batch: 2 messages, 41 bytes, checksum 0x56A
    " 01 20 00 00 00"             // message 1, 32 bytes
    " 04 00 6A 72 C3 A9"          // str 1 job reference "jré"
    " 01 80"                      // u16 2 total pages
    " 04 03 02 01"                // u32 3 job size
    " 09 00"                      // u16 4 paper size
    " 03"                         // u8 5 duplex
    " 02"                         // u8 6 colour
    " FF"                         // i8 7 hand-over preference
    " 03 02"                      // i16 8 copies
    " 02 00 74 31"                // str 9 text 1
    " 02 00 74 32"                // str 10 text 2
    " 00 09 00 00 00 06 00 02 00";  // request header: version 6, command 2

const char* const kSpoolDoneV6Reply =
    "01 29 00 00 00 C2 08 00 00"  // batch: 1 message, 41 bytes, checksum 0x8C2
    " 01 29 00 00 00"             // message 1, 41 bytes
    " 02 01"                      // u16 result code
    " 03 00 61 C3 A9"             // str reply text 1 "aé"
    " 01 00 00 80"                // u32 number 1
    " 01 00 62"                   // str reply text 2
    " 04 00 77 00 E9 00"          // wstr wide text 1 "wé"
    " 02 00 00 00"                // u32 number 2
    " 03 00 00 00"                // u32 number 3
    " FF FF FF FF"                // u32 number 4
    " 02 00 7A 00";               // wstr wide text 2

const char* const kSpoolDoneV1 =
    "02 1E 00 00 00 07 03 00 00"  // batch: 2 messages, 30 bytes, checksum 0x307
    " 01 15 00 00 00"             // message 1, 21 bytes
    " 04 00 6A 72 C3 A9"          // str 1 job reference
    " 01 80"                      // u16 2 total pages
    " 04 03 02 01"                // u32 3 job size
    " 09 00"                      // u16 4 paper size
    " 03"                         // u8 5 duplex
    " 02"                         // u8 6 colour
    " 00 09 00 00 00 01 00 02 00";  // request header: version 1, command 2

const char* const kSpoolDoneV1Reply =
    "01 07 00 00 00 8B 00 00 00"  // batch: 1 message, 7 bytes, checksum 0x8B
    " 01 07 00 00 00"             // message 1, 7 bytes
    " 03 80";                     // u16 result code

const char* const kCommand4 =
    "02 14 00 00 00 F0 02 00 00"  // batch: 2 messages, 20 bytes, checksum 0x2F0
    " 01 0B 00 00 00"             // message 1, 11 bytes
    " FD"                         // i8 status (before the text)
    " 03 00 6A C3 A9"             // str job text "jé"
    " 00 09 00 00 00 01 00 04 00";  // request header: version 1, command 4

const char* const kCommand5 =
    "02 14 00 00 00 41 01 00 00"  // batch: 2 messages, 20 bytes, checksum 0x141
    " 01 0B 00 00 00"             // message 1, 11 bytes
    " 01 00 6B"                   // str job text
    " 34 82"                      // u16 page count
    " 04"                         // i8 outcome
    " 00 09 00 00 00 01 00 05 00";  // request header: version 1, command 5

}  // namespace

TEST(SpoolDoneBytes, Version6WritesItsFieldsAndReadsEveryReplyField) {
    BatchCatcher server(hex(kSpoolDoneV6Reply));
    CQVLCommClass c("127.0.0.1", server.port);
    uint16_t code = 0;
    std::string text1, text2;
    uint32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    std::u16string wide1, wide2;
    EXPECT_EQ(c.sendPrintSpoolDone("jr\xC3\xA9", 0x8001, 0x01020304, 9, 3, 2, -1, 0x0203, "t1", code, text1, n1,
                                   text2, wide1, n2, "t2", n3, n4, wide2, {}),
              0);
    EXPECT_EQ(server.received(), hex(kSpoolDoneV6));
    EXPECT_EQ(code, 0x0102);
    EXPECT_EQ(text1, "a\xC3\xA9");
    EXPECT_EQ(n1, 0x80000001u);
    EXPECT_EQ(text2, "b");
    EXPECT_EQ(wide1, u"w\u00e9");
    EXPECT_EQ(n2, 2u);
    EXPECT_EQ(n3, 3u);
    EXPECT_EQ(n4, 0xFFFFFFFFu);
    EXPECT_EQ(wide2, u"z");
}

TEST(SpoolDoneBytes, Version1WritesSixFieldsAndReadsTheCode) {
    BatchCatcher server(hex(kSpoolDoneV1Reply));
    CQVLCommClass c("127.0.0.1", server.port);
    uint16_t code = 0;
    EXPECT_EQ(c.sendPrintSpoolDoneV1("jr\xC3\xA9", 0x8001, 0x01020304, 9, 3, 2, code), 0);
    EXPECT_EQ(server.received(), hex(kSpoolDoneV1));
    EXPECT_EQ(code, 0x8003);
}

TEST(SpoolDoneBytes, TheServerSideReadsBothVersionsAndWritesTheReply) {
    struct Case {
        const char* batch;
        uint8_t version;
    } cases[] = {{kSpoolDoneV6, 6}, {kSpoolDoneV1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << int(k.version));
        std::string reference, text1 = "-", text2 = "-";
        uint16_t pages = 0, paper = 0, copies = 0;
        uint32_t size = 0;
        uint8_t duplex = 0, colour = 0, handOver = 0, version = 0;
        int parsed = -1;
        const Bytes back = deliver(hex(k.batch), 2, [&](CQVLCommClass& c) {
            parsed = c.parseCommand2(reference, pages, size, paper, duplex, colour, handOver, copies, text1, text2,
                                     version);
            c.sendCommand2Reply(0x0102, "a\xC3\xA9", static_cast<int32_t>(0x80000001), "b", u"w\u00e9", 2, 3, -1, u"z");
        });
        EXPECT_EQ(parsed, 0);
        EXPECT_EQ(version, k.version);
        EXPECT_EQ(reference, "jr\xC3\xA9");
        EXPECT_EQ(pages, 0x8001);
        EXPECT_EQ(size, 0x01020304u);
        EXPECT_EQ(paper, 9);
        EXPECT_EQ(duplex, 3);
        EXPECT_EQ(colour, 2);
        if (k.version == 6) {
            EXPECT_EQ(handOver, 0xFF);
            EXPECT_EQ(copies, 0x0203);
            EXPECT_EQ(text1, "t1");
            EXPECT_EQ(text2, "t2");
        }
        EXPECT_EQ(back, hex(kSpoolDoneV6Reply));
    }
}

TEST(PrintStatusBytes, Commands4And5AreWrittenAndRead) {
    {
        BatchCatcher server;
        CQVLCommClass c("127.0.0.1", server.port);
        EXPECT_EQ(c.sendCommand4("j\xC3\xA9", -3), 0);
        EXPECT_EQ(server.received(), hex(kCommand4));
    }
    {
        BatchCatcher server;
        CQVLCommClass c("127.0.0.1", server.port);
        EXPECT_EQ(c.sendCommand5("k", 0x8234, 4), 0);
        EXPECT_EQ(server.received(), hex(kCommand5));
    }
    uint8_t status = 0, outcome = 0;
    uint16_t pages = 0;
    std::string text4, text5;
    int parsed4 = -1, parsed5 = -1;
    deliver(hex(kCommand4), 4, [&](CQVLCommClass& c) { parsed4 = c.parseCommand4(status, text4); });
    deliver(hex(kCommand5), 5, [&](CQVLCommClass& c) { parsed5 = c.parseCommand5(text5, pages, outcome); });
    EXPECT_EQ(parsed4, 0);
    EXPECT_EQ(status, 0xFD);
    EXPECT_EQ(text4, "j\xC3\xA9");
    EXPECT_EQ(parsed5, 0);
    EXPECT_EQ(text5, "k");
    EXPECT_EQ(pages, 0x8234);
    EXPECT_EQ(outcome, 4);
}

// ---- commands 3, 65 and 12 from the server, and their answers ----------------------

namespace {

const char* const kCommand3 =
    "02 3C 00 00 00 06 0D 00 00"      // batch: 2 messages, 60 bytes, checksum 0xD06
    " 01 33 00 00 00"                 // message 1, 51 bytes
    " 08 00 31 30 2E 30 2E 30 2E 39"  // str text 1 "10.0.0.9"
    " 02 00 75 32"                    // str text 2
    " 04 00 6C 70 C3 A9"              // str text 3 "lpé"
    " 02 00 75 34"                    // str text 4
    " 23 81"                          // u16 number 1
    " 06 00 61 00 6E 00 E9 00"        // wstr wide text 1 "ané"
    " FE FF FF FF"                    // i32 number 2
    " 06 00 64 00 6F 00 63 00"        // wstr wide text 2
    " 00 09 00 00 00 01 00 03 00";    // request header: version 1, command 3

const char* const kCommand65 =
    "02 62 00 00 00 7A 1B 00 00"                        // batch: 2 messages, 98 bytes, checksum 0x1B7A
    " 01 59 00 00 00"                                   // message 1, 89 bytes
    " 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"  // uuid UUID 1
    " F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F"  // uuid UUID 2
    " 06 00 70 72 6E 2D C3 A9"                          // str text 1 "prn-é"
    " 24 81"                                            // u16 number 1
    " 03 00 00 00"                                      // i32 number 2
    " 04 00 00 80"                                      // i32 number 3
    " 0A 00 71 00 75 00 E9 00 75 00 65 00"              // wstr wide text 1 "quéue"
    " 05 01 00 00"                                      // i32 number 4
    " 08 00 FC 00 73 00 65 00 72 00"                    // wstr wide text 2 "üser"
    " 06 00 64 00 F6 00 63 00"                          // wstr wide text 3 "döc"
    " 00 09 00 00 00 01 00 41 00";                      // request header: version 1, command 65

const char* const kCommenceAnswer =
    "01 07 00 00 00 12 00 00 00"  // batch: 1 message, 7 bytes, checksum 0x12
    " 01 07 00 00 00"             // message 1, 7 bytes
    " 09 01";                     // i16 code

// The follow-print entry's members in wire order, up to the comment (13).
const char* const kEntryFields1To13 =
    " 03 00 70 69 64"                                        // str printerId
    " 10 00 31 00 30 00 2E 00 31 00 2E 00 31 00 2E 00 31 00"  // wstr printerIp "10.1.1.1"
    " 06 00 6C 00 F3 00 63 00"                               // wstr printerLocation "lóc"
    " 06 00 6C 00 70 00 71 00"                               // wstr printerLPRPort
    " 06 00 6D 00 64 00 6C 00"                               // wstr printerModel
    " 08 00 6E 00 E5 00 6D 00 65 00"                         // wstr printerName "nåme"
    " 31 82"                                                 // u16 printerNetPort
    " 03 00 71 69 64"                                        // str queueId
    " 06 00 77 00 31 00 30 00"                               // wstr member 10
    " 04 00 77 00 39 00"                                     // wstr member 9
    " 04 03 02 01"                                           // u32 sessionId
    " 03 00 6E 31 32"                                        // str member 12
    " 06 00 63 00 6D 00 74 00";                              // wstr printerComment

const std::string kCommand12Kind2 = std::string(
    "02 8E 00 00 00 6A 15 00 00"  // batch: 2 messages, 142 bytes, checksum 0x156A
    " 01 85 00 00 00"             // message 1, 133 bytes
    " 06 00 6A 6F 62 2D C3 A9"    // str job UUID "job-é"
    " 02")                        // i8 entry kind
    + kEntryFields1To13 +
    " 03 00 00 00"                                      // u32 NetworkPrintProtocol
    " 01 00 00 80"                                      // u32 SecureMethod
    " 0E 00 69 00 70 00 70 00 3A 00 2F 00 2F 00 78 00"  // wstr Uri "ipp://x"
    " 00 09 00 00 00 01 00 0C 00";                      // request header: version 1, command 12

const std::string kCommand12Kind1 = std::string(
    "02 76 00 00 00 66 12 00 00"  // batch: 2 messages, 118 bytes, checksum 0x1266
    " 01 6D 00 00 00"             // message 1, 109 bytes
    " 06 00 6A 6F 62 2D C3 A9"    // str job UUID
    " 01")                        // i8 entry kind
    + kEntryFields1To13 +
    " 00 09 00 00 00 01 00 0C 00";  // request header: version 1, command 12

const std::string kCommand12Kind0 =
    "02 17 00 00 00 FF 02 00 00"    // batch: 2 messages, 23 bytes, checksum 0x2FF
    " 01 0E 00 00 00"               // message 1, 14 bytes
    " 06 00 6A 6F 62 2D C3 A9"      // str job UUID
    " 00"                           // i8 entry kind: no entry
    " 00 09 00 00 00 01 00 0C 00";  // request header: version 1, command 12

const char* const kCommand12Answer =
    "01 06 00 00 00 08 00 00 00"  // batch: 1 message, 6 bytes, checksum 0x8
    " 01 06 00 00 00"             // message 1, 6 bytes
    " 01";                        // i8 answer

Commence sampleCommence() {
    Commence a;
    a.jobUuid = "00112233-4455-6677-8899-aabbccddeeff";
    a.secondUuid = "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f";
    a.printerHost = "prn-\xC3\xA9";
    a.printerPort = 0x8124;
    a.secureMethod = 3;
    a.protocol = 0x80000004;
    a.queueText = u"qu\u00e9ue";
    a.lprJobNumber = 0x0105;
    a.userName = u"\u00fcser";
    a.documentName = u"d\u00f6c";
    return a;
}

client::CredundancyListEntry sampleEntry() {
    client::CredundancyListEntry e;
    e.printerId = "pid";
    e.printerIp = u"10.1.1.1";
    e.printerLocation = u"l\u00f3c";
    e.printerLPRPort = u"lpq";
    e.printerModel = u"mdl";
    e.printerName = u"n\u00e5me";
    e.printerNetPort = 0x8231;
    e.queueId = "qid";
    e.wideText10 = u"w10";
    e.wideText9 = u"w9";
    e.sessionId = 0x01020304;
    e.narrowText12 = "n12";
    e.printerComment = u"cmt";
    e.NetworkPrintProtocol = 3;
    e.SecureMethod = 0x80000001;
    e.Uri = u"ipp://x";
    return e;
}

}  // namespace

TEST(PrintCommenceBytes, Command3IsWrittenAndReadAndAnswered) {
    BatchCatcher workstation(hex(kCommenceAnswer));
    CQVLCommClass server;
    int16_t code = 0;
    uint32_t error = 0;
    EXPECT_EQ(server.sendCommand3("127.0.0.1", workstation.port, "10.0.0.9", "u2", "lp\xC3\xA9", "u4", 0x8123,
                                  u"an\u00e9", -2, u"doc", code, error),
              0);
    EXPECT_EQ(workstation.received(), hex(kCommand3));
    EXPECT_EQ(code, 0x0109);

    std::string host, lprQueue, jobUuid, secondUuid;
    uint16_t port = 0;
    std::u16string user, document;
    int32_t lprJob = 0;
    int parsed = -1, answered = -1;
    const Bytes back = deliver(hex(kCommand3), 3, [&](CQVLCommClass& c) {
        parsed = c.parseCommand3(host, lprQueue, port, jobUuid, secondUuid, user, document, lprJob);
        answered = c.getPrintCommenceSendResult(0x0109);
    });
    EXPECT_EQ(parsed, 0);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(host, "10.0.0.9");
    EXPECT_EQ(secondUuid, "u2");
    EXPECT_EQ(lprQueue, "lp\xC3\xA9");
    EXPECT_EQ(jobUuid, "u4");
    EXPECT_EQ(port, 0x8123);
    EXPECT_EQ(user, u"an\u00e9");
    EXPECT_EQ(lprJob, -2);
    EXPECT_EQ(document, u"doc");
    EXPECT_EQ(back, hex(kCommenceAnswer));
}

TEST(PrintCommenceBytes, Command65IsWrittenAndReadAndAnswered) {
    BatchCatcher workstation(hex(kCommenceAnswer));
    CQVLCommClass server;
    int16_t code = 0;
    uint32_t error = 0;
    EXPECT_EQ(server.sendCommand65("127.0.0.1", workstation.port, sampleCommence(), code, error), 0);
    EXPECT_EQ(workstation.received(), hex(kCommand65));
    EXPECT_EQ(code, 0x0109);

    Commence got;
    int parsed = -1;
    const Bytes back = deliver(hex(kCommand65), 65, [&](CQVLCommClass& c) {
        parsed = c.parseCommand65(got);
        c.getPrintCommenceSendResult(0x0109);
    });
    const Commence want = sampleCommence();
    EXPECT_EQ(parsed, 0);
    EXPECT_EQ(got.jobUuid, want.jobUuid);
    EXPECT_EQ(got.secondUuid, want.secondUuid);
    EXPECT_EQ(got.printerHost, want.printerHost);
    EXPECT_EQ(got.printerPort, want.printerPort);
    EXPECT_EQ(got.secureMethod, want.secureMethod);
    EXPECT_EQ(got.protocol, want.protocol);
    EXPECT_EQ(got.queueText, want.queueText);
    EXPECT_EQ(got.lprJobNumber, want.lprJobNumber);
    EXPECT_EQ(got.userName, want.userName);
    EXPECT_EQ(got.documentName, want.documentName);
    EXPECT_EQ(back, hex(kCommenceAnswer));
}

TEST(DeleteJobBytes, Command12IsWrittenWithAKind2Entry) {
    BatchCatcher workstation(hex(kCommand12Answer));
    CQVLCommClass server;
    int8_t answer = 0;
    EXPECT_EQ(server.sendCommand12("127.0.0.1", workstation.port, "job-\xC3\xA9", sampleEntry(), answer), 0);
    EXPECT_EQ(workstation.received(), hex(kCommand12Kind2));
    EXPECT_EQ(answer, 1);
}

TEST(DeleteJobBytes, EveryEntryKindIsReadAndTheAnswerWritten) {
    client::CredundancyListEntry kind1 = sampleEntry();
    kind1.NetworkPrintProtocol = 2;  // an LPR port is named
    kind1.SecureMethod = 0;
    kind1.Uri.clear();
    client::CredundancyListEntry untouched;
    untouched.printerName = u"before";
    struct Case {
        const char* name;
        std::string batch;
        client::CredundancyListEntry expected;
    } cases[] = {
        {"kind 2", kCommand12Kind2, sampleEntry()},
        {"kind 1", kCommand12Kind1, kind1},
        {"kind 0", kCommand12Kind0, untouched},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string jobUuid;
        client::CredundancyListEntry entry = untouched;
        int parsed = -1;
        const Bytes back = deliver(hex(k.batch), 12, [&](CQVLCommClass& c) {
            parsed = c.getDeleteJob(jobUuid, &entry);
            c.sendCommand12Reply(1);
        });
        EXPECT_EQ(parsed, 0);
        EXPECT_EQ(jobUuid, "job-\xC3\xA9");
        EXPECT_EQ(entry.printerId, k.expected.printerId);
        EXPECT_EQ(entry.printerIp, k.expected.printerIp);
        EXPECT_EQ(entry.printerLocation, k.expected.printerLocation);
        EXPECT_EQ(entry.printerLPRPort, k.expected.printerLPRPort);
        EXPECT_EQ(entry.printerModel, k.expected.printerModel);
        EXPECT_EQ(entry.printerName, k.expected.printerName);
        EXPECT_EQ(entry.printerNetPort, k.expected.printerNetPort);
        EXPECT_EQ(entry.queueId, k.expected.queueId);
        EXPECT_EQ(entry.wideText10, k.expected.wideText10);
        EXPECT_EQ(entry.wideText9, k.expected.wideText9);
        EXPECT_EQ(entry.sessionId, k.expected.sessionId);
        EXPECT_EQ(entry.narrowText12, k.expected.narrowText12);
        EXPECT_EQ(entry.printerComment, k.expected.printerComment);
        EXPECT_EQ(entry.NetworkPrintProtocol, k.expected.NetworkPrintProtocol);
        EXPECT_EQ(entry.SecureMethod, k.expected.SecureMethod);
        EXPECT_EQ(entry.Uri, k.expected.Uri);
        EXPECT_EQ(back, hex(kCommand12Answer));
    }
}

// ---- the action record of command 30 ------------------------------------------------

namespace {

const char* const kActionV1Fields =
    "01 00"                    // u16 kind
    " 40 00 00 80"             // u32 style
    " 06 00 43 00 61 00 70 00"  // wstr caption text "Cap" (caption list id -1)
    " 04 00 37 00 21 00"       // wstr message text "7!", rendered from the text list
    " 03 00 72 65 66"          // str reference
    " 03 00 70 C3 A9"          // str parameter "pé"
    " 01"                      // u8 answerWanted
    " 01";                     // u8 secondFlag

const char* const kActionV2Lists =
    " FF FF FF FF 00 00 00 00 00 00"                                      // caption list: id -1, no values, no name
    " FE FF FF FF 01 00 00 00 08 00 25 00 31 00 25 00 21 00 02 00 07 00"  // text list: id -2, 1 value, "%1%!", tag 2,
                                                                          // i16 7
    " B8 0B 00 00";                                                       // u32 errorCode

trans::ClientRequestAction sampleAction() {
    trans::ClientRequestAction a;
    a.kind = 1;
    a.style = 0x80000040;
    a.caption = u"Cap";
    a.text = u"not sent: the list is";
    a.reference = "ref";
    a.parameter = "p\xC3\xA9";
    a.answerWanted = true;
    a.secondFlag = true;
    a.textParameters.id = -2;
    a.textParameters.name = u"%1%!";
    a.textParameters.addValue(int16_t{7});
    a.errorCode = 3000;
    return a;
}

}  // namespace

TEST(ActionBytes, BothVersionsAreWrittenAndRead) {
    const Bytes v1 = hex(std::string("01 25 00 00 00 ") + kActionV1Fields);  // message 1, 37 bytes
    const Bytes v2 = hex(std::string("01 49 00 00 00 ") + kActionV1Fields + kActionV2Lists);  // message 1, 73 bytes
    EXPECT_EQ(trans::makeMessage(sampleAction(), 1)->rawBytes(), v1);
    EXPECT_EQ(trans::makeMessage(sampleAction(), 2)->rawBytes(), v2);

    for (uint16_t version : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "version " << version);
        trans::CQVLMessage m;
        const Bytes& bytes = version == 1 ? v1 : v2;
        m.parse(bytes.data(), bytes.size());
        trans::ClientRequestAction a;
        trans::readPayload(m, a, version);
        EXPECT_EQ(a.kind, 1);
        EXPECT_EQ(a.style, 0x80000040u);
        EXPECT_EQ(a.caption, u"Cap");
        EXPECT_EQ(a.text, u"7!");
        EXPECT_EQ(a.reference, "ref");
        EXPECT_EQ(a.parameter, "p\xC3\xA9");
        EXPECT_TRUE(a.answerWanted);
        EXPECT_TRUE(a.secondFlag);
        EXPECT_EQ(a.captionParameters.id, -1);
        EXPECT_EQ(a.textParameters.id, version == 2 ? -2 : -1);
        EXPECT_EQ(a.textParameters.name, version == 2 ? u"%1%!" : u"");
        ASSERT_EQ(a.textParameters.values.size(), version == 2 ? 1u : 0u);
        if (version == 2) {
            EXPECT_EQ(std::get<int16_t>(a.textParameters.values[0]), 7);
        }
        EXPECT_EQ(a.errorCode, version == 2 ? 3000u : 0u);
    }
}
