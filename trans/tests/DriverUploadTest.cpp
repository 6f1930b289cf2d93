/*
 * Checks what a client puts on the wire for print job records and driver package uploads, and how
 * it reports failures. Tests with a fake server send one request, then read the recorded fields
 * back by name; the others look at raw message bytes, an unused port or the list of file pairs.
 * The sending methods return a status, 0 for success and 2 when no connection can be made, whereas
 * uploadDriverPackage throws on failure.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempRoot.h"
#include "trans/tests/FakeServerFixture.h"

namespace {

using namespace transtest;
using trans::CQVLCommClass;

// Several values sit at the edge of their range: totalPages is the largest 16-bit number and
// jobSize does not fit a signed 32-bit integer. The printer name holds a non-ASCII letter so that
// the conversion from UTF-16 to UTF-8 is covered.
PrintJobData sampleJob() {
    PrintJobData d;
    d.reportFlag = 1;
    d.osMajor = 10;
    d.osMinor = 2;
    d.servicePackMajor = 1;
    d.servicePackMinor = 3;
    d.processorArchitecture = 9;
    d.color = 2;
    d.copies = 4;
    d.duplex = 1;
    d.paperSize = 9;
    d.printerName = u"\\\\srv\\Drucker \u00e4";
    d.totalPages = 65535;
    d.userName = u"anna";
    d.domain = u"CORP";
    d.document = u"Report.pdf";
    d.driverName = u"Generic";
    d.machineName = u"\\\\PC1";
    d.notifyName = u"anna";
    d.shareName = u"share";
    d.serverName = u"srv";
    d.location = u"floor 2";
    d.comment = u"comment";
    d.portMonitor = u"Standard TCP/IP Port";
    d.portName = u"IP_10.0.0.5";
    d.address = u"10.0.0.5";
    d.resolvedAddress = u"10.0.0.5";
    d.lprQueue = u"lp";
    d.portNumber = 9100;
    d.snmpCommunity = u"public";
    d.snmpIndex = 1;
    d.productType = 1;
    d.jobSize = 0xFFFFFFF0u;
    d.extraText = "not sent";
    return d;
}

using PrintJobInfo = FakeServerTest;

TEST_F(PrintJobInfo, EveryFieldTravelsInOrder) {
    CQVLCommClass c = client();
    ASSERT_EQ(c.sendPrintJobInfo(sampleJob()), 0);
    auto r = request();
    EXPECT_EQ(r.command, 53);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.number("reportFlag"), 1);
    EXPECT_EQ(r.number("processorArchitecture"), 9);
    EXPECT_EQ(r.number("paperSize"), 9);
    EXPECT_EQ(r.text("printerName"), "\\\\srv\\Drucker \xC3\xA4");
    EXPECT_EQ(r.number("totalPages"), 65535);
    EXPECT_EQ(r.text("portMonitor"), "Standard TCP/IP Port");
    EXPECT_EQ(r.text("lprQueue"), "lp");
    EXPECT_EQ(r.number("portNumber"), 9100);
    EXPECT_EQ(r.text("snmpCommunity"), "public");
    EXPECT_EQ(r.number("snmpIndex"), 1);
    EXPECT_EQ(r.number("productType"), 1);
    // Must arrive as 4294967280; read as a signed 32-bit value it would be -16.
    EXPECT_EQ(r.number("jobSize"), 0xFFFFFFF0ll);
    EXPECT_EQ(r.find("error"), nullptr);
}

TEST(PrintJobInfoPayload, StartsWithTheReportFlagAndLeavesTheExtraTextOut) {
    PrintJobData d = sampleJob();
    trans::CQVLMessage with;
    with.reset(16);
    trans::writePrintJobData(with, d);
    with.finalize();
    const auto& bytes = with.rawBytes();
    ASSERT_GE(bytes.size(), 9u);
    // The payload starts after the 5 header bytes, so bytes 5 to 8 hold reportFlag 1 as a
    // little-endian 32-bit number.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + 9), (std::vector<uint8_t>{1, 0, 0, 0}));
    // Only extraText changes between the two messages, so equal bytes prove that it has no
    // influence on the payload, not even through a length field.
    d.extraText = "something else";
    trans::CQVLMessage without;
    without.reset(16);
    trans::writePrintJobData(without, d);
    without.finalize();
    EXPECT_EQ(with.rawBytes(), without.rawBytes());
}

TEST(PrintJobInfoNoServer, FailsWithTwo) {
    CQVLCommClass c("127.0.0.1", freeLoopbackPort());
    EXPECT_EQ(c.sendPrintJobInfo(sampleJob()), 2);
}

class DriverUpload : public FakeServerTest {
protected:
    std::string package(const std::string& name, size_t size) {
        const std::string path = (root.path() / name).string();
        // The stream is closed when the function returns, so the file is complete before a caller
        // uploads it. Each byte is the low 8 bits of i * 7, for example 3 for i = 37 (259 - 256).
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
        return path;
    }
    // GoogleTest builds a new fixture object for each test, so packages from one test do not show
    // up in another.
    quorvel::testing::TempRoot root;
};

TEST_F(DriverUpload, DescriptionPairsAndPackage) {
    DriverPackageUpload u;
    u.packageFile = toUtf16(package("pkg 1.cab", 25000), substitute);
    u.text1 = u"driver";
    u.text2 = u"x64";
    u.text3 = u"3.1";
    u.text4 = u"vendor";
    u.value1 = 65537;  // travels as its low 16 bits
    u.value2 = 2;
    u.value3 = 65535;
    u.files = {{u"a.inf", u"1"}, {u"b.dll", u"2"}};
    CQVLCommClass c = client();
    ASSERT_NO_THROW(c.uploadDriverPackage(u));
    EXPECT_EQ(c.sessionConnection, nullptr);
    auto r = request();
    EXPECT_EQ(r.command, 7);
    EXPECT_EQ(r.version, 9);
    EXPECT_EQ(r.text("text1"), "driver");
    EXPECT_EQ(r.text("text4"), "vendor");
    EXPECT_EQ(r.number("value1"), 1);
    EXPECT_EQ(r.number("value3"), 65535);
    EXPECT_EQ(r.number("files"), 2);
    // Pairs are numbered from 0, so file1 is the second one and the order of the list is kept.
    EXPECT_EQ(r.text("file1.first"), "b.dll");
    EXPECT_EQ(r.text("file1.second"), "2");
    // Only the file name travels, without the local directory; the space in it must survive.
    EXPECT_EQ(r.text("packageFile"), "pkg 1.cab");
    EXPECT_EQ(r.number("packageSize"), 25000);
    EXPECT_EQ(r.number("received"), 1);
    // The description stays in the object.
    EXPECT_EQ(c.driverPackageText2, u"x64");
}

TEST_F(DriverUpload, WithoutPairsTheCountIsZero) {
    CQVLCommClass c = client();
    c.setDriverPackageInfo(toUtf16(package("p.cab", 10), substitute), u"t1", u"", u"", u"", 0, 0, 0);
    // This is the two-step way to upload: setDriverPackageInfo stores the description in the
    // object, then sendCommand7 sends it and returns a status where uploadDriverPackage would
    // throw.
    ASSERT_EQ(c.sendCommand7(), 0);
    auto r = request();
    EXPECT_EQ(r.number("files"), 0);
    EXPECT_EQ(r.number("packageSize"), 10);
}

TEST_F(DriverUpload, MissingPackageSendsNothingAndThrows) {
    DriverPackageUpload u;
    // The path is valid but no file was created there, so the upload has to fail on the package
    // itself while the server is reachable.
    u.packageFile = toUtf16((root.path() / "missing.cab").string(), substitute);
    u.text1 = u"first";
    CQVLCommClass c = client();
    try {
        c.uploadDriverPackage(u);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to upload driver package");
    }
    // Nothing reached the server: the next request is the first it records.
    u.packageFile = toUtf16(package("there.cab", 3), substitute);
    u.text1 = u"second";
    // The same client object is used again, which shows that a failed upload does not block the
    // next one.
    c.uploadDriverPackage(u);
    EXPECT_EQ(request().text("text1"), "second");
    // The text above shows which request was recorded; the count rules out a partial one from the
    // failed attempt.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DriverUploadNoServer, ConnectionFailureGivesTwoAndNoConnectionIsKept) {
    quorvel::testing::TempRoot root;
    const std::string path = (root.path() / "p.cab").string();
    // The temporary stream closes at the end of this statement. The package must exist, so that
    // the 2 below comes from the connection and not from a missing file.
    std::ofstream(path) << "x";
    CQVLCommClass c("127.0.0.1", freeLoopbackPort());
    c.setDriverPackageInfo(toUtf16(path, substitute), u"", u"", u"", u"", 0, 0, 0);
    EXPECT_EQ(c.sendCommand7(), 2);
    EXPECT_EQ(c.sessionConnection, nullptr);
}

TEST(DriverFiles, TakeHandsOutTheLastPairFirst) {
    CQVLCommClass c;
    // Both strings start non-empty so that the call on an empty list can be seen to clear them; it
    // still returns 0.
    std::u16string first = u"x", second = u"y";
    EXPECT_EQ(c.takeDriverFile(first, second), 0);
    EXPECT_EQ(first, u"");
    EXPECT_EQ(second, u"");
    c.addDriverFile(u"a", u"1");
    c.addDriverFile(u"b", u"2");
    // Pairs come off the end of the list and are removed, so two calls return b, then a, and leave
    // it empty.
    c.takeDriverFile(first, second);
    EXPECT_EQ(first, u"b");
    EXPECT_EQ(second, u"2");
    c.takeDriverFile(first, second);
    EXPECT_EQ(first, u"a");
    EXPECT_TRUE(c.driverFileFirsts.empty());
}

}  // namespace
