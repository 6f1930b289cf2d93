/*
 * Checks the packed block that carries a printer and a job description, in both directions. A
 * block has 390 fixed bytes plus the texts that are present; each text has a four-byte length in
 * front that counts bytes with the terminator, and length 0 stands for an absent text. One pair of
 * sample builders feeds the round-trip, size and truncation tests, and a second pair matches a
 * table of bytes written by hand. Packing and unpacking are each held against that table, so a
 * mistake made alike in both directions still shows.
 */
#include "foundation/src/pipe/PrintJobInfo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "testing/Hex.h"

namespace sp = platform::spooler;
using client::packPrintJobInfo;
using client::PrintJobInfo;
using client::unpackPrintJobInfo;

namespace {

// Packs in two passes: a call without a buffer reports the size, and a second call fills a buffer
// of just that size. Either pointer may be null.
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
    // An empty text and a null one are different values: the empty one takes a terminator in the
    // block, the null one just its zero length. pComment below is the null case.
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
    // A negative value shows that the 16-bit fields keep their sign on the way through the block.
    d.dmOrientation = -2;
    d.dmLogPixels = 96;
    // Announces 12 bytes of private driver data although none are attached. The number travels in
    // the block, the data does not.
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
    // A long text, 3000 characters or 6002 bytes with the terminator, which makes up most of the
    // sample block of 6622 bytes.
    j.pDocument = std::u16string(3000, u'd');
    j.pDatatype = u"RAW";
    j.pStatus = sp::WStr();
    j.Status = 8;
    j.Priority = 1;
    j.Position = 2;
    j.StartTime = 10;
    j.UntilTime = 20;
    j.TotalPages = 0x12345;
    j.Size = 4096;
    j.Time = 9;
    j.PagesPrinted = 1;
    // The order is year, month, day of week, day, hour, minute, second, millisecond, so the 0 in
    // third place is a Sunday.
    j.Submitted = {2026, 12, 0, 13, 17, 45, 59, 999};
    return j;
}

}  // namespace

TEST(PrintJobInfoPacking, AllTextsAbsentIsExactlyTheFixedSize) {
    sp::PrinterInfo p;
    sp::JobInfo j;
    EXPECT_EQ(pack(&p, &j).size(), client::kPackedPrintJobInfoFixedSize);
    // A missing structure packs like one whose texts are all absent. The 390 bytes are 44 for the
    // printer text lengths, 32 for its numbers, 218 for the device mode, 40 for the job numbers,
    // 16 for the time and 40 for the job text lengths.
    EXPECT_EQ(pack(nullptr, nullptr).size(), 390u);
}

TEST(PrintJobInfoPacking, SizeCountsTwoBytesPerCharacterPlusTerminator) {
    sp::PrinterInfo p;
    sp::JobInfo j;
    p.pPrinterName = u"abc";  // 8
    p.pComment = u"";         // 2
    j.pDocument = u"x";       // 4
    // The fixed 390 bytes already hold the length fields, so a text adds only its characters and
    // terminator: "abc" adds (3 + 1) * 2 = 8, and the sum here is 404.
    EXPECT_EQ(pack(&p, &j).size(), 390u + 8 + 2 + 4);
}

TEST(PrintJobInfoPacking, BufferOneByteTooSmallWritesNothingAndReportsTheSize) {
    const sp::PrinterInfo p = samplePrinter();
    const sp::JobInfo j = sampleJob();
    const uint32_t size = client::packedPrintJobInfoSize(&p, &j);
    // The 0xAA fill makes a stray write visible. A buffer that is too small must stay untouched as
    // a whole, not filled up to its end.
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
    // Attributes starts at 8 + 40 = 48, so its lowest byte 0x04 is at 48 and its highest, 0x01, at
    // 51.
    EXPECT_EQ(b[attributes], 0x04);
    EXPECT_EQ(b[attributes + 3], 0x01);
}

TEST(PrintJobInfoPacking, RoundTripKeepsTheCarriedSubset) {
    const sp::PrinterInfo p = samplePrinter();
    const sp::JobInfo j = sampleJob();
    const auto bytes = pack(&p, &j);
    PrintJobInfo info;
    // The return value is the number of bytes consumed; equality with the block size shows that no
    // byte is left over.
    EXPECT_EQ(unpackPrintJobInfo(info, bytes.data(), bytes.size()), bytes.size());

    EXPECT_EQ(info.printer.pServerName, p.pServerName);
    EXPECT_EQ(info.printer.pPrinterName, p.pPrinterName);
    EXPECT_EQ(info.printer.pShareName, u"");  // empty stays empty, not null
    EXPECT_FALSE(info.printer.pShareName.isNull());
    EXPECT_TRUE(info.printer.pComment.isNull());
    EXPECT_TRUE(info.printer.pSepFile.isNull());
    EXPECT_EQ(info.printer.pLocation, p.pLocation);
    EXPECT_EQ(info.printer.Attributes, p.Attributes);
    EXPECT_EQ(info.printer.AveragePPM, p.AveragePPM);
    // The device mode is reached through devMode() on the unpacked result, and the assertion
    // guards the dereference that follows.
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
    EXPECT_TRUE(d.driverExtra.empty());
    EXPECT_EQ(info.job.JobId, 17u);
    EXPECT_EQ(info.job.TotalPages, 0x12345u);
    EXPECT_EQ(info.job.Submitted, j.Submitted);
    EXPECT_EQ(info.job.pDocument, j.pDocument);
    EXPECT_EQ(info.job.pMachineName, j.pMachineName);
    EXPECT_TRUE(info.job.pNotifyName.isNull());
    EXPECT_TRUE(info.job.pStatus.isNull());
    // Only the printer's device mode has a place in the block, so the job's own one stays unset.
    EXPECT_FALSE(info.job.pDevMode.has_value());
}

TEST(PrintJobInfoPacking, NoDevModePacksZerosAndUnpacksAZeroDevMode) {
    sp::PrinterInfo p;
    const auto bytes = pack(&p, nullptr);
    // Eleven absent printer texts and eight numbers come first, so the device mode starts at 44 +
    // 32 = 76.
    const size_t devmode = 11 * 4 + 8 * 4;
    for (size_t i = devmode; i < devmode + client::kPackedDevModeSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
    PrintJobInfo info;
    unpackPrintJobInfo(info, bytes.data(), bytes.size());
    // The block has no flag for a missing device mode. After unpacking, a printer without one has
    // a device mode of zeros, so a null check on the receiving side can't tell the two cases
    // apart.
    ASSERT_NE(info.devMode(), nullptr);
    const auto raw = info.devMode()->toBytes();
    // The native form is two bytes longer than the 218 packed ones because it includes
    // dmLogPixels, which the block leaves out.
    EXPECT_EQ(raw.size(), 220u);
    // Everything but the dmSize field that toBytes always writes is zero.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i == 68 || i == 69) continue;
        ASSERT_EQ(raw[i], 0) << i;
    }
}

TEST(PrintJobInfoUnpacking, EveryShortenedBlockIsRefusedAndLeavesTheTargetCleared) {
    const sp::PrinterInfo p = samplePrinter();
    const sp::JobInfo j = sampleJob();
    const auto bytes = pack(&p, &j);
    // The cuts fall in different places of the 6622 bytes: before anything, inside the first
    // length, inside the second text (40), inside pPrintProcessor (200), inside pDocument (3311)
    // and one byte short of the end, in the last length.
    for (size_t cut : {size_t(0), size_t(3), size_t(40), size_t(200), bytes.size() / 2, bytes.size() - 1}) {
        PrintJobInfo info;
        info.job.pUserName = u"old";
        EXPECT_THROW(unpackPrintJobInfo(info, bytes.data(), cut), std::runtime_error) << cut;
        // For the two longest cuts the user name, at bytes 568 to 583, lies complete in the given
        // part. It must be null all the same, so a failed call may leave neither the old value nor
        // a freshly read one.
        EXPECT_TRUE(info.job.pUserName.isNull());
    }
}

TEST(PrintJobInfoUnpacking, AHugeTextLengthIsRefusedBeforeAnyAllocation) {
    std::vector<uint8_t> bytes(390, 0);
    // Sets the length of the first text to 0xffffffff, far beyond the 386 bytes that follow it.
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xff;
    PrintJobInfo info;
    try {
        unpackPrintJobInfo(info, bytes.data(), bytes.size());
        FAIL();
    } catch (const std::runtime_error& e) {
        // The exact message matters: an allocation failure would be another exception type, which
        // this handler does not catch, and would fail the test.
        EXPECT_STREQ(e.what(), "Trying to read outside buffer");
    }
}

TEST(PrintJobInfoUnpacking, TextsEndAtTheirFirstNulAndOddLengthsStayInsideTheBlock) {
    sp::PrinterInfo p;
    auto bytes = pack(&p, nullptr);
    // Replace the first text (L = 0) by L = 7: 'a', NUL, 'b' and one odd byte.
    const std::vector<uint8_t> text{7, 0, 0, 0, 'a', 0, 0, 0, 'b', 0, 'z'};
    // Swaps the 4-byte length for 11 bytes, so the block grows from 390 to 397 bytes and all later
    // fields move by 7.
    bytes.erase(bytes.begin(), bytes.begin() + 4);
    bytes.insert(bytes.begin(), text.begin(), text.end());
    PrintJobInfo info;
    // All 7 bytes of the text are consumed although the value ends at the NUL after 'a'. Stopping
    // at the NUL would put each later field in the wrong place.
    EXPECT_EQ(unpackPrintJobInfo(info, bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(info.printer.pServerName, u"a");
}

// ---- every field at its place -----------------------------------------------------

namespace {

// One field of the block as the layout table orders it: its bytes, then
// `zeros` zero bytes (the rest of a fixed-size name). Written out by hand.
struct PackedField {
    // Hex byte pairs separated by spaces, in the order they have in the block, so numbers have
    // their lowest byte first.
    const char* bytes;
    size_t zeros;
    // Used only in failure messages, to say which field differs.
    const char* name;
};

// The row order is the layout itself and must not be sorted or regrouped. Numbers use a different
// high part for each group (0x8, 0x9 and 0xB for 32-bit values, 0x70 for 16-bit ones) and count
// upwards inside it, so two swapped fields show up. The high bit in the 32-bit values also reveals
// a signed or shortened read. The two device-mode names always fill 64 bytes, for example 6 + 58.
const PackedField kEveryField[] = {
    {"04 00 00 00 61 00 00 00", 0, "printer pServerName"},
    {"06 00 00 00 62 00 E9 00 00 00", 0, "printer pPrinterName"},
    {"02 00 00 00 00 00", 0, "printer pShareName"},
    {"04 00 00 00 64 00 00 00", 0, "printer pPortName"},
    {"04 00 00 00 65 00 00 00", 0, "printer pDriverName"},
    {"00 00 00 00", 0, "printer pComment"},
    {"04 00 00 00 67 00 00 00", 0, "printer pLocation"},
    {"04 00 00 00 68 00 00 00", 0, "printer pSepFile"},
    {"04 00 00 00 69 00 00 00", 0, "printer pPrintProcessor"},
    {"04 00 00 00 6A 00 00 00", 0, "printer pDatatype"},
    {"04 00 00 00 6B 00 00 00", 0, "printer pParameters"},
    {"01 00 00 80", 0, "printer Attributes"},
    {"02 00 00 80", 0, "printer Priority"},
    {"03 00 00 80", 0, "printer DefaultPriority"},
    {"04 00 00 80", 0, "printer StartTime"},
    {"05 00 00 80", 0, "printer UntilTime"},
    {"06 00 00 80", 0, "printer Status"},
    {"07 00 00 80", 0, "printer cJobs"},
    {"08 00 00 80", 0, "printer AveragePPM"},
    {"01 04", 0, "dmSpecVersion"},
    {"02 03", 0, "dmDriverVersion"},
    {"DC 00", 0, "dmSize"},
    {"11 00", 0, "dmDriverExtra"},
    {"EF CD AB 00", 0, "dmFields"},
    {"01 00 00 90", 0, "dmBitsPerPel"},
    {"02 00 00 90", 0, "dmPelsWidth"},
    {"03 00 00 90", 0, "dmPelsHeight"},
    {"04 00 00 90", 0, "dmDisplayFlags"},
    {"05 00 00 90", 0, "dmDisplayFrequency"},
    {"06 00 00 90", 0, "dmICMMethod"},
    {"07 00 00 90", 0, "dmICMIntent"},
    {"08 00 00 90", 0, "dmMediaType"},
    {"09 00 00 90", 0, "dmDitherType"},
    {"0A 00 00 90", 0, "dmReserved1"},
    {"0B 00 00 90", 0, "dmReserved2"},
    {"0C 00 00 90", 0, "dmPanningWidth"},
    {"0D 00 00 90", 0, "dmPanningHeight"},
    {"01 70", 0, "dmOrientation"},
    {"02 70", 0, "dmPaperSize"},
    {"03 70", 0, "dmPaperLength"},
    {"04 70", 0, "dmPaperWidth"},
    {"05 70", 0, "dmScale"},
    {"06 70", 0, "dmCopies"},
    {"07 70", 0, "dmDefaultSource"},
    {"08 70", 0, "dmPrintQuality"},
    {"09 70", 0, "dmColor"},
    {"0A 70", 0, "dmDuplex"},
    {"0B 70", 0, "dmYResolution"},
    {"0C 70", 0, "dmTTOption"},
    {"0D 70", 0, "dmCollate"},
    {"44 00 65 00 76 00", 58, "dmDeviceName"},
    {"46 00 F6 00 72 00 6D 00", 56, "dmFormName"},
    {"01 00 00 B0", 0, "job JobId"},
    {"02 00 00 B0", 0, "job Status"},
    {"03 00 00 B0", 0, "job Priority"},
    {"04 00 00 B0", 0, "job Position"},
    {"05 00 00 B0", 0, "job StartTime"},
    {"06 00 00 B0", 0, "job UntilTime"},
    {"07 00 00 B0", 0, "job TotalPages"},
    {"08 00 00 B0", 0, "job Size"},
    {"09 00 00 B0", 0, "job Time"},
    {"0A 00 00 B0", 0, "job PagesPrinted"},
    {"EA 07 0C 00 04 00 0D 00 11 00 2D 00 3B 00 E7 03", 0,
     "job Submitted (year, month, day of week, day, hour, minute, second, ms)"},
    {"04 00 00 00 41 00 00 00", 0, "job pPrinterName"},
    {"04 00 00 00 42 00 00 00", 0, "job pMachineName"},
    {"04 00 00 00 C7 00 00 00", 0, "job pUserName"},
    {"04 00 00 00 44 00 00 00", 0, "job pDocument"},
    {"00 00 00 00", 0, "job pNotifyName"},
    {"04 00 00 00 46 00 00 00", 0, "job pDatatype"},
    {"04 00 00 00 47 00 00 00", 0, "job pPrintProcessor"},
    {"02 00 00 00 00 00", 0, "job pParameters"},
    {"04 00 00 00 49 00 00 00", 0, "job pDriverName"},
    {"04 00 00 00 4A 00 00 00", 0, "job pStatus"},
};

std::vector<uint8_t> everyFieldBlock() {
    std::vector<uint8_t> out;
    for (const PackedField& f : kEveryField) {
        for (uint8_t b : quorvel::testing::hexBytes(f.bytes)) out.push_back(b);
        // Pads a fixed-size name to its full width; for the other rows the count is 0 and nothing
        // is added.
        out.insert(out.end(), f.zeros, 0);
    }
    return out;
}

// Distinct values in every carried field (see kEveryField).
sp::PrinterInfo everyPrinterField() {
    sp::PrinterInfo p;
    p.pServerName = u"a";
    p.pPrinterName = u"b\u00e9";
    p.pShareName = u"";
    p.pPortName = u"d";
    p.pDriverName = u"e";
    p.pComment = sp::WStr();
    p.pLocation = u"g";
    p.pSepFile = u"h";
    p.pPrintProcessor = u"i";
    p.pDatatype = u"j";
    p.pParameters = u"k";
    // Has a value on purpose: the table has no row for it, so it must be gone after unpacking.
    p.pDescription = u"not carried";
    p.Attributes = 0x80000001;
    p.Priority = 0x80000002;
    p.DefaultPriority = 0x80000003;
    p.StartTime = 0x80000004;
    p.UntilTime = 0x80000005;
    p.Status = 0x80000006;
    p.cJobs = 0x80000007;
    p.AveragePPM = 0x80000008;
    sp::DevMode d;
    d.dmSpecVersion = 0x0401;
    d.dmDriverVersion = 0x0302;
    d.dmSize = 220;
    d.dmDriverExtra = 0x11;
    d.dmFields = 0x00ABCDEF;
    const uint32_t display[13] = {0x90000001, 0x90000002, 0x90000003, 0x90000004, 0x90000005, 0x90000006, 0x90000007,
                                  0x90000008, 0x90000009, 0x9000000A, 0x9000000B, 0x9000000C, 0x9000000D};
    // The pointers follow the row order of the table, so entry i receives 0x90000001 + i. A change
    // of order here must be made in the table as well.
    uint32_t* displayFields[13] = {&d.dmBitsPerPel,  &d.dmPelsWidth,   &d.dmPelsHeight,   &d.dmDisplayFlags,
                                   &d.dmDisplayFrequency, &d.dmICMMethod, &d.dmICMIntent, &d.dmMediaType,
                                   &d.dmDitherType,  &d.dmReserved1,   &d.dmReserved2,    &d.dmPanningWidth,
                                   &d.dmPanningHeight};
    for (int i = 0; i < 13; ++i) *displayFields[i] = display[i];
    int16_t* printFields[13] = {&d.dmOrientation, &d.dmPaperSize,    &d.dmPaperLength, &d.dmPaperWidth, &d.dmScale,
                                &d.dmCopies,      &d.dmDefaultSource, &d.dmPrintQuality, &d.dmColor,     &d.dmDuplex,
                                &d.dmYResolution, &d.dmTTOption,     &d.dmCollate};
    // Gives 0x7001 to 0x700D, which still fit a signed 16-bit field. The first one is stored as
    // the bytes 01 70.
    for (int i = 0; i < 13; ++i) *printFields[i] = static_cast<int16_t>(0x7001 + i);
    d.dmLogPixels = 96;  // not carried
    d.setDeviceName(u"Dev");
    d.setFormName(u"F\u00f6rm");
    p.pDevMode = d;
    return p;
}

sp::JobInfo everyJobField() {
    sp::JobInfo j;
    j.JobId = 0xB0000001;
    j.Status = 0xB0000002;
    j.Priority = 0xB0000003;
    j.Position = 0xB0000004;
    j.StartTime = 0xB0000005;
    j.UntilTime = 0xB0000006;
    j.TotalPages = 0xB0000007;
    j.Size = 0xB0000008;
    j.Time = 0xB0000009;
    j.PagesPrinted = 0xB000000A;
    // The day of week, 4 here, is carried as given and not worked out from the date.
    j.Submitted = {2026, 12, 4, 13, 17, 45, 59, 999};
    j.pPrinterName = u"A";
    j.pMachineName = u"B";
    j.pUserName = u"\u00c7";
    j.pDocument = u"D";
    j.pNotifyName = sp::WStr();
    j.pDatatype = u"F";
    j.pPrintProcessor = u"G";
    j.pParameters = u"";
    j.pDriverName = u"I";
    j.pStatus = u"J";
    return j;
}

}  // namespace

TEST(PrintJobInfoPacking, EveryFieldLiesWhereTheLayoutPutsIt) {
    const sp::PrinterInfo p = everyPrinterField();
    const sp::JobInfo j = everyJobField();
    const auto expected = everyFieldBlock();
    ASSERT_EQ(expected.size(), 464u);  // 390 fixed bytes and 74 bytes of texts
    const auto bytes = pack(&p, &j);
    // Must be fatal: the loop below cuts ranges out of both vectors by the same offsets, which
    // would run past the end of a shorter one.
    ASSERT_EQ(bytes.size(), expected.size());
    size_t at = 0;
    for (const PackedField& f : kEveryField) {
        const size_t size = quorvel::testing::hexBytes(f.bytes).size() + f.zeros;
        // Comparing field by field and not the whole block at once lets a failure name the field
        // and its offset.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size),
                  std::vector<uint8_t>(expected.begin() + at, expected.begin() + at + size))
            << f.name << " at offset " << at;
        at += size;
    }
}

TEST(PrintJobInfoUnpacking, EveryCarriedFieldIsReadFromItsPlace) {
    // The input comes from the table and not from the packing code, so unpacking is tested on its
    // own.
    const auto bytes = everyFieldBlock();
    PrintJobInfo info;
    ASSERT_EQ(unpackPrintJobInfo(info, bytes.data(), bytes.size()), bytes.size());
    sp::PrinterInfo want = everyPrinterField();
    // The expected values start as the packing input; the two items the block does not carry are
    // then reset to what unpacking leaves, a null description and zero dmLogPixels.
    want.pDescription = sp::WStr();
    want.pDevMode->dmLogPixels = 0;
    const sp::PrinterInfo& got = info.printer;
    EXPECT_EQ(got.pServerName, want.pServerName);
    EXPECT_EQ(got.pPrinterName, want.pPrinterName);
    EXPECT_EQ(got.pShareName, want.pShareName);
    EXPECT_FALSE(got.pShareName.isNull());
    EXPECT_EQ(got.pPortName, want.pPortName);
    EXPECT_EQ(got.pDriverName, want.pDriverName);
    EXPECT_TRUE(got.pComment.isNull());
    EXPECT_EQ(got.pLocation, want.pLocation);
    EXPECT_EQ(got.pSepFile, want.pSepFile);
    EXPECT_EQ(got.pPrintProcessor, want.pPrintProcessor);
    EXPECT_EQ(got.pDatatype, want.pDatatype);
    EXPECT_EQ(got.pParameters, want.pParameters);
    EXPECT_TRUE(got.pDescription.isNull());
    EXPECT_EQ(got.Attributes, want.Attributes);
    EXPECT_EQ(got.Priority, want.Priority);
    EXPECT_EQ(got.DefaultPriority, want.DefaultPriority);
    EXPECT_EQ(got.StartTime, want.StartTime);
    EXPECT_EQ(got.UntilTime, want.UntilTime);
    EXPECT_EQ(got.Status, want.Status);
    EXPECT_EQ(got.cJobs, want.cJobs);
    EXPECT_EQ(got.AveragePPM, want.AveragePPM);
    ASSERT_NE(info.devMode(), nullptr);
    EXPECT_TRUE(*info.devMode() == *want.pDevMode) << "every DEVMODE field but dmLogPixels is carried";

    const sp::JobInfo want2 = everyJobField();
    const sp::JobInfo& job = info.job;
    EXPECT_EQ(job.JobId, want2.JobId);
    EXPECT_EQ(job.Status, want2.Status);
    EXPECT_EQ(job.Priority, want2.Priority);
    EXPECT_EQ(job.Position, want2.Position);
    EXPECT_EQ(job.StartTime, want2.StartTime);
    EXPECT_EQ(job.UntilTime, want2.UntilTime);
    EXPECT_EQ(job.TotalPages, want2.TotalPages);
    EXPECT_EQ(job.Size, want2.Size);
    EXPECT_EQ(job.Time, want2.Time);
    EXPECT_EQ(job.PagesPrinted, want2.PagesPrinted);
    EXPECT_EQ(job.Submitted, want2.Submitted);
    EXPECT_EQ(job.pPrinterName, want2.pPrinterName);
    EXPECT_EQ(job.pMachineName, want2.pMachineName);
    EXPECT_EQ(job.pUserName, want2.pUserName);
    EXPECT_EQ(job.pDocument, want2.pDocument);
    EXPECT_TRUE(job.pNotifyName.isNull());
    EXPECT_EQ(job.pDatatype, want2.pDatatype);
    EXPECT_EQ(job.pPrintProcessor, want2.pPrintProcessor);
    EXPECT_EQ(job.pParameters, want2.pParameters);
    // Null and empty texts might compare alike, so the difference is checked separately, as for
    // the printer's share name above.
    EXPECT_FALSE(job.pParameters.isNull());
    EXPECT_EQ(job.pDriverName, want2.pDriverName);
    EXPECT_EQ(job.pStatus, want2.pStatus);
}
