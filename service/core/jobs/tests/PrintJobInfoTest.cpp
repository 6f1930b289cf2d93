/*
 * Checks the flat byte block that carries a printer and a job between packPrintJobInfo and
 * unpackPrintJobInfo. The sample builders fill structures with values that would show truncation,
 * lost signs or a mix-up of empty and null texts, and pack() turns them into bytes. The packing
 * tests pin sizes, offsets and a full round trip. The unpacking tests then cut or alter such
 * bytes, expecting either a refusal or a read that stays inside the block. No state is shared
 * between tests.
 */
#include "service/core/jobs/PrintJobInfo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace sp = platform::spooler;
using client::packPrintJobInfo;
using client::PrintJobInfo;
using client::unpackPrintJobInfo;

namespace {

// Packs in two passes: a call with a null buffer of size 0 only reports the size, and a second
// call fills a buffer of exactly that size. Either pointer may be null.
std::vector<uint8_t> pack(const sp::PrinterInfo* p, const sp::JobInfo* j) {
    uint32_t needed = 0;
    packPrintJobInfo(p, j, nullptr, 0, &needed);
    std::vector<uint8_t> out(needed);
    uint32_t untouched = 0xdeadbeef;
    packPrintJobInfo(p, j, out.data(), needed, &untouched);
    EXPECT_EQ(untouched, 0xdeadbeefu);  // the second pass leaves the out parameter alone
    return out;
}

sp::PrinterInfo samplePrinter() {
    sp::PrinterInfo p;
    p.pServerName = u"\\\\host";
    p.pPrinterName = u"Office ÄÖ";
    p.pShareName = u"";
    p.pPortName = u"6f1c0e52-0000-4000-8000-000000000001";
    p.pDriverName = u"Generic PS";
    p.pComment = sp::WStr();
    p.pLocation = u"2nd floor";
    p.pPrintProcessor = u"winprint";
    p.pDatatype = u"RAW";
    p.Attributes = 0x48;
    p.Priority = 1;
    p.DefaultPriority = 2;
    p.StartTime = 3;
    p.UntilTime = 4;
    p.Status = 5;
    p.cJobs = 6;
    p.AveragePPM = 7;
    sp::DevMode d;
    d.setDeviceName(u"Office");
    d.setFormName(u"A4 with twenty chars");  // 20 characters
    d.dmFields = sp::DM_PAPERSIZE | sp::DM_COPIES | sp::DM_DUPLEX | sp::DM_COLOR;
    d.dmPaperSize = sp::DMPAPER_A4;
    d.dmCopies = 3;
    d.dmDuplex = sp::DMDUP_VERTICAL;
    d.dmColor = sp::DMCOLOR_COLOR;
    // A negative value, so that a field widened or read as unsigned on the way would show.
    d.dmOrientation = -2;
    d.dmLogPixels = 96;
    // A count of private bytes with no such bytes behind it; the round trip expects the count to
    // survive alone.
    d.dmDriverExtra = 12;
    d.dmPanningHeight = 0xfffffff0;
    p.pDevMode = d;
    return p;
}

sp::JobInfo sampleJob() {
    sp::JobInfo j;
    j.JobId = 17;
    j.pPrinterName = u"Office ÄÖ";
    j.pMachineName = u"\\\\WS1";
    j.pUserName = u"alice";
    // 3000 characters take 2 * 3000 + 2 = 6002 bytes, so this one text makes up nearly the whole
    // packed block.
    j.pDocument = std::u16string(3000, u'd');
    j.pDatatype = u"RAW";
    j.pStatus = sp::WStr();
    j.Status = 8;
    j.Priority = 1;
    j.Position = 2;
    j.StartTime = 10;
    j.UntilTime = 20;
    // Needs more than 16 bits: a field cut to two bytes would come back as 0x2345.
    j.TotalPages = 0x12345;
    j.Size = 4096;
    j.Time = 9;
    j.PagesPrinted = 1;
    j.Submitted = {2026, 12, 0, 13, 17, 45, 59, 999};
    return j;
}

}  // namespace

TEST(PrintJobInfoPacking, AllTextsAbsentIsExactlyTheFixedSize) {
    sp::PrinterInfo p;
    sp::JobInfo j;
    EXPECT_EQ(pack(&p, &j).size(), client::kPackedPrintJobInfoFixedSize);
    // Null structures pack to the same size as empty ones. The literal 390 pins the layout, so a
    // change to the constant alone cannot pass unnoticed.
    EXPECT_EQ(pack(nullptr, nullptr).size(), 390u);
}

// A present text adds its characters and a terminator to the fixed size, so an empty text costs 2
// bytes where a null one costs none. Here the block is 390 + 14 = 404 bytes.
TEST(PrintJobInfoPacking, SizeCountsTwoBytesPerCharacterPlusTerminator) {
    sp::PrinterInfo p;
    sp::JobInfo j;
    p.pPrinterName = u"abc";  // 8
    p.pComment = u"";         // 2
    j.pDocument = u"x";       // 4
    EXPECT_EQ(pack(&p, &j).size(), 390u + 8 + 2 + 4);
}

TEST(PrintJobInfoPacking, BufferOneByteTooSmallWritesNothingAndReportsTheSize) {
    const sp::PrinterInfo p = samplePrinter();
    const sp::JobInfo j = sampleJob();
    const uint32_t size = client::packedPrintJobInfoSize(&p, &j);
    // The fill value differs from zero so that even a partly written field or a cleared buffer
    // would be noticed.
    std::vector<uint8_t> buffer(size - 1, 0xAA);
    uint32_t needed = 0;
    packPrintJobInfo(&p, &j, buffer.data(), size - 1, &needed);
    EXPECT_EQ(needed, size);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAA);
}

TEST(PrintJobInfoPacking, LayoutOfTheFirstFields) {
    sp::PrinterInfo p;
    p.pServerName = u"A";
    p.Attributes = 0x01020304;
    const auto b = pack(&p, nullptr);
    // pServerName: L = 4, 'A', 0
    EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 8)), (std::vector<uint8_t>{4, 0, 0, 0, 'A', 0, 0, 0}));
    // ten absent printer texts follow, then Attributes little-endian
    const size_t attributes = 8 + 10 * 4;
    // The offset is 48: 4 length bytes and 4 text bytes for "A", then ten lengths of 0 at 4 bytes
    // each.
    EXPECT_EQ(b[attributes], 0x04);
    EXPECT_EQ(b[attributes + 3], 0x01);
}

TEST(PrintJobInfoPacking, RoundTripKeepsTheCarriedSubset) {
    const sp::PrinterInfo p = samplePrinter();
    const sp::JobInfo j = sampleJob();
    const auto bytes = pack(&p, &j);
    PrintJobInfo info;
    EXPECT_EQ(unpackPrintJobInfo(info, bytes.data(), bytes.size()), bytes.size());

    EXPECT_EQ(info.printer.pServerName, p.pServerName);
    EXPECT_EQ(info.printer.pPrinterName, p.pPrinterName);
    EXPECT_EQ(info.printer.pShareName, u"");  // empty stays empty, not null
    // The comparison above does not by itself settle empty against null, so the null flag is
    // checked too. In the block the two differ by their length, 2 against 0.
    EXPECT_FALSE(info.printer.pShareName.isNull());
    EXPECT_TRUE(info.printer.pComment.isNull());
    EXPECT_TRUE(info.printer.pSepFile.isNull());
    EXPECT_EQ(info.printer.pLocation, p.pLocation);
    EXPECT_EQ(info.printer.Attributes, p.Attributes);
    EXPECT_EQ(info.printer.AveragePPM, p.AveragePPM);
    ASSERT_NE(info.devMode(), nullptr);
    const sp::DevMode& d = *info.devMode();
    EXPECT_EQ(d.formName(), u"A4 with twenty chars");
    EXPECT_EQ(d.deviceName(), u"Office");
    EXPECT_EQ(d.dmPaperSize, sp::DMPAPER_A4);
    EXPECT_EQ(d.dmCopies, 3);
    EXPECT_EQ(d.dmOrientation, -2);
    EXPECT_EQ(d.dmPanningHeight, 0xfffffff0u);
    EXPECT_EQ(d.dmLogPixels, 0);      // not carried
    EXPECT_EQ(d.dmDriverExtra, 12);   // carried, without private data
    // The count says 12 while nothing is stored, so a reader must size private data by driverExtra
    // and not by dmDriverExtra.
    EXPECT_TRUE(d.driverExtra.empty());
    EXPECT_EQ(info.job.JobId, 17u);
    EXPECT_EQ(info.job.TotalPages, 0x12345u);
    EXPECT_EQ(info.job.Submitted, j.Submitted);
    EXPECT_EQ(info.job.pDocument, j.pDocument);
    EXPECT_EQ(info.job.pMachineName, j.pMachineName);
    EXPECT_TRUE(info.job.pNotifyName.isNull());
    EXPECT_TRUE(info.job.pStatus.isNull());
    EXPECT_FALSE(info.job.pDevMode.has_value());
}

TEST(PrintJobInfoPacking, NoDevModePacksZerosAndUnpacksAZeroDevMode) {
    sp::PrinterInfo p;
    const auto bytes = pack(&p, nullptr);
    // The device mode starts at byte 76, after 11 text lengths and 8 numbers of 4 bytes each.
    const size_t devmode = 11 * 4 + 8 * 4;
    for (size_t i = devmode; i < devmode + client::kPackedDevModeSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
    PrintJobInfo info;
    unpackPrintJobInfo(info, bytes.data(), bytes.size());
    // A missing device mode does not come back as missing: the receiver gets a zeroed one and
    // cannot tell the two apart by the pointer.
    ASSERT_NE(info.devMode(), nullptr);
    const auto raw = info.devMode()->toBytes();
    EXPECT_EQ(raw.size(), 220u);
    // Everything but the dmSize field that toBytes always writes is zero.
    for (size_t i = 0; i < raw.size(); ++i) {
        // The device name takes 32 * 2 = 64 bytes and two 16-bit versions follow, which puts the
        // two bytes of dmSize at 68 and 69.
        if (i == 68 || i == 69) continue;
        ASSERT_EQ(raw[i], 0) << i;
    }
}

TEST(PrintJobInfoUnpacking, EveryShortenedBlockIsRefusedAndLeavesTheTargetCleared) {
    const sp::PrinterInfo p = samplePrinter();
    const sp::JobInfo j = sampleJob();
    const auto bytes = pack(&p, &j);
    // The cuts include an empty block, one ending inside the first text length, one in the middle
    // of the long document text and one lacking just the last byte.
    for (size_t cut : {size_t(0), size_t(3), size_t(40), size_t(200), bytes.size() / 2, bytes.size() - 1}) {
        PrintJobInfo info;
        // An old value is planted first; without it a target that was never cleared would look the
        // same as a cleared one.
        info.job.pUserName = u"old";
        EXPECT_THROW(unpackPrintJobInfo(info, bytes.data(), cut), std::runtime_error) << cut;
        EXPECT_TRUE(info.job.pUserName.isNull());
    }
}

TEST(PrintJobInfoUnpacking, AHugeTextLengthIsRefusedBeforeAnyAllocation) {
    std::vector<uint8_t> bytes(390, 0);
    // The first length becomes 4294967295 with 386 bytes left. A bounds check that adds 4 to it in
    // 32 bits would wrap to 3 and let it through.
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xff;
    PrintJobInfo info;
    try {
        unpackPrintJobInfo(info, bytes.data(), bytes.size());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to read outside buffer");
    }
}

TEST(PrintJobInfoUnpacking, TextsEndAtTheirFirstNulAndOddLengthsStayInsideTheBlock) {
    sp::PrinterInfo p;
    auto bytes = pack(&p, nullptr);
    // Replace the first text (L = 0) by L = 7: 'a', NUL, 'b' and one odd byte.
    const std::vector<uint8_t> text{7, 0, 0, 0, 'a', 0, 0, 0, 'b', 0, 'z'};
    // Only the 4 length bytes of the absent text go; the 11 new bytes make the block 390 - 4 + 11
    // = 397 long.
    bytes.erase(bytes.begin(), bytes.begin() + 4);
    bytes.insert(bytes.begin(), text.begin(), text.end());
    PrintJobInfo info;
    // All 7 text bytes are consumed although the text ends after "a". Stopping at the NUL or
    // rounding the length down to 6 would shift every later field.
    EXPECT_EQ(unpackPrintJobInfo(info, bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(info.printer.pServerName, u"a");
}
