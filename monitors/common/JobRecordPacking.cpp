#include "monitors/common/JobRecordPacking.h"

#include <cstring>

#include "foundation/src/stream/ByteStream.h"

namespace quorvel::monitors {

namespace sp = platform::spooler;

namespace {

void putText(ByteStreamWriter& w, const sp::WStr& text) {
    if (text.isNull()) {
        w.writeU32(0);
        return;
    }
    w.writeWideText(text.view());
}

void putName(ByteStreamWriter& w, const std::array<char16_t, 32>& name) {
    for (char16_t c : name) w.writeU16(uint16_t(c));
}

std::vector<uint8_t> pack(const sp::PrinterInfo& p, const sp::JobInfo& j) {
    ByteStreamWriter w;
    for (const sp::WStr* t : {&p.pServerName, &p.pPrinterName, &p.pShareName, &p.pPortName, &p.pDriverName,
                              &p.pComment, &p.pLocation, &p.pSepFile, &p.pPrintProcessor, &p.pDatatype,
                              &p.pParameters})
        putText(w, *t);
    for (uint32_t v : {p.Attributes, p.Priority, p.DefaultPriority, p.StartTime, p.UntilTime, p.Status, p.cJobs,
                       p.AveragePPM})
        w.writeU32(v);
    const sp::DevMode zero{};
    const bool have = p.pDevMode.has_value();
    const sp::DevMode& d = have ? *p.pDevMode : zero;
    for (uint16_t v : {d.dmSpecVersion, d.dmDriverVersion, d.dmSize, d.dmDriverExtra})
        w.writeU16(have ? v : 0);
    w.writeU32(d.dmFields);
    for (uint32_t v : {d.dmBitsPerPel, d.dmPelsWidth, d.dmPelsHeight, d.dmDisplayFlags, d.dmDisplayFrequency,
                       d.dmICMMethod, d.dmICMIntent, d.dmMediaType, d.dmDitherType, d.dmReserved1, d.dmReserved2,
                       d.dmPanningWidth, d.dmPanningHeight})
        w.writeU32(v);
    for (int16_t v : {d.dmOrientation, d.dmPaperSize, d.dmPaperLength, d.dmPaperWidth, d.dmScale, d.dmCopies,
                      d.dmDefaultSource, d.dmPrintQuality, d.dmColor, d.dmDuplex, d.dmYResolution, d.dmTTOption,
                      d.dmCollate})
        w.writeU16(uint16_t(v));
    putName(w, d.dmDeviceName);
    putName(w, d.dmFormName);
    for (uint32_t v : {j.JobId, j.Status, j.Priority, j.Position, j.StartTime, j.UntilTime, j.TotalPages, j.Size,
                       j.Time, j.PagesPrinted})
        w.writeU32(v);
    const sp::SystemTime& s = j.Submitted;
    for (uint16_t v : {s.wYear, s.wMonth, s.wDayOfWeek, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds})
        w.writeU16(v);
    for (const sp::WStr* t : {&j.pPrinterName, &j.pMachineName, &j.pUserName, &j.pDocument, &j.pNotifyName,
                              &j.pDatatype, &j.pPrintProcessor, &j.pParameters, &j.pDriverName, &j.pStatus})
        putText(w, *t);
    return w.takeBytes();
}

}  // namespace

void packJobRecord(const sp::PrinterInfo* printer, const sp::JobInfo* job, uint8_t* buffer, size_t size,
                   size_t* needed) {
    const sp::PrinterInfo noPrinter;
    const sp::JobInfo noJob;
    const std::vector<uint8_t> bytes = pack(printer ? *printer : noPrinter, job ? *job : noJob);
    if (needed) *needed = bytes.size();
    if (buffer && size >= bytes.size()) std::memcpy(buffer, bytes.data(), bytes.size());
}

std::vector<uint8_t> packJobRecord(const sp::PrinterInfo& printer, const sp::JobInfo& job) {
    return pack(printer, job);
}

}  // namespace quorvel::monitors
