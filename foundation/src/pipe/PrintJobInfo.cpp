/*
 * Converts a printer record and a job record to one flat run of bytes and back. Packing works in
 * two passes: the size is computed first and compared with the caller's buffer, then the bytes are
 * built in a vector and copied over. Unpacking reads the fields in the same order into a temporary
 * and hands it over only when everything was read. The format carries no field names or tags, so
 * the order of writes in packPrintJobInfo, of reads in unpackPrintJobInfo and of the text lists
 * they share is the format itself.
 */
#include "foundation/src/pipe/PrintJobInfo.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/bytes/ByteCursor.h"

namespace client {

using platform::spooler::DevMode;
using platform::spooler::JobInfo;
using platform::spooler::PrinterInfo;
using platform::spooler::WStr;

namespace {

// The texts of both records in packed order; null records give null texts.
std::array<const WStr*, 11> printerTexts(const PrinterInfo& p) {
    // The position in the list is the position in the packed bytes. The const lists serve packing
    // and the others unpacking, so a change in one has to be made in its twin, or texts land in
    // the wrong fields.
    return {&p.pServerName, &p.pPrinterName, &p.pShareName,      &p.pPortName,  &p.pDriverName, &p.pComment,
            &p.pLocation,   &p.pSepFile,     &p.pPrintProcessor, &p.pDatatype,  &p.pParameters};
}
std::array<const WStr*, 10> jobTexts(const JobInfo& j) {
    return {&j.pPrinterName, &j.pMachineName,    &j.pUserName,   &j.pDocument,   &j.pNotifyName,
            &j.pDatatype,    &j.pPrintProcessor, &j.pParameters, &j.pDriverName, &j.pStatus};
}
std::array<WStr*, 11> printerTexts(PrinterInfo& p) {
    return {&p.pServerName, &p.pPrinterName, &p.pShareName,      &p.pPortName,  &p.pDriverName, &p.pComment,
            &p.pLocation,   &p.pSepFile,     &p.pPrintProcessor, &p.pDatatype,  &p.pParameters};
}
std::array<WStr*, 10> jobTexts(JobInfo& j) {
    return {&j.pPrinterName, &j.pMachineName,    &j.pUserName,   &j.pDocument,   &j.pNotifyName,
            &j.pDatatype,    &j.pPrintProcessor, &j.pParameters, &j.pDriverName, &j.pStatus};
}

// Bytes of a text with its terminator: "abc" takes 2 * 3 + 2 = 8. An empty text takes 2 and a null
// one 0, which keeps the two apart in the packed form.
uint64_t textBytes(const WStr& text) { return text.isNull() ? 0 : 2 * uint64_t(text.size()) + 2; }

// The sum is 64-bit so that long texts cannot wrap it. Only text bytes are added, so the fixed
// size must cover all the rest, including the four-byte count in front of each of the 21 texts;
// without any text the writes in packPrintJobInfo come to 390 bytes.
uint64_t neededSize(const PrinterInfo* printer, const JobInfo* job) {
    uint64_t size = kPackedPrintJobInfoFixedSize;
    if (printer)
        for (const WStr* t : printerTexts(*printer)) size += textBytes(*t);
    if (job)
        for (const WStr* t : jobTexts(*job)) size += textBytes(*t);
    return size;
}

// The packed form's numbers and texts (u32 byte count with the NUL, 0 for
// a null text).
class Packer {
public:
    explicit Packer(std::vector<uint8_t>& out) : w_(out) {}
    void u16(uint16_t v) { w_.u16(v); }
    void u32(uint32_t v) { w_.u32(v); }
    void text(const WStr* t) {
        if (!t || t->isNull()) {
            u32(0);
            return;
        }
        // "abc" is written as the count 8, three units and a zero unit. The count has to agree
        // with textBytes, since the size check relies on it.
        w_.u32(uint32_t(textBytes(*t))).units(t->str()).u16(0);
    }
    // All 32 units are written without a count, whatever the length of the name inside, so the
    // field always takes 64 bytes.
    void name(const std::array<char16_t, 32>& n) { w_.units(std::u16string_view(n.data(), n.size())); }

private:
    platform::bytes::ByteWriter w_;
};

// The packed form read back; a read past the end throws
// platform::bytes::ReadError "Trying to read outside buffer".
class Unpacker : public platform::bytes::CheckedReader {
public:
    using CheckedReader::CheckedReader;
    WStr text() {
        const uint32_t length = u32();
        // A count of 0 restores a null text; an empty text arrives with the count 2.
        if (length == 0) return WStr();
        return WStr(unitField(length));
    }
    void name(std::array<char16_t, 32>& n) {
        for (char16_t& c : n) c = u16();
    }
};

}  // namespace

void PrintJobInfo::clear() {
    printer = PrinterInfo();
    job = JobInfo();
}

// The pointer leads into this object's printer record and is lost when that record is cleared or
// replaced.
const DevMode* PrintJobInfo::devMode() const { return printer.pDevMode ? &*printer.pDevMode : nullptr; }

uint32_t packedPrintJobInfoSize(const PrinterInfo* printer, const JobInfo* job) {
    const uint64_t size = neededSize(printer, job);
    // A size beyond 32 bits is reported as 4294967295 instead of a small wrapped number that would
    // look like enough.
    return size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(size);
}

void packPrintJobInfo(const PrinterInfo* printer, const JobInfo* job, uint8_t* buffer, uint32_t bufferSize,
                      uint32_t* needed) {
    const uint64_t size = neededSize(printer, job);
    // A missing or short buffer is left untouched and the size goes to needed. On success needed
    // is not written, so a caller that sets it to 0 beforehand can tell the two outcomes apart.
    // The comparison uses the 64-bit size, so a total that was capped can never pass.
    if (!buffer || size > bufferSize) {
        if (needed) *needed = packedPrintJobInfoSize(printer, job);
        return;
    }
    // A null record is packed as a default one. neededSize counts no text for it, so this fits
    // only while the default records have null texts.
    static const PrinterInfo noPrinter;
    static const JobInfo noJob;
    const PrinterInfo& p = printer ? *printer : noPrinter;
    const JobInfo& j = job ? *job : noJob;

    std::vector<uint8_t> packed;
    packed.reserve(size_t(size));
    Packer out(packed);
    for (const WStr* t : printerTexts(p)) out.text(t);
    for (uint32_t v : {p.Attributes, p.Priority, p.DefaultPriority, p.StartTime, p.UntilTime, p.Status, p.cJobs,
                       p.AveragePPM})
        out.u32(v);

    // Stands in for a missing DevMode, so the fields after it keep their place. Its dmSpecVersion
    // and dmSize of 0 are the only sign that there was none.
    static const DevMode zero = [] {
        DevMode d;
        d.dmSpecVersion = d.dmSize = 0;
        return d;
    }();
    const DevMode& d = p.pDevMode ? *p.pDevMode : zero;
    for (uint16_t v : {d.dmSpecVersion, d.dmDriverVersion, d.dmSize, d.dmDriverExtra}) out.u16(v);
    out.u32(d.dmFields);
    for (uint32_t v : {d.dmBitsPerPel, d.dmPelsWidth, d.dmPelsHeight, d.dmDisplayFlags, d.dmDisplayFrequency,
                       d.dmICMMethod, d.dmICMIntent, d.dmMediaType, d.dmDitherType, d.dmReserved1, d.dmReserved2,
                       d.dmPanningWidth, d.dmPanningHeight})
        out.u32(v);
    // The cast to unsigned keeps the bit pattern: -4 travels as 0xFFFC and the cast back when
    // unpacking gives -4 again.
    for (int16_t v : {d.dmOrientation, d.dmPaperSize, d.dmPaperLength, d.dmPaperWidth, d.dmScale, d.dmCopies,
                      d.dmDefaultSource, d.dmPrintQuality, d.dmColor, d.dmDuplex, d.dmYResolution, d.dmTTOption,
                      d.dmCollate})
        out.u16(uint16_t(v));
    out.name(d.dmDeviceName);
    out.name(d.dmFormName);

    for (uint32_t v : {j.JobId, j.Status, j.Priority, j.Position, j.StartTime, j.UntilTime, j.TotalPages, j.Size,
                       j.Time, j.PagesPrinted})
        out.u32(v);
    const auto& s = j.Submitted;
    for (uint16_t v : {s.wYear, s.wMonth, s.wDayOfWeek, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds})
        out.u16(v);
    // The job's texts follow its numbers, while the printer's texts come before its numbers;
    // unpacking depends on this difference.
    for (const WStr* t : jobTexts(j)) out.text(t);
    std::memcpy(buffer, packed.data(), packed.size());
}

// The target is cleared before anything is read, so data that ends too early throws and leaves it
// empty, neither half filled nor with its old content. The result is the number of bytes read;
// bytes after that are not an error.
size_t unpackPrintJobInfo(PrintJobInfo& target, const uint8_t* data, size_t length) {
    target.clear();
    // Null data counts as empty whatever the length says, so the first read throws instead of
    // touching the pointer.
    if (!data) length = 0;
    PrintJobInfo info;
    Unpacker in(data, length);
    PrinterInfo& p = info.printer;
    for (WStr* t : printerTexts(p)) *t = in.text();
    for (uint32_t* v : {&p.Attributes, &p.Priority, &p.DefaultPriority, &p.StartTime, &p.UntilTime, &p.Status,
                        &p.cJobs, &p.AveragePPM})
        *v = in.u32();

    DevMode d;
    for (uint16_t* v : {&d.dmSpecVersion, &d.dmDriverVersion, &d.dmSize, &d.dmDriverExtra}) *v = in.u16();
    d.dmFields = in.u32();
    for (uint32_t* v : {&d.dmBitsPerPel, &d.dmPelsWidth, &d.dmPelsHeight, &d.dmDisplayFlags, &d.dmDisplayFrequency,
                        &d.dmICMMethod, &d.dmICMIntent, &d.dmMediaType, &d.dmDitherType, &d.dmReserved1,
                        &d.dmReserved2, &d.dmPanningWidth, &d.dmPanningHeight})
        *v = in.u32();
    for (int16_t* v : {&d.dmOrientation, &d.dmPaperSize, &d.dmPaperLength, &d.dmPaperWidth, &d.dmScale,
                       &d.dmCopies, &d.dmDefaultSource, &d.dmPrintQuality, &d.dmColor, &d.dmDuplex,
                       &d.dmYResolution, &d.dmTTOption, &d.dmCollate})
        *v = int16_t(in.u16());
    in.name(d.dmDeviceName);
    in.name(d.dmFormName);
    // This field is not in the packed form, so a value set before packing does not survive the
    // round trip.
    d.dmLogPixels = 0;
    // Set even if the packed printer had no DevMode, so after a successful unpack devMode() is not
    // null and a missing one shows as dmSize 0.
    p.pDevMode = std::move(d);

    JobInfo& j = info.job;
    for (uint32_t* v : {&j.JobId, &j.Status, &j.Priority, &j.Position, &j.StartTime, &j.UntilTime, &j.TotalPages,
                        &j.Size, &j.Time, &j.PagesPrinted})
        *v = in.u32();
    auto& s = j.Submitted;
    for (uint16_t* v : {&s.wYear, &s.wMonth, &s.wDayOfWeek, &s.wDay, &s.wHour, &s.wMinute, &s.wSecond,
                        &s.wMilliseconds})
        *v = in.u16();
    for (WStr* t : jobTexts(j)) *t = in.text();

    target = std::move(info);
    return in.position();
}

}  // namespace client
