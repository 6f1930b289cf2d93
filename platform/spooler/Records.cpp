// Byte layouts and record sizes of the spooler's records, and a printer's port list.
#include <algorithm>
#include <cstring>

#include "platform/bytes/ByteCursor.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/spooler/XcvData.h"

namespace platform::spooler {
namespace {

using platform::bytes::ByteReader;
using platform::bytes::ByteWriter;

// Fields at fixed offsets of a record already sized to hold them.
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { (void)ByteWriter(b).setU16At(off, v); }
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { (void)ByteWriter(b).setU32At(off, v); }
// Writes a text into a field of `chars` UTF-16 units; the last unit stays NUL.
void putText(std::vector<uint8_t>& b, size_t off, std::u16string_view s, size_t chars) {
    // One unit is held back for the NUL, so a field of 64 units takes at most 63 of the text. The
    // NUL itself is not written here: it comes from the zero fill of the record, which callers
    // must have done. chars must be at least 1, or chars - 1 wraps.
    const size_t n = std::min(s.size(), chars - 1);
    for (size_t i = 0; i < n; ++i) put16(b, off + 2 * i, s[i]);
}

// Reads fields at fixed offsets; a field outside the record reads as 0.
class Fields {
public:
    Fields(const uint8_t* data, size_t size) : record_(data, size) {}
    uint16_t u16(size_t off) const { return at(off).u16(); }
    uint32_t u32(size_t off) const { return at(off).u32(); }
    // A field of `chars` UTF-16 units, up to its first NUL.
    std::u16string text(size_t off, size_t chars) const {
        std::u16string s;
        (void)at(off).unitField(2 * chars, s);
        return s;
    }

private:
    // Seeks in a copy, so record_ stays at its start, every offset counts from the beginning of
    // the record, and the fields can be read in any order.
    ByteReader at(size_t off) const {
        ByteReader r = record_;
        (void)r.seek(off);
        return r;
    }
    ByteReader record_;
};

// Stops at the first NUL or at the end of the array, so a name that fills all 32 units without a
// NUL is still read whole and never overrun.
std::u16string arrayText(const std::array<char16_t, 32>& a) {
    std::u16string s;
    for (char16_t c : a) {
        if (c == 0) break;
        s.push_back(c);
    }
    return s;
}
// Clears the whole array first, so a shorter name leaves nothing of a longer earlier one behind
// it. At most 31 units are copied, which keeps the last one NUL.
void setArrayText(std::array<char16_t, 32>& a, std::u16string_view s) {
    a.fill(0);
    const size_t n = std::min<size_t>(s.size(), 31);
    for (size_t i = 0; i < n; ++i) a[i] = s[i];
}

// Bytes a text adds behind a record's fixed part. A null text adds nothing, while an empty one
// still adds 2 for its NUL; "abc" adds 2 * (3 + 1) = 8.
uint32_t textSize(const WStr& s) { return s.isNull() ? 0 : uint32_t(2 * (s.size() + 1)); }
// Bytes of a list stored as texts with a NUL each and one more NUL at the end: {"a", "bc"} takes 2
// + 4 + 6 = 12. An empty list takes 0, not a lone closing NUL.
uint32_t multiSize(const std::vector<std::u16string>& list) {
    if (list.empty()) return 0;
    uint32_t n = 2;  // closing NUL
    for (const auto& s : list) n += uint32_t(2 * (s.size() + 1));
    return n;
}
uint32_t devModeSize(const std::optional<DevMode>& dm) { return dm ? dm->totalSize() : 0; }

}  // namespace

std::u16string DevMode::deviceName() const { return arrayText(dmDeviceName); }
void DevMode::setDeviceName(std::u16string_view name) { setArrayText(dmDeviceName, name); }
std::u16string DevMode::formName() const { return arrayText(dmFormName); }
void DevMode::setFormName(std::u16string_view name) { setArrayText(dmFormName, name); }

// Writes the DEVMODEW layout at explicit offsets, followed by the driver's own bytes. fromBytes
// reads the same offsets, so the two must change together.
std::vector<uint8_t> DevMode::toBytes() const {
    std::vector<uint8_t> b(size_t(kPublicSize) + driverExtra.size(), 0);
    for (size_t i = 0; i < 32; ++i) put16(b, 2 * i, dmDeviceName[i]);
    put16(b, 64, dmSpecVersion);
    put16(b, 66, dmDriverVersion);
    // Both lengths come from what is written here, not from the members dmSize and dmDriverExtra,
    // so the header matches the bytes even if those members are stale. The extra length is a
    // 16-bit field and can count at most 65535 bytes.
    put16(b, 68, kPublicSize);
    put16(b, 70, uint16_t(driverExtra.size()));
    put32(b, 72, dmFields);
    // The order of this list is the layout: entry i goes to 76 + 2 * i, so dmCopies (5) lands at
    // 86 and dmCollate (12) at 100, ending at 102 where the form name begins. fromBytes needs the
    // same order.
    const int16_t shorts1[] = {dmOrientation, dmPaperSize, dmPaperLength, dmPaperWidth, dmScale,
                               dmCopies,      dmDefaultSource, dmPrintQuality, dmColor, dmDuplex,
                               dmYResolution, dmTTOption,  dmCollate};
    for (size_t i = 0; i < 13; ++i) put16(b, 76 + 2 * i, uint16_t(shorts1[i]));
    for (size_t i = 0; i < 32; ++i) put16(b, 102 + 2 * i, dmFormName[i]);
    put16(b, 166, dmLogPixels);
    // Placed by position like the shorts, in steps of 4 from 168: the last entry, dmPanningHeight,
    // lands at 168 + 48 = 216.
    const uint32_t longs[] = {dmBitsPerPel, dmPelsWidth,  dmPelsHeight, dmDisplayFlags, dmDisplayFrequency,
                              dmICMMethod,  dmICMIntent,  dmMediaType,  dmDitherType,   dmReserved1,
                              dmReserved2,  dmPanningWidth, dmPanningHeight};
    for (size_t i = 0; i < 13; ++i) put32(b, 168 + 4 * i, longs[i]);
    // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
    if (!driverExtra.empty()) std::memcpy(b.data() + kPublicSize, driverExtra.data(), driverExtra.size());
    return b;
}

bool DevMode::fromBytes(const uint8_t* data, size_t size, DevMode& out) {
    // 72 bytes is the least that holds both length fields, at 68 and 70; dmFields and all that
    // follows may be absent.
    if (!data || size < 72) return false;
    const Fields in(data, size);
    const uint16_t dmSizeIn = in.u16(68);
    const uint16_t extra = in.u16(70);
    // The two lengths are the sender's claims, so they are held against the real size before
    // anything is copied: dmSize 156 with 100 extra bytes needs at least 256. Bytes beyond that
    // sum are accepted and ignored.
    if (dmSizeIn < 72 || size < size_t(dmSizeIn) + extra) return false;
    // The public part read from a copy padded to its full size, so fields
    // behind a short dmSize read as 0.
    std::vector<uint8_t> pub(kPublicSize, 0);
    // Takes the smaller of the two sizes: a longer public part loses the fields not known here, a
    // shorter one keeps its zero padding. With dmSize 156 the form name at 102 gets 27 units from
    // the input and dmLogPixels at 166 reads 0.
    std::memcpy(pub.data(), data, std::min<size_t>(dmSizeIn, kPublicSize));
    const Fields p(pub.data(), pub.size());
    DevMode d;
    for (size_t i = 0; i < 32; ++i) d.dmDeviceName[i] = p.u16(2 * i);
    d.dmSpecVersion = p.u16(64);
    d.dmDriverVersion = p.u16(66);
    // The result always has the full public part, whatever size came in, so the sender's dmSize is
    // not kept.
    d.dmSize = kPublicSize;
    d.dmFields = p.u32(72);
    int16_t* shorts1[] = {&d.dmOrientation, &d.dmPaperSize, &d.dmPaperLength, &d.dmPaperWidth, &d.dmScale,
                          &d.dmCopies,      &d.dmDefaultSource, &d.dmPrintQuality, &d.dmColor, &d.dmDuplex,
                          &d.dmYResolution, &d.dmTTOption,  &d.dmCollate};
    for (size_t i = 0; i < 13; ++i) *shorts1[i] = int16_t(p.u16(76 + 2 * i));
    for (size_t i = 0; i < 32; ++i) d.dmFormName[i] = p.u16(102 + 2 * i);
    d.dmLogPixels = p.u16(166);
    uint32_t* longs[] = {&d.dmBitsPerPel, &d.dmPelsWidth,  &d.dmPelsHeight, &d.dmDisplayFlags, &d.dmDisplayFrequency,
                         &d.dmICMMethod,  &d.dmICMIntent,  &d.dmMediaType,  &d.dmDitherType,   &d.dmReserved1,
                         &d.dmReserved2,  &d.dmPanningWidth, &d.dmPanningHeight};
    for (size_t i = 0; i < 13; ++i) *longs[i] = p.u32(168 + 4 * i);
    // The driver's bytes start behind the sender's dmSize, not behind kPublicSize; for a dmSize of
    // 156 they begin at 156. The size check above keeps this range inside the input.
    d.driverExtra.assign(data + dmSizeIn, data + dmSizeIn + extra);
    d.dmDriverExtra = extra;
    // Assigned only once everything is read, so a refused input leaves out as it was.
    out = std::move(d);
    return true;
}

// --- record sizes -----------------------------------------------------------

uint32_t printerRecordFixedSize(uint32_t level) {
    // Sizes of the Windows structures with 8-byte pointers, tail padding included: level 5 holds
    // two pointers and three DWORDs, 28 bytes rounded up to 32. A level not listed gives 0, which
    // recordSize passes on as its own 0.
    switch (level) {
        case 1: return 32;
        case 2: return 136;
        case 3: return 8;
        case 4: return 24;
        case 5: return 32;
        case 7: return 16;
        case 8: return 8;
        case 9: return 8;
        default: return 0;
    }
}
uint32_t jobRecordFixedSize(uint32_t level) {
    switch (level) {
        case 1: return 96;
        case 2: return 160;
        // Three DWORDs and no pointer, so this record is aligned to 4 and is not padded to 16.
        case 3: return 12;
        default: return 0;
    }
}
uint32_t driverRecordFixedSize(uint32_t level) {
    switch (level) {
        case 1: return 8;
        case 2: return 48;
        case 3: return 80;
        case 4: return 88;
        case 5: return 72;
        case 6: return 136;
        case 8: return 232;
        default: return 0;
    }
}
uint32_t portRecordFixedSize(uint32_t level) {
    switch (level) {
        case 1: return 8;
        case 2: return 32;
        default: return 0;
    }
}
uint32_t monitorRecordFixedSize(uint32_t level) {
    switch (level) {
        case 1: return 8;
        case 2: return 24;
        default: return 0;
    }
}

// Fixed part plus the variable data of the fields that the level carries, in bytes. An unknown
// level has a fixed part of 0 and adds nothing, so the result is 0.
uint32_t recordSize(const PrinterInfo& i, uint32_t level) {
    uint32_t n = printerRecordFixedSize(level);
    switch (level) {
        case 1: n += textSize(i.pDescription) + textSize(i.pName) + textSize(i.pComment); break;
        case 2:
            n += textSize(i.pServerName) + textSize(i.pPrinterName) + textSize(i.pShareName) +
                 textSize(i.pPortName) + textSize(i.pDriverName) + textSize(i.pComment) + textSize(i.pLocation) +
                 devModeSize(i.pDevMode) + textSize(i.pSepFile) + textSize(i.pPrintProcessor) +
                 textSize(i.pDatatype) + textSize(i.pParameters) + textSize(i.pSecurityDescriptor);
            break;
        case 3: n += textSize(i.pSecurityDescriptor); break;
        case 4: n += textSize(i.pPrinterName) + textSize(i.pServerName); break;
        case 5: n += textSize(i.pPrinterName) + textSize(i.pPortName); break;
        case 7: n += textSize(i.pszObjectGUID); break;
        case 8:
        case 9: n += devModeSize(i.pDevMode); break;
        default: break;
    }
    return n;
}

uint32_t recordSize(const JobInfo& i, uint32_t level) {
    uint32_t n = jobRecordFixedSize(level);
    // Levels 1 and 2 share these texts and level 2 adds more below; level 3 has no texts and stays
    // at its 12 bytes.
    if (level == 1 || level == 2) {
        n += textSize(i.pPrinterName) + textSize(i.pMachineName) + textSize(i.pUserName) +
             textSize(i.pDocument) + textSize(i.pDatatype) + textSize(i.pStatus);
    }
    if (level == 2) {
        n += textSize(i.pNotifyName) + textSize(i.pPrintProcessor) + textSize(i.pParameters) +
             textSize(i.pDriverName) + devModeSize(i.pDevMode) + textSize(i.pSecurityDescriptor);
    }
    return n;
}

// The levels build on one another, so each return leaves once the level's texts are counted. Level
// 5 carries the same texts as level 2 and leaves with it.
uint32_t recordSize(const DriverInfo& i, uint32_t level) {
    uint32_t n = driverRecordFixedSize(level);
    // Without this, an unknown level such as 7 would run through to the end and be given the size
    // of the texts alone.
    if (n == 0) return 0;
    n += textSize(i.pName);
    if (level == 1) return n;
    n += textSize(i.pEnvironment) + textSize(i.pDriverPath) + textSize(i.pDataFile) + textSize(i.pConfigFile);
    if (level == 2 || level == 5) return n;
    n += textSize(i.pHelpFile) + multiSize(i.pDependentFiles) + textSize(i.pMonitorName) +
         textSize(i.pDefaultDataType);
    if (level == 3) return n;
    n += multiSize(i.pszzPreviousNames);
    if (level == 4) return n;
    n += textSize(i.pszMfgName) + textSize(i.pszOEMUrl) + textSize(i.pszHardwareID) + textSize(i.pszProvider);
    return n;
}

uint32_t recordSize(const PortInfo& i, uint32_t level) {
    // For a port named "LPT1:" this is 8 + 2 * 6 = 20 bytes.
    if (level == 1) return portRecordFixedSize(1) + textSize(i.pName);
    if (level == 2)
        return portRecordFixedSize(2) + textSize(i.pPortName) + textSize(i.pMonitorName) + textSize(i.pDescription);
    return 0;
}

uint32_t recordSize(const MonitorInfo& i, uint32_t level) {
    if (level == 1) return monitorRecordFixedSize(1) + textSize(i.pName);
    if (level == 2)
        return monitorRecordFixedSize(2) + textSize(i.pName) + textSize(i.pEnvironment) + textSize(i.pDLLName);
    return 0;
}

// Only level 1 exists here, a single pointer of 8 bytes and its text; any other level gives 0.
uint32_t recordSize(const NameInfo& i, uint32_t level) { return level == 1 ? 8 + textSize(i.pName) : 0; }

// --- XcvData records --------------------------------------------------------

bool PortData1::fits() const {
    // Strictly less, because each field also has to hold its NUL. toBytes cuts a longer text
    // without telling, so a caller that must not lose the end of a name has to ask here first.
    return sztPortName.size() < MAX_PORTNAME_LEN && sztHostAddress.size() < MAX_NETWORKNAME_LEN &&
           sztSNMPCommunity.size() < MAX_SNMP_COMMUNITY_STR_LEN && sztQueue.size() < MAX_QUEUENAME_LEN &&
           sztIPAddress.size() < MAX_IPADDR_STR_LEN;
}

std::vector<uint8_t> PortData1::toBytes() const {
    // The zero fill also provides the NULs behind the texts, the reserved block and the padding,
    // none of which are written below.
    std::vector<uint8_t> b(kSize, 0);
    putText(b, 0, sztPortName, MAX_PORTNAME_LEN);
    put32(b, 128, dwVersion);
    put32(b, 132, dwProtocol);
    put32(b, 136, cbSize);
    put32(b, 140, dwReserved);
    putText(b, 144, sztHostAddress, MAX_NETWORKNAME_LEN);
    // Each text field has to end where the next field starts: the 98 bytes from 144 to 242 are 49
    // units. A change to one of the length constants would shift every offset behind it, here and
    // in fromBytes.
    putText(b, 242, sztSNMPCommunity, MAX_SNMP_COMMUNITY_STR_LEN);
    put32(b, 308, dwDoubleSpool);
    putText(b, 312, sztQueue, MAX_QUEUENAME_LEN);
    putText(b, 378, sztIPAddress, MAX_IPADDR_STR_LEN);
    // 410..950 reserved, 950..952 padding
    put32(b, 952, dwPortNumber);
    put32(b, 956, dwSNMPEnabled);
    put32(b, 960, dwSNMPDevIndex);
    return b;
}

bool PortData1::fromBytes(const uint8_t* data, size_t size, PortData1& out) {
    // Longer input is accepted and its tail ignored. dwVersion and cbSize are handed on as they
    // stand, for the caller to judge.
    if (!data || size < kSize) return false;
    const Fields f(data, size);
    PortData1 d;
    d.sztPortName = f.text(0, MAX_PORTNAME_LEN);
    d.dwVersion = f.u32(128);
    d.dwProtocol = f.u32(132);
    d.cbSize = f.u32(136);
    d.dwReserved = f.u32(140);
    d.sztHostAddress = f.text(144, MAX_NETWORKNAME_LEN);
    d.sztSNMPCommunity = f.text(242, MAX_SNMP_COMMUNITY_STR_LEN);
    d.dwDoubleSpool = f.u32(308);
    d.sztQueue = f.text(312, MAX_QUEUENAME_LEN);
    d.sztIPAddress = f.text(378, MAX_IPADDR_STR_LEN);
    d.dwPortNumber = f.u32(952);
    d.dwSNMPEnabled = f.u32(956);
    d.dwSNMPDevIndex = f.u32(960);
    out = std::move(d);
    return true;
}

std::vector<uint8_t> ConfigInfoData1::toBytes() const {
    std::vector<uint8_t> b(kSize, 0);
    // The 128 bytes before the version are the structure's reserved block and go out as zeros.
    put32(b, 128, dwVersion);
    return b;
}
bool ConfigInfoData1::fromBytes(const uint8_t* data, size_t size, ConfigInfoData1& out) {
    if (!data || size < kSize) return false;
    const Fields f(data, size);
    out.dwVersion = f.u32(128);
    return true;
}

std::vector<uint8_t> DeletePortData1::toBytes() const {
    std::vector<uint8_t> b(kSize, 0);
    putText(b, 0, psztPortName, MAX_PORTNAME_LEN);
    // The version does not follow the name directly: the name ends at 128, and the 98 reserved
    // bytes and 2 of padding up to 228 stay zero.
    put32(b, 228, dwVersion);
    return b;
}
bool DeletePortData1::fromBytes(const uint8_t* data, size_t size, DeletePortData1& out) {
    if (!data || size < kSize) return false;
    const Fields f(data, size);
    out.psztPortName = f.text(0, MAX_PORTNAME_LEN);
    out.dwVersion = f.u32(228);
    return true;
}

// Splits a printer's port list at commas, trims spaces around each name and drops empty pieces,
// keeping order and duplicates: "LPT1:, COM1:,," gives "LPT1:" and "COM1:".
std::vector<std::u16string> splitPorts(std::u16string_view ports) {
    std::vector<std::u16string> out;
    size_t pos = 0;
    // pos may equal the size, after a trailing comma or for an empty list; that pass yields an
    // empty piece, which is dropped.
    while (pos <= ports.size()) {
        size_t next = ports.find(u',', pos);
        if (next == std::u16string_view::npos) next = ports.size();
        std::u16string part(ports.substr(pos, next - pos));
        while (!part.empty() && part.front() == u' ') part.erase(part.begin());
        while (!part.empty() && part.back() == u' ') part.pop_back();
        if (!part.empty()) out.push_back(part);
        // Steps over the comma. After the last piece next is the size, so pos becomes size + 1 and
        // the loop ends before substr could be given a position out of range.
        pos = next + 1;
    }
    return out;
}

}  // namespace platform::spooler
