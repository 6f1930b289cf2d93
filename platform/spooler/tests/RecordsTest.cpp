// Byte layouts of DEVMODE and the Standard TCP/IP monitor's records, and the
// record sizes of the size protocol.
#include <gtest/gtest.h>

#include "platform/spooler/PortMonitor.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/spooler/Wire.h"
#include "platform/spooler/XcvData.h"

namespace sp = platform::spooler;

namespace {

// Joins two little-endian bytes, so 01 04 reads as 0x0401 whatever the host's byte order. Nothing
// checks the offset, which is why the tests assert the block's size before reading from it.
uint16_t at16(const std::vector<uint8_t>& b, size_t off) { return uint16_t(b[off] | (b[off + 1] << 8)); }
uint32_t at32(const std::vector<uint8_t>& b, size_t off) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a
    // plain int would reach the sign bit.
    return uint32_t(b[off]) | (uint32_t(b[off + 1]) << 8) | (uint32_t(b[off + 2]) << 16) | (uint32_t(b[off + 3]) << 24);
}

TEST(DevModeTest, BytesFollowTheWindowsLayout) {
    sp::DevMode d;
    d.setDeviceName(u"A printer with a name longer than thirty-one characters");
    d.dmFields = sp::DM_ORIENTATION | sp::DM_COPIES | sp::DM_COLOR | sp::DM_DUPLEX;
    d.dmOrientation = 2;
    d.dmPaperSize = 9;
    d.dmCopies = 3;
    d.dmColor = 2;
    d.dmDuplex = 3;
    d.dmCollate = 1;
    d.setFormName(u"A4");
    d.dmPanningHeight = 0x11223344;
    d.driverExtra = {0xAA, 0xBB};
    const auto b = d.toBytes();
    // The 220 fixed bytes plus the two bytes of driverExtra.
    ASSERT_EQ(b.size(), 222u);
    EXPECT_EQ(d.deviceName().size(), 31u);
    EXPECT_EQ(at16(b, 62), 0);          // the name's last unit stays NUL
    EXPECT_EQ(at16(b, 64), 0x0401);     // dmSpecVersion
    EXPECT_EQ(at16(b, 68), 220);        // dmSize
    // The test never sets this count on d, so the 2 has to come from the length of driverExtra.
    EXPECT_EQ(at16(b, 70), 2);          // dmDriverExtra
    EXPECT_EQ(at32(b, 72), d.dmFields);
    EXPECT_EQ(at16(b, 76), 2);          // dmOrientation
    EXPECT_EQ(at16(b, 78), 9);          // dmPaperSize
    EXPECT_EQ(at16(b, 86), 3);          // dmCopies
    EXPECT_EQ(at16(b, 92), 2);          // dmColor
    EXPECT_EQ(at16(b, 94), 3);          // dmDuplex
    EXPECT_EQ(at16(b, 100), 1);         // dmCollate
    EXPECT_EQ(at16(b, 102), u'A');      // dmFormName
    EXPECT_EQ(at32(b, 216), 0x11223344u);  // dmPanningHeight
    EXPECT_EQ(b[220], 0xAA);

    sp::DevMode back;
    ASSERT_TRUE(sp::DevMode::fromBytes(b.data(), b.size(), back));
    // Both count fields are set to 2 by hand, so the equality check below turns on the other
    // fields.
    back.dmDriverExtra = uint16_t(back.driverExtra.size());
    d.dmDriverExtra = 2;
    EXPECT_EQ(back, d);
}

TEST(DevModeTest, ShortOrTruncatedBlocksAreRefused) {
    sp::DevMode d;
    d.driverExtra = {1, 2, 3};
    auto b = d.toBytes();
    sp::DevMode out;
    // The block holds 220 + 3 bytes. With one gone, the header still announces three extra bytes
    // but only two follow.
    EXPECT_FALSE(sp::DevMode::fromBytes(b.data(), b.size() - 1, out));
    // 40 bytes end before dmSize at offset 68, so the block's own size cannot even be read.
    EXPECT_FALSE(sp::DevMode::fromBytes(b.data(), 40, out));
    // An older, smaller DEVMODE (dmSize 156) reads with the rest zero.
    b[68] = 156;
    b[69] = 0;
    // Clears the count of 3 extra bytes, since 156 + 3 would run past the 156 bytes kept below.
    b[70] = 0;
    std::vector<uint8_t> small(b.begin(), b.begin() + 156);
    ASSERT_TRUE(sp::DevMode::fromBytes(small.data(), small.size(), out));
    // The size read back is the full 220, not the 156 stored in the input.
    EXPECT_EQ(out.dmSize, 220);
    EXPECT_EQ(out.dmPanningHeight, 0u);
}

TEST(XcvDataTest, PortData1HasTheMonitorsLayout) {
    sp::PortData1 d;
    d.sztPortName = u"IP_1";
    d.dwProtocol = sp::PROTOCOL_LPR_TYPE;
    d.sztHostAddress = u"printer.example";
    d.sztSNMPCommunity = u"public";
    d.dwDoubleSpool = 1;
    d.sztQueue = u"q";
    d.sztIPAddress = u"10.0.0.1";
    d.dwPortNumber = 515;
    d.dwSNMPEnabled = 1;
    d.dwSNMPDevIndex = 4;
    const auto b = d.toBytes();
    ASSERT_EQ(b.size(), 964u);
    EXPECT_EQ(at16(b, 0), u'I');
    EXPECT_EQ(at32(b, 128), 1u);    // dwVersion
    EXPECT_EQ(at32(b, 132), 2u);    // dwProtocol
    EXPECT_EQ(at32(b, 136), 964u);  // cbSize
    // The name takes 128 bytes and four 32-bit fields follow, giving 128 + 16 = 144.
    EXPECT_EQ(at16(b, 144), u'p');  // sztHostAddress
    EXPECT_EQ(at16(b, 242), u'p');  // sztSNMPCommunity
    EXPECT_EQ(at32(b, 308), 1u);    // dwDoubleSpool
    EXPECT_EQ(at16(b, 312), u'q');  // sztQueue
    EXPECT_EQ(at16(b, 378), u'1');  // sztIPAddress
    EXPECT_EQ(at32(b, 952), 515u);  // dwPortNumber
    EXPECT_EQ(at32(b, 956), 1u);    // dwSNMPEnabled
    EXPECT_EQ(at32(b, 960), 4u);    // dwSNMPDevIndex
    sp::PortData1 back;
    ASSERT_TRUE(sp::PortData1::fromBytes(b.data(), b.size(), back));
    EXPECT_EQ(back.sztHostAddress, d.sztHostAddress);
    EXPECT_EQ(back.sztIPAddress, d.sztIPAddress);
    EXPECT_EQ(back.dwSNMPDevIndex, 4u);
    // One byte short of the 964-byte record is enough for a refusal.
    EXPECT_FALSE(sp::PortData1::fromBytes(b.data(), 963, back));
}

TEST(XcvDataTest, TextsTooLongForTheirFieldsAreCutAndReported) {
    sp::PortData1 d;
    d.sztIPAddress = u"0123456789abcdef";  // 16 characters: one too many
    // The field has 16 units, one of them for the NUL, so 15 characters fit. fits() is how a
    // caller learns of the loss, as toBytes() cuts the text and still returns a full record.
    EXPECT_FALSE(d.fits());
    const auto b = d.toBytes();
    sp::PortData1 back;
    ASSERT_TRUE(sp::PortData1::fromBytes(b.data(), b.size(), back));
    EXPECT_EQ(back.sztIPAddress, u"0123456789abcde");
    // Unit 15, the last of the field, stays NUL.
    EXPECT_EQ(at16(b, 378 + 30), 0);

    sp::ConfigInfoData1 ci;
    ASSERT_EQ(ci.toBytes().size(), 132u);
    EXPECT_EQ(at32(ci.toBytes(), 128), 1u);
    sp::DeletePortData1 del;
    del.psztPortName = u"X";
    ASSERT_EQ(del.toBytes().size(), 236u);
}

TEST(RecordSizeTest, SizesCountTheLevelsRecordAndItsTexts) {
    sp::PortInfo p;
    p.pName = u"Quorvel";
    // An 8-byte pointer, then seven characters and a NUL at two bytes each.
    EXPECT_EQ(sp::recordSize(p, 1), 8u + 16u);
    p.pPortName = u"Quorvel";
    p.pMonitorName = u"Quorvel";
    p.pDescription = u"Quorvel Port";
    // The 38 is the 32-byte fixed part plus three 2-byte NULs, for 90 in total. pName is still set
    // but belongs to level 1, so it adds nothing here.
    EXPECT_EQ(sp::recordSize(p, 2), 2u * (7 + 7 + 12) + 38u);
    sp::PrinterInfo i;
    EXPECT_EQ(sp::recordSize(i, 2), 136u);
    i.pPrinterName = u"";
    EXPECT_EQ(sp::recordSize(i, 2), 138u);  // an empty text is not a null one
    EXPECT_EQ(sp::recordSize(i, 6), 0u);
}

TEST(PortMonitorTest, TablesHaveTheirWindowsSizes) {
    // These sizes hold only where pointers are 8 bytes wide.
    EXPECT_EQ(sizeof(MONITOR2), 184u);
    EXPECT_EQ(sizeof(MONITOR), 112u);
    EXPECT_EQ(sizeof(PORT_INFO_2W), 32u);
    EXPECT_EQ(sizeof(MONITORINIT), 48u);
}

TEST(WireTest, TruncatedMessagesAreRejected) {
    sp::wire::Writer w;
    sp::JobInfo j;
    j.pDocument = u"doc";
    j.pDevMode = sp::DevMode{};
    sp::wire::put(w, j);
    const auto& bytes = w.bytes();
    // Samples every seventh length from the empty message up, and stays below the full size, so
    // each cut must throw.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        sp::wire::Reader r(bytes.data(), cut);
        sp::JobInfo out;
        EXPECT_THROW(sp::wire::get(r, out), sp::wire::Error) << cut;
    }
    sp::wire::Reader r(bytes);
    sp::JobInfo out;
    // The uncut message must parse, which shows that the throws above came from the cutting.
    sp::wire::get(r, out);
    EXPECT_EQ(out.pDocument, u"doc");
    // A text that was never set comes back as null, not as an empty string, a difference
    // recordSize depends on.
    EXPECT_TRUE(out.pPrinterName.isNull());
}

}  // namespace
