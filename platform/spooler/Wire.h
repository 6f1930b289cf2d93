#pragma once
// The byte protocol between the spooler's clients, the daemon and its
// monitor hosts: little-endian numbers, texts as a presence byte, a u32 unit
// count and UTF-16LE units. A message on a stream is a u32 length followed by
// that many bytes; messages are at most kMaxMessage bytes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/spooler/SpoolerTypes.h"

namespace platform::spooler::wire {

constexpr uint32_t kMaxMessage = 16u << 20;
// The most items a list in a message may have.
constexpr uint32_t kMaxListItems = 1u << 16;
constexpr uint32_t kProtocolVersion = 1;

// Client requests. A reply starts with the u32 result code.
enum class Op : uint32_t {
    Hello = 1,
    OpenPrinter,
    ClosePrinter,
    GetPrinter,
    SetPrinter,
    AddPrinter,
    DeletePrinter,
    EnumPrinters,
    SetPrinterDataEx,
    GetPrinterDataEx,
    DeletePrinterDataEx,
    DeletePrinterKey,
    EnumPrinterKey,
    DocumentProperties,
    GetPrinterSecurity,
    SetPrinterSecurity,
    GetDefaultPrinter,
    SetDefaultPrinter,
    AddConnection,
    DeleteConnection,
    EnumPorts,
    AddPortEx,
    DeletePort,
    XcvData,
    AddMonitor,
    DeleteMonitor,
    EnumMonitors,
    AddDriver,
    EnumDrivers,
    GetDriver,
    DeleteDriver,
    GetDriverDirectory,
    GetPrintProcessorDirectory,
    AddPrintProcessor,
    DeletePrintProcessor,
    EnumPrintProcessors,
    EnumDatatypes,
    StartDoc,
    StartPage,
    EndPage,
    Write,
    WriteFromFd,
    EndDoc,
    AbortDoc,
    EnumJobs,
    GetJob,
    SetJob,
    FindFirstChange,
    WaitChange,
    FindNextChange,
    FindCloseChange,
    Shutdown,
    JobOutcome,
    CupsQueue,
    JobState,
    CupsState,
};

// A message that breaks these rules: too short, a text past its end, a list
// too long, a bad record.
using Error = platform::bytes::ReadError;

// The spooler's text and list rules over the platform byte cursor.
class Writer {
public:
    Writer() = default;
    std::vector<uint8_t>& bytes() { return b_; }

    void u8(uint8_t v) { out().u8(v); }
    void u16(uint16_t v) { out().u16(v); }
    void u32(uint32_t v) { out().u32(v); }
    void u64(uint64_t v) { out().u64(v); }
    void i32(int32_t v) { out().i32(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void text(std::u16string_view s) { out().u8(1).u32(uint32_t(s.size())).units(s); }
    void text(const std::u16string& s) { text(std::u16string_view(s)); }
    void text(const char16_t* s) { text(WStr(s)); }
    void text(const WStr& s) {
        if (s.isNull()) {
            u8(0);
            return;
        }
        text(s.view());
    }
    void blob(const uint8_t* p, size_t n) { out().u32(uint32_t(n)).bytes(p, n); }
    void blob(const std::vector<uint8_t>& v) { blob(v.data(), v.size()); }
    void textList(const std::vector<std::u16string>& list) {
        u32(uint32_t(list.size()));
        for (const auto& s : list) text(std::u16string_view(s));
    }
    void devMode(const std::optional<DevMode>& dm) {
        if (!dm) {
            u8(0);
            return;
        }
        u8(1);
        blob(dm->toBytes());
    }

private:
    platform::bytes::ByteWriter out() { return platform::bytes::ByteWriter(b_); }
    std::vector<uint8_t> b_;
};

// Reads past the end throw Error "message too short".
class Reader : public platform::bytes::CheckedReader {
public:
    Reader(const uint8_t* p, size_t n) : CheckedReader(p, n, "message too short") {}
    explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}

    bool boolean() { return u8() != 0; }
    WStr text() {
        if (u8() == 0) return WStr();
        const uint32_t n = u32();
        if (!fits(n, 2)) fail("text runs past the message");
        return WStr(units(n));
    }
    std::u16string str() { return text().str(); }
    std::vector<uint8_t> blob() { return bytes(size_t{u32()}); }
    // A list's item count, refused when it cannot be right.
    uint32_t count() {
        const uint32_t n = u32();
        if (n > remaining() || n > kMaxListItems) fail("list too long");
        return n;
    }
    std::vector<std::u16string> textList() {
        const uint32_t n = count();
        std::vector<std::u16string> list;
        for (uint32_t i = 0; i < n; ++i) list.push_back(str());
        return list;
    }
    std::optional<DevMode> devMode() {
        if (u8() == 0) return std::nullopt;
        const auto bytes = blob();
        DevMode dm;
        if (!DevMode::fromBytes(bytes.data(), bytes.size(), dm)) fail("bad DEVMODE");
        return dm;
    }
};

// Records, every field whatever the level.
void put(Writer& w, const PrinterInfo& v);
void get(Reader& r, PrinterInfo& v);
void put(Writer& w, const JobInfo& v);
void get(Reader& r, JobInfo& v);
void put(Writer& w, const DriverInfo& v);
void get(Reader& r, DriverInfo& v);
void put(Writer& w, const PortInfo& v);
void get(Reader& r, PortInfo& v);
void put(Writer& w, const MonitorInfo& v);
void get(Reader& r, MonitorInfo& v);
void put(Writer& w, const NameInfo& v);
void get(Reader& r, NameInfo& v);
void put(Writer& w, const DocInfo& v);
void get(Reader& r, DocInfo& v);
void put(Writer& w, const PrinterDefaults& v);
void get(Reader& r, PrinterDefaults& v);
void put(Writer& w, const PrinterNotifyOptions& v);
void get(Reader& r, PrinterNotifyOptions& v);
void put(Writer& w, const PrinterNotifyInfoData& v);
void get(Reader& r, PrinterNotifyInfoData& v);
void put(Writer& w, const SystemTime& v);
void get(Reader& r, SystemTime& v);

template <typename T>
void putList(Writer& w, const std::vector<T>& list) {
    w.u32(uint32_t(list.size()));
    for (const auto& v : list) put(w, v);
}
template <typename T>
std::vector<T> getList(Reader& r) {
    const uint32_t n = r.count();
    std::vector<T> list;
    for (uint32_t i = 0; i < n; ++i) {
        T v;
        get(r, v);
        list.push_back(std::move(v));
    }
    return list;
}

// Blocking message I/O on a stream socket. send/recv return false when the
// peer is gone or the message is malformed (too long). recvMessage with
// `fds` collects descriptors passed along (SCM_RIGHTS), at most 4.
[[nodiscard]] bool sendMessage(int fd, const std::vector<uint8_t>& body, int passFd = -1);
[[nodiscard]] bool recvMessage(int fd, std::vector<uint8_t>& body, std::vector<int>* fds = nullptr);

}  // namespace platform::spooler::wire
