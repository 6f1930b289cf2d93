// Every request and reply layout of the service pipe against bytes written
// out by hand, and the rules by which malformed requests are dropped.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/src/pipe/PrintJobInfo.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/pipe/ServicePipeMessages.h"
#include "testing/WireBytes.h"

using namespace client;

namespace {

using B = client::testing::WireBytes;

// The expectation is not fatal, because a function that returns a value cannot use the ASSERT
// macros. After a failed decode the caller still gets m, and a std::get for an alternative it does
// not hold throws, which also fails the test.
ServicePipeMessage decodeOk(const std::vector<uint8_t>& bytes) {
    ServicePipeMessage m;
    EXPECT_EQ(decodeServicePipeMessage(bytes.data(), bytes.size(), m), DecodeResult::Ok);
    return m;
}

// For tests where the verdict alone matters; the decoded message is thrown away.
DecodeResult decode(const std::vector<uint8_t>& bytes) {
    ServicePipeMessage m;
    return decodeServicePipeMessage(bytes.data(), bytes.size(), m);
}

// The digit goes into most of the texts, so 1 gives "p1name", "p1share" and so on. A decoder that
// swapped two of those fields or two printers would then show up as a wrong value. i must stay
// within 0 to 9, since it is added to the character '0'.
InventoryPrinter samplePrinter(int i) {
    InventoryPrinter p;
    std::u16string s = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    p.printerName = s + u"name";
    p.shareName = s + u"share";
    p.serverName = s + u"server";
    p.driverName = s + u"driver";
    p.location = s + u"loc";
    p.comment = s + u"comment";
    p.portMonitor = s + u"monitor";
    p.portName = s + u"port";
    p.address = u"10.0.0.1";
    p.resolvedAddress = u"10.0.0.1";
    p.lprQueue = u"lp";
    p.snmpCommunity = u"public";
    p.portNumber = 9100;
    p.snmpIndex = 1;
    return p;
}

// Writes the twelve texts in the order that the single-connection and inventory requests share.
// The port and SNMP index are left to the caller because their widths differ: 2 bytes and 1 byte
// for type 7, 4 bytes each for type 9.
B& printerTexts(B& b, const InventoryPrinter& p) {
    return b.w(p.printerName).w(p.shareName).w(p.serverName).w(p.driverName).w(p.location).w(p.comment)
        .w(p.portMonitor).w(p.portName).w(p.address).w(p.resolvedAddress).w(p.lprQueue).w(p.snmpCommunity);
}

// One request with its exact bytes. The same bytes serve as decoder input and as the expected
// encoder output, so a case holds the layout in both directions. wantsReply is what the decoded
// message must answer, and check compares the fields.
struct LayoutCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t type;
    bool wantsReply;
    std::function<void(const ServicePipeMessage&)> check;
};

// Builds the table that the round-trip test and the cut-short test both walk. In most requests
// with a reply flag, it is the byte right after the 4-byte type. A wide text is a 4-byte count of
// bytes, NUL included, then UTF-16 units; a narrow text has the same count before single bytes. So
// u"Q-1" takes 4 + 8 bytes and "a" takes 4 + 2. A new message type needs a case here to be covered
// by both tests.
std::vector<LayoutCase> layoutCases() {
    std::vector<LayoutCase> cases;
    // Captured by value in the spool-done check, because that lambda runs after this function has
    // returned.
    const std::vector<uint8_t> jobInfo = {0x0B, 0x00, 0x00, 0x00, 0xAA, 0xBB};

    // The byte after the reply flag says whether the queue text is a UUID or a name. The request
    // is 30 bytes: 4 + 1 + 1, then two texts of 4 + 8 bytes each.
    cases.push_back({"install with server", B().u32(0).u8(1).u8(1).w(u"Q-1").w(u"S-9").v, 0, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<InstallRequest>(m);
                         EXPECT_TRUE(r.byUuid);
                         EXPECT_EQ(r.queue, u"Q-1");
                         ASSERT_TRUE(r.serverUuid);
                         EXPECT_EQ(*r.serverUuid, u"S-9");
                     }});
    // With nothing after the queue text, the server UUID must come out absent rather than empty.
    cases.push_back({"install without server", B().u32(0).u8(0).u8(0).w(u"HP 1").v, 0, false,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<InstallRequest>(m);
                         EXPECT_FALSE(r.byUuid);
                         EXPECT_EQ(r.queue, u"HP 1");
                         EXPECT_FALSE(r.serverUuid);
                     }});
    // This layout has no reply flag, yet a reply is expected. The packed record at the end has no
    // count of its own and runs to the end of the message, so it has to stay behind the counted
    // fields.
    cases.push_back({"spool done",
                     B().u32(1).u32(77).n("a").w(u"DOM").u32(3).u32(0x11).u32(0x22).n("").w(u"C:\\spool\\Quo1.tmp")
                         .u8(0).n("10.1.1.1").raw({0x0B, 0x00, 0x00, 0x00, 0xAA, 0xBB}).v,
                     1, true,
                     [jobInfo](const ServicePipeMessage& m) {
                         auto& r = std::get<SpoolDoneMessage>(m);
                         EXPECT_FALSE(r.afterCheck);
                         EXPECT_EQ(r.jobId, 77u);
                         EXPECT_EQ(r.captureTag, "a");
                         EXPECT_EQ(r.owner, u"DOM");
                         EXPECT_EQ(r.sessionId, 3u);
                         EXPECT_EQ(r.logonIdLow, 0x11u);
                         EXPECT_EQ(r.logonIdHigh, 0x22u);
                         EXPECT_EQ(r.spoolFile, u"C:\\spool\\Quo1.tmp");
                         EXPECT_EQ(r.thinClientAddress, "10.1.1.1");
                         EXPECT_EQ(r.printJobInfo, jobInfo);
                     }});
    // Type 18 puts a version, the check's job UUID and the check's result in front, then goes on
    // with the fields of type 1 from the job id. Both types decode to the same struct, told apart
    // by afterCheck.
    cases.push_back({"spool done after check",
                     B().u32(18).u32(1).n("job-uuid").u32(2).u32(5).n("a").w(u"").u32(1).u32(0).u32(0).n("")
                         .w(u"C:\\s\\f").u8(0).n("").raw({1, 2, 3}).v,
                     18, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<SpoolDoneMessage>(m);
                         EXPECT_TRUE(r.afterCheck);
                         EXPECT_EQ(r.preCheckJobUuid, "job-uuid");
                         EXPECT_EQ(r.preCheckResult, 2u);
                         EXPECT_EQ(r.jobId, 5u);
                         EXPECT_EQ(r.printJobInfo, (std::vector<uint8_t>{1, 2, 3}));
                     }});
    cases.push_back({"delete", B().u32(2).u8(1).u8(1).w(u"Q").w(u"bob").w(u"DOM").u8(1).v, 2, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<DeleteRequest>(m);
                         EXPECT_EQ(r.queue, u"Q");
                         EXPECT_EQ(r.user, u"bob");
                         EXPECT_EQ(r.domain, u"DOM");
                         EXPECT_EQ(r.disableAutoDelete, 1);
                     }});
    cases.push_back({"delete all", B().u32(3).u8(0).w(u"bob").w(u"DOM").v, 3, false,
                     [](const ServicePipeMessage& m) { EXPECT_EQ(std::get<DeleteAllRequest>(m).user, u"bob"); }});
    // The byte between the printer and the user is the flag for all printers; the last byte is
    // monitorOnly. The two hold different values here, so a mix-up would be noticed.
    cases.push_back({"hook", B().u32(4).u8(1).w(u"Laser").u8(0).w(u"bob").w(u"DOM").u8(1).v, 4, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<HookRequest>(m);
                         EXPECT_EQ(r.printer, u"Laser");
                         EXPECT_EQ(r.monitorOnly, 1);
                     }});
    cases.push_back({"unhook", B().u32(5).u8(1).w(u"").u8(1).w(u"bob").w(u"DOM").v, 5, true,
                     [](const ServicePipeMessage& m) { EXPECT_EQ(std::get<UnhookRequest>(m).all, 1); }});
    // After the reply flag come two migration flags, of which the second is productQueues. With
    // the first at 0, the request is valid through productQueues alone.
    cases.push_back({"migrate", B().u32(6).u8(1).u8(0).u8(1).w(u"bob").w(u"DOM").w(u"Default").v, 6, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<MigrateRequest>(m);
                         EXPECT_EQ(r.productQueues, 1);
                         EXPECT_EQ(r.defaultPrinter, u"Default");
                     }});
    {
        InventoryPrinter p = samplePrinter(1);
        // Replaces the sample's index of 1, so the value read back must come from the last byte of
        // the message.
        p.snmpIndex = 7;
        B b;
        b.u32(7).u8(1).w(u"bob").w(u"DOM").w(u"Default");
        printerTexts(b, p).u16(9100).u8(7);
        cases.push_back({"migrate connection", b.v, 7, true, [](const ServicePipeMessage& m) {
                             auto& r = std::get<MigrateConnectionRequest>(m);
                             EXPECT_EQ(r.printer.printerName, u"p1name");
                             EXPECT_EQ(r.printer.snmpCommunity, u"public");
                             EXPECT_EQ(r.printer.portNumber, 9100u);
                             EXPECT_EQ(r.printer.snmpIndex, 7u);
                         }});
    }
    cases.push_back({"update", B().u32(8).u8(0).w(u"Laser").u8(1).u8(0).v, 8, false,
                     [](const ServicePipeMessage& m) { EXPECT_EQ(std::get<UpdateRequest>(m).all, 1); }});
    {
        B b;
        // The number of printers stands before the entries, so it must match how many are appended
        // below. Both entries carry different texts, and checking the second shows that the
        // decoder moved past the whole first one.
        b.u32(9).u8(1).w(u"bob").w(u"DOM").u32(2);
        printerTexts(b, samplePrinter(1)).u32(9100).u32(1);
        printerTexts(b, samplePrinter(2)).u32(9100).u32(1);
        cases.push_back({"inventory", b.v, 9, true, [](const ServicePipeMessage& m) {
                             auto& r = std::get<InventoryRequest>(m);
                             ASSERT_EQ(r.printers.size(), 2u);
                             EXPECT_EQ(r.printers[1].printerName, u"p2name");
                         }});
    }
    cases.push_back({"exec", B().u32(12).u8(1).w(u"quorvelconfig").w(u"a b").v, 12, true,
                     [](const ServicePipeMessage& m) {
                         EXPECT_EQ(std::get<ExecRequest>(m).command, u"quorvelconfig");
                         EXPECT_EQ(std::get<ExecRequest>(m).arguments, u"a b");
                     }});
    cases.push_back({"auto delete", B().u32(13).u8(1).u32(30).v, 13, true,
                     [](const ServicePipeMessage& m) { EXPECT_EQ(std::get<AutoDeleteRequest>(m).days, 30u); }});
    // The number after the type is the version, and 0 is the one that decodes. Like the spool-done
    // requests, this layout has no reply flag but does want a reply.
    cases.push_back({"print job from dll",
                     B().u32(15).u32(0).n("tc").u32(4).w(u"bob").w(u"bob").w(u"doc").n("QUEUE").u8(1).u32(9)
                         .w(u"C:\\s\\f").u32(0).u8(0).u8(0).n("x").v,
                     15, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<PrintJobFromDllRequest>(m);
                         EXPECT_EQ(r.thinClientAddress, "tc");
                         EXPECT_EQ(r.sessionId, 4u);
                         EXPECT_EQ(r.queueUuid, "QUEUE");
                         EXPECT_EQ(r.number, 9u);
                         EXPECT_TRUE(r.wideText.empty());
                         EXPECT_EQ(r.narrowText, "x");
                     }});
    // The reply flag of a clean-up is byte 7.
    cases.push_back({"cleanup", {16, 0, 0, 0, 0, 1, 0, 1}, 16, true, [](const ServicePipeMessage& m) {
                         auto& r = std::get<CleanupRequest>(m);
                         EXPECT_EQ(r.removeOrphanedQueues, 0);
                         EXPECT_EQ(r.removeUnusedDrivers, 1);
                     }});
    // The 1 after the type is the version. User and domain sit next to each other on the wire, and
    // the third text, u"DOM", is the one that lands in tokenUser.
    cases.push_back({"pre-spool check",
                     B().u32(17).u32(1).w(u"Laser").w(u"bob").w(u"DOM").w(u"doc").w(u"\\\\PC").w(u"bob").u32(2)
                         .u32(0x1234).u32(0).n("").u8(0).v,
                     17, true,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<PreSpoolCheckRequest>(m);
                         EXPECT_EQ(r.printer, u"Laser");
                         EXPECT_EQ(r.tokenUser, u"DOM");
                         EXPECT_EQ(r.machine, u"\\\\PC");
                         EXPECT_EQ(r.logonIdLow, 0x1234u);
                     }});
    // The job UUID and the LPR queue are narrow texts while the printer address between them is
    // wide, and the port takes 2 bytes where the protocol takes 4. The empty wide text at the end
    // is the URI, which must be present even when it is empty.
    cases.push_back({"follow-print choice",
                     B().u32(19).n("job").w(u"Q").w(u"Laser").w(u"10.0.0.9").n("lpq").u16(515).u32(2).u32(0).w(u"")
                         .v,
                     19, false,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<FollowPrintChoice>(m);
                         EXPECT_EQ(r.jobUuid, "job");
                         EXPECT_EQ(r.printerAddress, u"10.0.0.9");
                         EXPECT_EQ(r.lprQueue, "lpq");
                         EXPECT_EQ(r.port, 515);
                         EXPECT_EQ(r.networkPrintProtocol, 2u);
                     }});
    cases.push_back({"follow-print cancel", B().u32(20).n("job").v, 20, false,
                     [](const ServicePipeMessage& m) { EXPECT_EQ(std::get<FollowPrintCancel>(m).jobUuid, "job"); }});
    // The byte after the type is 1, but this request still must not ask for a reply. Two numbers
    // after the port are 1 and the next is 0, so followPrint is checked for its value rather than
    // for its exact position.
    cases.push_back({"reinstall queue",
                     B().u32(21).u8(1).w(u"Q").w(u"Laser").w(u"10.0.0.9").w(u"").w(u"Model").u32(9100).u32(1).u32(1)
                         .u32(0).w(u"").v,
                     21, false,
                     [](const ServicePipeMessage& m) {
                         auto& r = std::get<ReinstallQueueRequest>(m);
                         EXPECT_EQ(r.model, u"Model");
                         EXPECT_EQ(r.followPrint, 1u);
                     }});
    cases.push_back({"redundancy sync", {22, 0, 0, 0, 0}, 22, false,
                     [](const ServicePipeMessage& m) { EXPECT_EQ(std::get<RedundancySyncRequest>(m).replyFlag, 0); }});
    cases.push_back({"replace server uuid", B().u32(24).u8(1).w(u"a;b").v, 24, true,
                     [](const ServicePipeMessage& m) {
                         EXPECT_EQ(std::get<ReplaceServerUuidRequest>(m).replacements, u"a;b");
                     }});
    return cases;
}

}  // namespace

// Decodes each layout, compares type, reply wish and fields, then encodes the result and expects
// the input bytes again. The encoding step also catches a field that the decoder loses but that
// check does not look at, as long as its sample value differs from the default.
TEST(ServicePipeProtocol, EveryLayoutDecodesAndEncodesToTheSameBytes) {
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(c.name);
        ServicePipeMessage m = decodeOk(c.bytes);
        EXPECT_EQ(servicePipeMessageType(m), c.type);
        EXPECT_EQ(servicePipeMessageWantsReply(m), c.wantsReply);
        c.check(m);
        EXPECT_EQ(encodeServicePipeMessage(m), c.bytes);
    }
}

// For each layout, looks for the smallest prefix that still decodes. If none does, shortest keeps
// the full size, which is the expected outcome for the layouts without an optional tail.
TEST(ServicePipeProtocol, EveryLayoutCutShortIsDropped) {
    // Any proper prefix of a request lacks a field (type 0 may end after
    // its queue text, type 1/18 after the thin-client address).
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(c.name);
        size_t shortest = c.bytes.size();
        // The full length is left out of the loop, and the second condition stops the search at
        // the first prefix that decodes.
        for (size_t len = 0; len < c.bytes.size() && shortest == c.bytes.size(); ++len) {
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(len));
            if (decode(cut) == DecodeResult::Ok) shortest = len;
        }
        // One side has to be a std::string, since comparing two char pointers would compare
        // addresses rather than text. The case is picked by name because "install without server"
        // has the same type but no optional tail.
        if (c.name == std::string("install with server")) {
            // That is 18 of the 30 bytes. From 19 to 22 the server UUID still counts as absent,
            // but the search has already stopped by then.
            EXPECT_EQ(shortest, 4u + 1 + 1 + 4 + 8u);  // ends after the queue text
        } else if (c.type == 1) {
            EXPECT_EQ(shortest, c.bytes.size() - 6);  // without the packed record
        } else if (c.type == 18) {
            EXPECT_EQ(shortest, c.bytes.size() - 3);
        } else {
            EXPECT_EQ(shortest, c.bytes.size()) << "a cut request decoded";
        }
    }
}

TEST(ServicePipeProtocol, MonitorMessagesHaveTheirDocumentedSizes) {
    // A pre-spool check with six empty texts is 62 bytes.
    PreSpoolCheckRequest check;
    // The parts are type 4, version 4, six wide texts of 6 bytes each, three numbers of 4, an
    // empty narrow text of 5 and the end byte: 4 + 4 + 36 + 12 + 5 + 1 = 62.
    EXPECT_EQ(encodeServicePipeMessage(check).size(), 62u);
    // A spool done of type 1 with empty domain and address: 49 + 2n + record.
    SpoolDoneMessage done;
    // The one-letter tag belongs to the fixed 49 bytes: type and job id 8, tag 6, empty owner 6,
    // three numbers 12, empty narrow text 5, the file name's count and NUL 6, one byte, and the
    // empty address 5. A longer tag would add a byte per character.
    done.captureTag = "a";
    done.spoolFile = u"C:\\s\\Quo12.tmp";
    done.printJobInfo.assign(390, 0);
    // The file name has 14 characters, so the message is 49 + 28 + 390 = 467 bytes.
    EXPECT_EQ(encodeServicePipeMessage(done).size(), 49u + 2 * done.spoolFile.size() + 390);
    done.afterCheck = true;
    done.preCheckJobUuid = "0123456789";
    // The 13 bytes are the version 4, the UUID's count 4 and NUL 1, and the result 4. The UUID
    // itself adds its 10 characters, which brings the message to 490 bytes.
    EXPECT_EQ(encodeServicePipeMessage(done).size(), 49u + 2 * done.spoolFile.size() + 390 + 13 + 10);
    // An empty wide text is 6 bytes, an empty narrow text 5.
    EXPECT_EQ(encodeServicePipeMessage(FollowPrintCancel{}), (std::vector<uint8_t>{20, 0, 0, 0, 1, 0, 0, 0, 0}));
    // The fifth byte is the reply flag; after it come user and domain as two empty wide texts, 4 +
    // 1 + 6 + 6 = 17 bytes.
    EXPECT_EQ(encodeServicePipeMessage(DeleteAllRequest{}),
              (std::vector<uint8_t>{3, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
}

// A pre-spool check may name its spooler job after the end byte: 20 bytes
// more, read back whole; one without them (an earlier monitor's) reads as
// naming no job, and cutting the block short leaves it unread.
TEST(ServicePipeProtocol, APreSpoolCheckNamesItsSpoolerJobAfterItsEndByte) {
    PreSpoolCheckRequest check;
    check.printer = u"P";
    check.spoolerJobId = 0x01020304;
    // The eight values take 16 of the 20 extra bytes, behind the 4 bytes of the job id.
    check.submitted = {2026, 12, 2, 15, 4, 5, 6, 789};
    const std::vector<uint8_t> bytes = encodeServicePipeMessage(check);
    // The printer name adds one UTF-16 unit to the 62 bytes of an empty check, and the job block
    // brings the message to 84.
    ASSERT_EQ(bytes.size(), 62u + 2 + 20);
    // The job id opens the block with its lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 20, bytes.end() - 16), (std::vector<uint8_t>{4, 3, 2, 1}));
    struct Case {
        size_t size;
        uint32_t jobId;
    };
    // The sizes are 84, 83 and 64. A block with one byte missing is treated like no block at all:
    // the request still decodes, and the job id stays 0 instead of holding a half-read value.
    for (const Case c : {Case{bytes.size(), 0x01020304u}, Case{bytes.size() - 1, 0u}, Case{bytes.size() - 20, 0u}}) {
        ServicePipeMessage out;
        ASSERT_EQ(decodeServicePipeMessage(bytes.data(), c.size, out), DecodeResult::Ok) << c.size;
        const auto& read = std::get<PreSpoolCheckRequest>(out);
        EXPECT_EQ(read.printer, u"P");
        EXPECT_EQ(read.spoolerJobId, c.jobId) << c.size;
        // The time has meaning only together with a job, so it is compared just for the whole
        // block.
        if (c.jobId) {
            EXPECT_EQ(read.submitted, check.submitted);
        }
    }
}

// A spool done may carry the data's size and checksum behind its packed
// record: read back whole; a reader of the record alone leaves them; a
// message without them (an earlier monitor's) has none; an unknown
// extension is skipped, and bytes that are no whole extension stay the
// record's, as they came.
TEST(ServicePipeProtocol, ASpoolDoneCarriesTheDataFactsBehindItsRecord) {
    platform::spooler::PrinterInfo printer;
    printer.pPrinterName = std::u16string(u"Laser");
    platform::spooler::JobInfo job;
    job.pDocument = std::u16string(u"Report");
    uint32_t needed = 0;
    // With no buffer, the call only reports the size through needed. The record is then allocated
    // to that size and filled by the second call.
    packPrintJobInfo(&printer, &job, nullptr, 0, &needed);
    std::vector<uint8_t> record(needed);
    packPrintJobInfo(&printer, &job, record.data(), needed, &needed);

    SpoolDoneMessage done;
    done.captureTag = "a";
    done.spoolFile = u"C:\\s\\Quo12.tmp";
    done.printJobInfo = record;
    // Has to be encoded before the data facts are set below, because it is the reference for what
    // the message looks like without them.
    const std::vector<uint8_t> plain = encodeServicePipeMessage(done);
    SpoolDoneMessage::DataFacts facts;
    // Eight different bytes, so that the byte order on the wire can be seen in the comparison
    // further down.
    facts.size = 0x0102030405060708ull;
    for (size_t i = 0; i < facts.sum.size(); ++i) facts.sum[i] = uint8_t(0xA0 + i);
    done.data = facts;
    const std::vector<uint8_t> bytes = encodeServicePipeMessage(done);
    // The extension is a tag byte, a length byte and 24 bytes of content: 8 for the size and 16
    // for the checksum.
    ASSERT_EQ(bytes.size(), plain.size() + 26);
    // The facts must be purely an addition at the end; a change to the earlier bytes would break
    // readers that know the record alone.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), bytes.begin()));
    const auto extension = bytes.begin() + std::ptrdiff_t(plain.size());
    // Tag 1, length 24, then the size with its lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(extension, extension + 10), (std::vector<uint8_t>{1, 24, 8, 7, 6, 5, 4, 3, 2, 1}));

    auto read = std::get<SpoolDoneMessage>(decodeOk(bytes));
    EXPECT_EQ(read.printJobInfo, record);
    ASSERT_TRUE(read.data.has_value());
    EXPECT_EQ(*read.data, facts);
    // What a reader of the record alone makes of it.
    PrintJobInfo unpacked;
    const std::vector<uint8_t> tail(bytes.end() - std::ptrdiff_t(record.size() + 26), bytes.end());
    // The return value is the number of bytes used, so it must stop at the record's end and not
    // count the 26 bytes behind it.
    EXPECT_EQ(unpackPrintJobInfo(unpacked, tail.data(), tail.size()), record.size());
    EXPECT_EQ(unpacked.job.pDocument.str(), u"Report");

    // facts says whether the size and checksum must be found in the appended bytes. keptAsRecord
    // says whether those bytes must instead turn up at the end of printJobInfo. An unknown
    // extension that is whole sets neither for itself: it is passed over and does not join the
    // record.
    struct Case {
        const char* name;
        std::vector<uint8_t> after;  // behind the record
        bool facts;
        bool keptAsRecord;
    };
    // Tag 0x7f with length 2 and two content bytes. The decoder has to use the length to step over
    // it and reach the real facts behind.
    std::vector<uint8_t> unknownFirst = {0x7f, 2, 9, 9};
    unknownFirst.insert(unknownFirst.end(), bytes.end() - 26, bytes.end());
    const std::vector<Case> cases = {
        {"none", {}, false, false},
        {"unknown, then the facts", unknownFirst, true, false},
        {"the facts cut short", std::vector<uint8_t>(bytes.end() - 26, bytes.end() - 1), false, true},
        {"a lone byte", {1}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the message without facts, so the appended bytes are the one difference
        // between the cases.
        std::vector<uint8_t> message = plain;
        message.insert(message.end(), c.after.begin(), c.after.end());
        auto m = std::get<SpoolDoneMessage>(decodeOk(message));
        EXPECT_EQ(m.data.has_value(), c.facts);
        std::vector<uint8_t> expected = record;
        if (c.keptAsRecord) expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(m.printJobInfo, expected);
    }
}

// Malformed requests that must give Dropped, which is a different outcome from the
// UnsupportedVersion that a print job from the DLL gets for an unknown version. Wrong versions of
// types 17 and 18 do belong here.
TEST(ServicePipeProtocol, DroppedRequests) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The type is compared as a whole 32-bit number: {0, 0, 0, 1} is 0x01000000 and must not pass
    // for an install because its low byte is 0. Printer texts of 150 characters take 151 units
    // with the NUL, or 302 bytes, just over the limit of 300. Migration flags count only when they
    // are exactly 1, so 2 and 3 are the same as none. The inventory case claims 0x10000000
    // printers with no bytes behind the count, so the count cannot be believed before the entries
    // are read.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"three bytes", {0, 0, 0}},
        {"type 25", {25, 0, 0, 0, 1}},
        {"type above 24, large", {0, 0, 0, 1, 1}},
        {"type 10", {10, 0, 0, 0, 1}},
        {"type 11", {11, 0, 0, 0, 1}},
        {"type 14", {14, 0, 0, 0, 1}},
        {"type 23", {23, 0, 0, 0, 1}},
        {"install of 9 bytes", {0, 0, 0, 0, 1, 1, 2, 0, 0}},
        {"install with text count 0", {0, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
        {"install text without NUL at its end", B().u32(0).u8(1).u8(1).u32(4).u16('A').u16('B').v},
        {"install server text running past the end", B().u32(0).u8(1).u8(1).w(u"Q").u32(40).u16('S').v},
        {"install text count past the end", B().u32(0).u8(1).u8(1).u32(400).u16(0).v},
        {"hook printer of 302 bytes",
         B().u32(4).u8(1).w(std::u16string(150, u'x')).u8(0).w(u"bob").w(u"DOM").u8(0).v},
        {"unhook printer of 302 bytes", B().u32(5).u8(1).w(std::u16string(150, u'x')).u8(0).w(u"b").w(u"D").v},
        {"update printer of 302 bytes", B().u32(8).u8(1).w(std::u16string(150, u'x')).u8(0).u8(0).v},
        {"migrate without either flag", B().u32(6).u8(1).u8(0).u8(0).w(u"bob").w(u"DOM").w(u"").v},
        {"migrate with flags other than 1", B().u32(6).u8(1).u8(2).u8(3).w(u"bob").w(u"DOM").w(u"").v},
        {"exec arguments end one byte early", B().u32(12).u8(1).w(u"prog").w(u"arg").u8(0).v},
        {"exec command of 302 bytes", B().u32(12).u8(1).w(std::u16string(150, u'x')).w(u"").v},
        {"exec of 16 bytes", B().u32(12).u8(1).w(u"").u8(0).u16(0).v},
        {"pre-spool check version 2", B().u32(17).u32(2).w(u"Laser").w(u"").w(u"").w(u"").w(u"").w(u"").u32(0)
                                          .u32(0).u32(0).n("").u8(0).v},
        {"spool done after check version 0",
         B().u32(18).u32(0).n("j").u32(0).u32(1).n("a").w(u"").u32(0).u32(0).u32(0).n("").w(u"f").u8(0).n("").v},
        {"spool done with a narrow text lacking its NUL", B().u32(1).u32(1).u32(2).u8('a').u8('b').v},
        {"follow-print choice missing its URI", B().u32(19).n("job").w(u"Q").w(u"P").w(u"A").n("").u16(0).u32(0)
                                                   .u32(0).v},
        {"inventory claiming more printers than bytes", B().u32(9).u8(1).w(u"b").w(u"D").u32(0x10000000).v},
        {"cleanup of 7 bytes", {16, 0, 0, 0, 1, 1, 1}},
        {"replace server uuid without NUL", B().u32(24).u8(1).u32(2).u16('x').v},
        {"redundancy sync of 4 bytes", {22, 0, 0, 0}},
        {"auto delete without days", {13, 0, 0, 0, 1}},
        {"cancel with a text count of 0", {20, 0, 0, 0, 0, 0, 0, 0}},
        {"reinstall cut short", B().u32(21).u8(0).w(u"Q").w(u"P").v},
    };
    // The expectation is not fatal, so one run names each case that was wrongly accepted.
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.bytes), DecodeResult::Dropped) << c.name;
    }
}

TEST(ServicePipeProtocol, AcceptedBoundaries) {
    // A hook printer text of exactly 300 bytes is accepted.
    EXPECT_EQ(decode(B().u32(4).u8(1).w(std::u16string(149, u'x')).u8(0).w(u"bob").w(u"DOM").u8(0).v),
              DecodeResult::Ok);
    // A request of exactly 4096 bytes is read; one byte more is dropped.
    // 4 + 1 + 1 + 4 + 2 x 2043 bytes.
    std::vector<uint8_t> bytes =
        encodeServicePipeMessage(InstallRequest{1, true, std::u16string(2042, u'q'), std::nullopt});
    // The queue text is 2042 characters and its NUL. This assertion guards the two checks below,
    // which mean nothing unless the request sits exactly on the limit.
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(decode(bytes), DecodeResult::Ok);
    // The extra byte alone would not be an error in a shorter install, where one byte behind the
    // queue text means an absent server UUID. Here it is the size that gets the request dropped.
    bytes.push_back(0);
    EXPECT_EQ(decode(bytes), DecodeResult::Dropped);
    // The print-job-from-DLL of another version is answered with status 15.
    EXPECT_EQ(decode(B().u32(15).u32(1).v), DecodeResult::UnsupportedVersion);
    // A reinstall is read whole, past its first 1000 bytes.
    ReinstallQueueRequest reinstall;
    reinstall.queueUuid = u"Q";
    // The URI is the last field and takes 4 + 1202 bytes by itself, so a decoder that stopped at
    // 1000 bytes would lose its end.
    reinstall.uri = std::u16string(600, u'u');
    const ReinstallQueueRequest read = std::get<ReinstallQueueRequest>(decodeOk(encodeServicePipeMessage(reinstall)));
    EXPECT_EQ(read.uri, reinstall.uri);
}

TEST(ServicePipeProtocol, InstallTextWithInnerNulMovesOnByTheTakenLength) {
    // Queue text of count 12 holding "Q", NUL, then what reads as a text of
    // its own: the server UUID is looked for right after "Q" and its NUL.
    B b;
    // The count of 12 covers the rest of the message: 2 for 'Q', 2 for its NUL, 4 for the inner
    // count, 2 for 'S' and 2 for its NUL. Skipping by the count would land at the end and find no
    // server UUID; skipping the 4 bytes taken lands on the inner count and finds "S".
    b.u32(0).u8(1).u8(1).u32(12).u16('Q').u16(0).u32(4).u16('S').u16(0);
    const InstallRequest r = std::get<InstallRequest>(decodeOk(b.v));
    EXPECT_EQ(r.queue, u"Q");
    ASSERT_TRUE(r.serverUuid);
    EXPECT_EQ(*r.serverUuid, u"S");
}

TEST(ServicePipeProtocol, InstallServerUuidCountsFromTheCharacterAfterItsCount) {
    // 1 to 4 bytes after the queue text: no room for a character after the
    // count, so the server UUID is absent (DefaultServer). From 5 bytes on
    // it is present and taken up to its first NUL, whatever its count says.
    struct Case {
        // tail is what follows a complete queue text. server is compared only where result is Ok,
        // and std::nullopt there means absent, which differs from a present but empty text.
        const char* name;
        std::vector<uint8_t> tail;
        DecodeResult result;
        std::optional<std::u16string> server;
    };
    // A count and a NUL make 6 bytes, enough for an empty but present UUID. With count 0 and then
    // 'S', the count is ignored and the text still read. A count and half a character make 5
    // bytes: the UUID is now expected, but no NUL can be found, so the request is dropped.
    const std::vector<Case> cases = {
        {"one byte", {0x08}, DecodeResult::Ok, std::nullopt},
        {"two bytes", {0x08, 0}, DecodeResult::Ok, std::nullopt},
        {"count only", B().u32(8).v, DecodeResult::Ok, std::nullopt},
        {"count and NUL", B().u32(2).u16(0).v, DecodeResult::Ok, std::u16string()},
        {"count 0 then text", B().u32(0).u16('S').u16(0).v, DecodeResult::Ok, u"S"},
        {"count and a character without NUL", B().u32(4).u16('S').v, DecodeResult::Dropped, std::nullopt},
        {"count and half a character", B().u32(4).u8('S').v, DecodeResult::Dropped, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = B().u32(0).u8(1).u8(1).w(u"Q-1").v;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        ServicePipeMessage m;
        // Fatal, because the checks below read m and need the expected verdict to hold first.
        ASSERT_EQ(decodeServicePipeMessage(bytes.data(), bytes.size(), m), c.result);
        // A dropped request has no fields worth comparing.
        if (c.result != DecodeResult::Ok) continue;
        const InstallRequest& r = std::get<InstallRequest>(m);
        EXPECT_EQ(r.queue, u"Q-1");
        EXPECT_EQ(r.serverUuid, c.server);
    }
}

TEST(ServicePipeProtocol, OddWideTextCountsAreTakenToTheirNulAndSkippedByTheCount) {
    // A wide text whose count is odd: its characters up to the first NUL,
    // then the next field starts count bytes later.
    auto odd = [](B& b, std::u16string_view text) -> B& {
        // The count covers the characters, the 2-byte NUL and one padding byte. For u"Q-2" that is
        // 6 + 2 + 1 = 9.
        b.u32(static_cast<uint32_t>(text.size() * 2 + 3));
        for (char16_t c : text) b.u16(c);
        return b.u16(0).u8(0);
    };
    {
        B b;
        b.u32(2).u8(1).u8(1);
        // The user text directly after the odd one shows the rule: starting it at the NUL instead
        // of after all 9 bytes would read the padding byte as part of its count.
        odd(b, u"Q-2").w(u"bob");
        odd(b, u"DOM").u8(1);
        const DeleteRequest r = std::get<DeleteRequest>(decodeOk(b.v));
        EXPECT_EQ(r.queue, u"Q-2");
        EXPECT_EQ(r.user, u"bob");
        EXPECT_EQ(r.domain, u"DOM");
        EXPECT_EQ(r.disableAutoDelete, 1);
    }
    {
        B b;
        b.u32(4).u8(1);
        // Here a single flag byte follows the odd text. It is 1 while the padding is 0, so
        // stopping one byte early would give the wrong value for all.
        odd(b, u"Laser").u8(1).w(u"bob").w(u"DOM").u8(1);
        const HookRequest r = std::get<HookRequest>(decodeOk(b.v));
        EXPECT_EQ(r.printer, u"Laser");
        EXPECT_EQ(r.all, 1);
        EXPECT_EQ(r.user, u"bob");
        EXPECT_EQ(r.monitorOnly, 1);
    }
    {
        B b;
        b.u32(12).u8(1);
        // Both texts have odd counts. The arguments must finish at the end of the message, and
        // their count of 7 includes the padding byte, so nothing is left over.
        odd(b, u"prog");
        odd(b, u"-a");
        const ExecRequest r = std::get<ExecRequest>(decodeOk(b.v));
        EXPECT_EQ(r.command, u"prog");
        EXPECT_EQ(r.arguments, u"-a");
    }
    {
        B b;
        b.u32(17).u32(1);
        // The odd first text shifts the fields after it by one byte, down to the session id and
        // the end byte. That last byte is read into jobKind and is set to 2, so it cannot be taken
        // for a default of 0.
        odd(b, u"Laser").w(u"bob").w(u"DOM").w(u"doc").w(u"PC").w(u"bob").u32(3).u32(0).u32(0).n("").u8(2);
        const PreSpoolCheckRequest r = std::get<PreSpoolCheckRequest>(decodeOk(b.v));
        EXPECT_EQ(r.printer, u"Laser");
        EXPECT_EQ(r.jobUser, u"bob");
        EXPECT_EQ(r.sessionId, 3u);
        EXPECT_EQ(r.jobKind, 2);
    }
    {
        // An install queue text of odd count moves on by the taken length.
        B b;
        b.u32(0).u8(1).u8(1);
        // Of the 9 bytes counted, 8 are taken, and the padding byte is left behind the queue text.
        // One byte is too little for a server UUID, so it counts as absent.
        odd(b, u"Q-1");
        const InstallRequest r = std::get<InstallRequest>(decodeOk(b.v));
        EXPECT_EQ(r.queue, u"Q-1");
        EXPECT_FALSE(r.serverUuid);
    }
    // An odd count of 1 holds no NUL character: dropped.
    EXPECT_EQ(decode(B().u32(3).u8(1).u32(1).u8(0).w(u"").v), DecodeResult::Dropped);
}

// Replies carry no message type, so the reader must know from its request which of the two forms
// to expect: a status byte with a wide text, or a narrow UUID with a 4-byte result.
TEST(ServicePipeProtocol, Replies) {
    // Status reply with an empty text: code, count 2, one NUL unit.
    EXPECT_EQ(encodeServicePipeReply({1, u""}), (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0}));
    const std::vector<uint8_t> named = B().u8(9).w(u"Laser").v;
    EXPECT_EQ(encodeServicePipeReply({9, u"Laser"}), named);
    ServicePipeReply reply;
    ASSERT_TRUE(decodeServicePipeReply(named.data(), named.size(), reply));
    EXPECT_EQ(reply.status, 9);
    EXPECT_EQ(reply.text, u"Laser");
    // Without the last byte the text is shorter than its count says, and the reply must be refused
    // instead of read in part.
    EXPECT_FALSE(decodeServicePipeReply(named.data(), named.size() - 1, reply));

    // Pre-spool check reply: an empty UUID is count 1 and the result at 5.
    EXPECT_EQ(encodePreSpoolCheckReply({"", 6}), (std::vector<uint8_t>{1, 0, 0, 0, 0, 6, 0, 0, 0}));
    // The count of 4 includes the NUL, so the result starts at offset 8. The largest 32-bit value
    // checks that it survives whole.
    const std::vector<uint8_t> withUuid = B().n("abc").u32(0xFFFFFFFF).v;
    EXPECT_EQ(encodePreSpoolCheckReply({"abc", 0xFFFFFFFF}), withUuid);
    PreSpoolCheckReply check;
    ASSERT_TRUE(decodePreSpoolCheckReply(withUuid.data(), withUuid.size(), check));
    EXPECT_EQ(check.jobUuid, "abc");
    EXPECT_EQ(check.result, 0xFFFFFFFFu);
    // Four bytes hold the UUID's count and nothing of the text or the result.
    EXPECT_FALSE(decodePreSpoolCheckReply(withUuid.data(), 4, check));
}

// Ties the client side to the decoder: the requests come from the client's own builder functions
// instead of bytes written by hand, so a layout change made on just one side fails here.
TEST(ServicePipeProtocol, SharedClientRequestsDecode) {
    // What the shared client's builders write decodes to the same values.
    ServiceCommand command;
    command.queueUuid = u"Q-7";
    // For an install, this text travels in the server UUID's place.
    command.installText = u"S-1";
    std::vector<uint8_t> install = buildServiceCommandRequest(MESSAGE_TYPE_INSTALL, 1, command, u"bob", u"DOM", u"",
                                                              {});
    const InstallRequest i = std::get<InstallRequest>(decodeOk(install));
    EXPECT_EQ(i.queue, u"Q-7");
    EXPECT_EQ(i.serverUuid.value_or(u"-"), u"S-1");

    // Install is handled above, and types 21 and 22 have builders of their own, tested after the
    // loop. A type added to the command builder belongs in this list.
    for (uint32_t type : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 16u, 24u}) {
        ServiceCommand c;
        c.printerName = u"Laser";
        c.queueName = u"Laser";
        // Needed for type 6, since a migration request with neither of its flags set is dropped.
        c.migrateNormal = 1;
        c.execText1 = u"quorvelconfig";
        std::vector<InventoryPrinter> inventory = {samplePrinter(3)};
        std::vector<uint8_t> bytes = buildServiceCommandRequest(type, 1, c, u"bob", u"DOM", u"Default", inventory);
        ServicePipeMessage m;
        ASSERT_EQ(decodeServicePipeMessage(bytes.data(), bytes.size(), m), DecodeResult::Ok) << type;
        EXPECT_EQ(servicePipeMessageType(m), type);
        // Encoding the decoded message must give the builder's exact bytes, which shows that
        // client and service agree on the whole layout and not just on the type.
        EXPECT_EQ(encodeServicePipeMessage(m), bytes) << type;
    }
    std::vector<uint8_t> bytes;
    buildReinstallQueueRequest(1, u"Q", u"Laser", u"10.0.0.1", u"", u"Model", 9100, 0, 1, 0, u"", bytes);
    EXPECT_EQ(encodeServicePipeMessage(decodeOk(bytes)), bytes);
    buildRedundancySyncRequest(bytes, 0);
    // The vector still held the longer reinstall request before the call, so this also checks that
    // the builder replaces the old content instead of appending to it.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{22, 0, 0, 0, 0}));
    buildReinstallPrintersDeleteRequest(bytes, 0, u"Q");
    // The caller passes just a queue; the builder fills in this fixed user text itself, and the
    // request decodes as an ordinary delete.
    EXPECT_EQ(std::get<DeleteRequest>(decodeOk(bytes)).user, u"Quorvel ReinstallPrinters feature");
}
