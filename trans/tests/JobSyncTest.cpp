/*
 * Runs a client object against the fake server and compares what it returns with what the server
 * recorded. The areas are queued job records sent as one batch, a workstation with its printers, a
 * file exchanged for a document, and a record with a data block. A test scripts the server first
 * if it needs a special reply, then calls the client, then reads the record through request(n),
 * which waits for the n-th request. Failed connections are produced with a free loopback port
 * where the test started no server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testing/TempRoot.h"
#include "trans/tests/FakeServerFixture.h"

namespace {

using namespace transtest;
using quorvel::testing::FakeServerScript;
using quorvel::testing::ReplyFault;
using trans::CQVLCommClass;

// The number goes into the user name, document name and reference, so a test can tell records
// apart and check their order. The job size of 4000000000 is above the signed 32-bit maximum of
// 2147483647; read as signed it would arrive as -294967296.
trans::SyncJobRecord job(int n) {
    trans::SyncJobRecord r;
    r.userName = u"user" + toUtf16(std::to_string(n), substitute);
    r.domain = u"CORP";
    r.documentName = u"doc" + toUtf16(std::to_string(n), substitute);
    r.clientIdentifier = "client";
    r.queueName = "queue";
    r.clientMode = -1;
    r.localeName = u"en-US";
    r.jobReference = "ref-" + std::to_string(n);
    r.totalPages = 65535;
    r.jobSize = 4000000000u;
    r.firstJobTime = 1700000000u;
    r.secondJobTime = 1700000001u;
    r.osProductType = 1;
    r.jobFlag = -2;
    r.jobText = "text";
    return r;
}

using RedundancySync = FakeServerTest;

TEST_F(RedundancySync, RecordsTravelInOrderAndLeaveTheList) {
    CQVLCommClass c = client();
    EXPECT_EQ(c.sendRedundancySync(), 0);  // nothing to send
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(c.addSyncJobRecord(job(n)), 0);
    ASSERT_EQ(c.sendRedundancySync(), 0);
    EXPECT_TRUE(c.syncJobRecords.empty());
    auto r = request();
    // One request for three records shows that the list goes out as a batch. The check has to
    // follow request(), because that call waits until the server has recorded something.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(r.command, 14);
    EXPECT_EQ(r.version, 3);
    EXPECT_EQ(r.number("count"), 3);
    EXPECT_EQ(r.number("records"), 3);
    // Keys on the server side count from 0 while job() was called from 1, so job0 holds doc1 and
    // job2 holds ref-3.
    EXPECT_EQ(r.text("job0.documentName"), "doc1");
    EXPECT_EQ(r.text("job2.jobReference"), "ref-3");
    EXPECT_EQ(r.text("job1.clientIdentifier"), "client");
    EXPECT_EQ(r.text("job1.queueName"), "queue");
    EXPECT_EQ(r.number("job1.clientMode"), -1);
    EXPECT_EQ(r.number("job1.totalPages"), 65535);
    EXPECT_EQ(r.number("job1.jobSize"), 4000000000ll);
    EXPECT_EQ(r.number("job1.secondJobTime"), 1700000001ll);
    EXPECT_EQ(r.number("job1.osProductType"), 1);
    EXPECT_EQ(r.number("job1.jobFlag"), -2);
    EXPECT_EQ(r.text("job1.jobText"), "text");
}

TEST_F(RedundancySync, RecordsThatWereNotSentStay) {
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    unreachable.addSyncJobRecord(job(1));
    EXPECT_EQ(unreachable.sendRedundancySync(), 2);
    // A failed connection must leave the list untouched, or the records would be lost.
    EXPECT_EQ(unreachable.syncJobRecords.size(), 1u);

    // The second record cannot be written (a text too long for its field):
    // the first is sent, the second and third stay for a later call.
    CQVLCommClass c = client();
    c.addSyncJobRecord(job(1));
    trans::SyncJobRecord bad = job(2);
    // 70000 bytes do not fit a 16-bit length, whose maximum is 65535.
    bad.jobText.assign(70000, 'x');
    c.addSyncJobRecord(bad);
    c.addSyncJobRecord(job(3));
    // The result is 2 although one record got through, so a caller has to look at syncJobRecords
    // to learn what is still pending.
    EXPECT_EQ(c.sendRedundancySync(), 2);
    ASSERT_EQ(c.syncJobRecords.size(), 2u);
    EXPECT_EQ(c.syncJobRecords.front()->jobReference, "ref-2");
    EXPECT_EQ(c.syncJobRecords.back()->jobReference, "ref-3");
    auto r = request();
    EXPECT_EQ(r.number("records"), 1);
    EXPECT_EQ(r.number("complete"), 0);
}

trans::InventoryPrinterEntry inventoryPrinter(int n) {
    trans::InventoryPrinterEntry e;
    e.printerName = u"P" + toUtf16(std::to_string(n), substitute);
    e.shareName = u"share";
    e.serverName = u"srv";
    e.driverName = u"drv";
    e.location = u"loc";
    e.comment = u"comment";
    e.portMonitor = u"mon";
    e.portName = u"port";
    e.address = u"10.0.0.1";
    e.resolvedAddress = "10.0.0.1";
    e.lprQueue = u"lp";
    e.portNumber = 9100;
    e.snmpCommunity = u"public";
    e.snmpIndex = 255;
    return e;
}

class Inventory : public FakeServerTest {
protected:
    void fill(CQVLCommClass& c, int printers) {
        // The record has to be set before the printers are added, since setting it clears the
        // list.
        c.setInventoryRecord(u"anna", u"CORP", 3, u"de-DE", u"PC1", 10, 0, 1, 2, 9, 1);
        for (int n = 1; n <= printers; ++n) c.addInventoryPrinter(inventoryPrinter(n));
    }
};

TEST_F(Inventory, WorkstationAndPrintersEachAnswered) {
    CQVLCommClass c = client();
    fill(c, 2);
    ASSERT_EQ(c.sendCommand15(), 0);
    auto r = request();
    EXPECT_EQ(r.command, 15);
    EXPECT_EQ(r.version, 3);
    EXPECT_EQ(r.number("complete"), 1);
    EXPECT_EQ(r.text("computerName"), "PC1");
    EXPECT_EQ(r.number("servicePackMinor"), 2);
    EXPECT_EQ(r.number("osProductType"), 1);
    EXPECT_EQ(r.number("printers"), 2);
    EXPECT_EQ(r.text("printer1.printerName"), "P2");
    EXPECT_EQ(r.text("printer1.resolvedAddress"), "10.0.0.1");
    EXPECT_EQ(r.number("printer1.portNumber"), 9100);
    EXPECT_EQ(r.number("printer1.snmpIndex"), 255);

    // A new record empties the printer list.
    fill(c, 0);
    EXPECT_TRUE(c.inventoryPrinters.empty());
    ASSERT_EQ(c.sendCommand15(), 0);
    EXPECT_EQ(request(2).number("printers"), 0);
}

TEST_F(Inventory, Failures) {
    CQVLCommClass c = client();
    fill(c, 1);
    // A null entry is reported as 1, unlike the 2 for a connection or reply that fails.
    c.inventoryPrinters.push_back(nullptr);
    EXPECT_EQ(c.sendCommand15(), 1);
    script([](FakeServerScript& s) { s.faults[15] = ReplyFault::close; });
    // Filling again drops the null entry; otherwise the next call would return 1 and the scripted
    // close would not be tested.
    fill(c, 1);
    EXPECT_EQ(c.sendCommand15(), 2);
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    fill(unreachable, 1);
    EXPECT_EQ(unreachable.sendCommand15(), 2);
}

class TestDocuments : public FakeServerTest {
protected:
    quorvel::testing::TempRoot root;
};

TEST_F(TestDocuments, FileOutDocumentBack) {
    const std::string path = (root.path() / "local.txt").string();
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the client opens the file.
    std::ofstream(path) << "print me";
    script([](FakeServerScript& s) { s.testDocument = std::string("doc\x01", 4); });
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    CQVLCommClass c = client();
    ASSERT_EQ(c.getTestDocument(toUtf16(path, substitute), u"two", u"three", out), 0);
    std::rewind(out);
    std::string written;
    // ch is an int so that a 0xFF byte is not mistaken for EOF.
    for (int ch; (ch = std::fgetc(out)) != EOF;) written.push_back(static_cast<char>(ch));
    std::fclose(out);
    // Exactly the bytes received, with the sender's terminator.
    EXPECT_EQ(written, std::string("DATA: doc\x01\0\n", 12));
    auto r = request();
    EXPECT_EQ(r.command, 6);
    EXPECT_EQ(r.text("text2"), "two");
    EXPECT_EQ(r.text("storedFile"), "testdoc.DOC");
    EXPECT_EQ(r.number("storedSize"), 8);
}

TEST_F(TestDocuments, UnreadableFileSendsNothing) {
    CQVLCommClass c = client();
    EXPECT_EQ(c.getTestDocument(toUtf16((root.path() / "missing").string(), substitute), u"", u"", nullptr), 2);
    const std::string path = (root.path() / "f").string();
    std::ofstream(path) << "x";
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    EXPECT_EQ(unreachable.getTestDocument(toUtf16(path, substitute), u"", u"", nullptr), 2);
    // Of the two calls, just the first was aimed at this server, so an empty list shows that the
    // missing file was noticed before a request was recorded.
    EXPECT_TRUE(server.requests().empty());
}

using Command10 = FakeServerTest;

TEST_F(Command10, RecordAndBlock) {
    std::vector<uint8_t> data(25000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    CQVLCommClass c = client();
    ASSERT_EQ(c.sendCommand10(data.data(), 1, -2, static_cast<int32_t>(data.size()), u"t1", u"t2", u"t3", u"t4",
                              "t5", u"t6", 3, 4, 65535, u"t7", 6),
              0);
    auto r = request();
    EXPECT_EQ(r.command, 10);
    EXPECT_EQ(r.number("number2"), -2);
    EXPECT_EQ(r.text("text5"), "t5");
    EXPECT_EQ(r.text("text7"), "t7");
    EXPECT_EQ(r.number("number5"), 65535);
    EXPECT_EQ(r.number("dataLength"), 25000);
    // A version 1 request's last field stays unread; the block is read.
    EXPECT_EQ(r.number("number6"), 0);
    // Two hex digits per byte: 25000 bytes give 50000 digits.
    EXPECT_EQ(r.text("dataHex").size(), 50000u);
    EXPECT_EQ(r.text("dataHex").substr(0, 8), "00010203");
    EXPECT_EQ(r.number("received"), 1);

    EXPECT_EQ(c.sendCommand10(nullptr, 0, 0, 0, u"", u"", u"", u"", "", u"", 0, 0, 0, u"", 0), 0);
    EXPECT_EQ(request(2).number("received"), 1);
    // A negative length is refused, and so is a null block with a length above 0; null with length
    // 0 was accepted above.
    EXPECT_EQ(c.sendCommand10(nullptr, 0, 0, -1, u"", u"", u"", u"", "", u"", 0, 0, 0, u"", 0), 2);
    EXPECT_EQ(c.sendCommand10(nullptr, 0, 0, 5, u"", u"", u"", u"", "", u"", 0, 0, 0, u"", 0), 2);
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    EXPECT_EQ(unreachable.sendCommand10(data.data(), 0, 0, 4, u"", u"", u"", u"", "", u"", 0, 0, 0, u"", 0), 2);
}

}  // namespace
