// What a local client sends over run/spooler.sock: a byte stream of framed
// messages, the first the hello, every later one a request. The stream goes
// through the daemon's message reader; each request's arguments are read in
// the layout the daemon reads them in (Requests.cpp), written out again and
// read once more: the second writing must equal the first. The bytes of a job
// record (.SHD) are read the same way.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/spooler/Wire.h"

namespace {

using namespace platform::spooler;
using wire::Op;

// Reads each field and writes it again in its one canonical form.
struct Canon {
    wire::Reader& r;
    wire::Writer w;

    void u32() { w.u32(r.u32()); }
    void u64() { w.u64(r.u64()); }
    void i32() { w.i32(r.i32()); }
    bool boolean() {
        const bool b = r.boolean();
        w.boolean(b);
        return b;
    }
    void text() { w.text(r.text()); }
    void texts(int n) {
        for (int i = 0; i < n; ++i) text();
    }
    void blob() { w.blob(r.blob()); }
    void devMode() { w.devMode(r.devMode()); }
    template <typename T>
    void record() {
        T v;
        wire::get(r, v);
        wire::put(w, v);
    }
};

// The arguments of one request, as the daemon takes them; false for an
// unknown operation (the daemon answers ERROR_INVALID_FUNCTION).
bool requestArgs(Op op, Canon& c) {
    switch (op) {
        case Op::OpenPrinter:
            c.text();
            if (c.boolean()) c.record<PrinterDefaults>();
            return true;
        case Op::ClosePrinter: c.u32(); return true;
        case Op::GetPrinter: c.u32(); c.u32(); return true;
        case Op::SetPrinter:
        case Op::SetJob:
            c.u32();
            c.u32();
            c.u32();
            if (op == Op::SetJob) c.u32();
            if (c.boolean()) {
                if (op == Op::SetJob)
                    c.record<JobInfo>();
                else
                    c.record<PrinterInfo>();
            }
            return true;
        case Op::AddPrinter: c.text(); c.u32(); c.record<PrinterInfo>(); return true;
        case Op::DeletePrinter:
        case Op::StartPage:
        case Op::EndPage:
        case Op::WriteFromFd:
        case Op::EndDoc:
        case Op::AbortDoc: c.u32(); return true;
        case Op::EnumPrinters: c.u32(); c.text(); c.u32(); return true;
        case Op::SetPrinterDataEx: c.u32(); c.texts(2); c.u32(); c.blob(); return true;
        case Op::GetPrinterDataEx:
        case Op::DeletePrinterDataEx: c.u32(); c.texts(2); return true;
        case Op::DeletePrinterKey:
        case Op::EnumPrinterKey:
        case Op::GetDriver: c.u32(); c.text(); return true;
        case Op::DocumentProperties: c.u32(); c.u32(); c.devMode(); return true;
        case Op::GetPrinterSecurity: c.text(); c.u32(); return true;
        case Op::SetPrinterSecurity: c.text(); c.u32(); c.text(); return true;
        case Op::GetDefaultPrinter:
        case Op::Shutdown: return true;
        case Op::SetDefaultPrinter:
        case Op::AddConnection:
        case Op::DeleteConnection:
        case Op::EnumMonitors: c.text(); return true;
        case Op::EnumPorts: c.text(); c.u32(); return true;
        case Op::AddPortEx: c.text(); c.u32(); c.record<PortInfo>(); c.text(); return true;
        case Op::DeletePort:
        case Op::EnumDrivers:
        case Op::GetDriverDirectory:
        case Op::GetPrintProcessorDirectory:
        case Op::EnumPrintProcessors:
        case Op::EnumDatatypes: c.texts(2); return true;
        case Op::XcvData: c.u32(); c.text(); c.blob(); c.u32(); return true;
        case Op::AddMonitor: c.text(); c.u32(); c.record<MonitorInfo>(); return true;
        case Op::DeleteMonitor:
        case Op::DeletePrintProcessor: c.texts(3); return true;
        case Op::AddDriver: c.text(); c.u32(); c.record<DriverInfo>(); c.u32(); return true;
        case Op::DeleteDriver: c.texts(3); c.u32(); c.u32(); return true;
        case Op::AddPrintProcessor: c.texts(4); return true;
        case Op::StartDoc: c.u32(); c.record<DocInfo>(); return true;
        case Op::Write: c.u32(); c.blob(); return true;
        case Op::EnumJobs: c.u32(); c.u32(); c.u32(); c.u32(); return true;
        case Op::GetJob: c.u32(); c.u32(); c.u32(); return true;
        case Op::FindFirstChange:
            c.u32();
            c.u32();
            c.u32();
            if (c.boolean()) c.record<PrinterNotifyOptions>();
            return true;
        case Op::WaitChange: c.u32(); c.u32(); c.i32(); return true;
        case Op::FindNextChange: c.u32(); c.u32(); c.u32(); return true;
        case Op::FindCloseChange: c.u32(); c.u32(); return true;
        case Op::JobOutcome: c.u32(); return true;
        default: return false;
    }
}

// The hello: protocol version and, from root, the identity it speaks for.
void helloArgs(Canon& c) {
    c.u32();
    if (c.boolean()) {
        for (int i = 0; i < 4; ++i) c.u32();
    }
}

// A job record as the daemon reads it back after a restart.
void jobRecordArgs(Canon& c) {
    c.u32();
    c.u32();
    c.record<JobInfo>();
    c.u32();
    c.u64();
    c.boolean();
    c.boolean();
    c.u64();
    c.boolean();
}

// Reads `body` with `args`; when it reads, the canonical bytes read back to
// themselves and are read to their end.
template <typename Args>
void checkCanonical(const std::vector<uint8_t>& body, Args args) {
    std::vector<uint8_t> first;
    try {
        wire::Reader r(body);
        Canon c{r, {}};
        if (!args(c)) return;
        first = std::move(c.w.bytes());
    } catch (const wire::Error&) {
        return;
    }
    wire::Reader r(first);
    Canon c{r, {}};
    try {
        FUZZ_CHECK(args(c));
    } catch (const wire::Error& e) {
        fuzzContext() = e.what();
        FUZZ_CHECK(!"canonical bytes do not read back");
    }
    FUZZ_CHECK(r.atEnd());
    FUZZ_CHECK(c.w.bytes() == first);
}

// Splits `data` into messages with the daemon's reader, through a socket
// pair as the daemon would get them. A stream is cut before a message that
// claims more bytes than follow: the reader would make room for up to
// kMaxMessage bytes and then see the end, which only slows the fuzzing.
std::vector<std::vector<uint8_t>> messagesOf(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    size_t whole = 0;
    while (size - whole >= 4) {
        const uint32_t n = platform::bytes::ByteReader(data + whole, 4).u32();
        if (n > wire::kMaxMessage) {
            whole = size;  // the reader refuses it at once
            break;
        }
        if (n > size - whole - 4) break;
        whole += 4 + size_t(n);
    }
    size = whole;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    size_t done = 0;
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    while (done < size) {
        const ssize_t k = ::write(sv[0], data + done, size - done);
        if (k <= 0) break;
        done += size_t(k);
    }
    ::close(sv[0]);
    size_t used = 0;
    std::vector<uint8_t> body;
    while (wire::recvMessage(sv[1], body)) {
        FUZZ_CHECK(body.size() <= wire::kMaxMessage);
        FUZZ_CHECK(used + 4 + body.size() <= done);
        FUZZ_CHECK(std::equal(body.begin(), body.end(), data + used + 4));
        used += 4 + body.size();
        out.push_back(body);
    }
    ::close(sv[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses between a job record and a client's stream.
    const bool jobRecord = data[0] & 1;
    ++data;
    --size;
    if (jobRecord) {
        checkCanonical(std::vector<uint8_t>(data, data + size), [](Canon& c) {
            jobRecordArgs(c);
            return true;
        });
        return 0;
    }
    const auto messages = messagesOf(data, size);
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& body = messages[i];
        if (i == 0) {
            // The daemon hangs up on anything but a hello of its version.
            try {
                wire::Reader r(body);
                if (Op(r.u32()) != Op::Hello) return 0;
            } catch (const wire::Error&) {
                return 0;
            }
            checkCanonical(body, [](Canon& c) {
                c.u32();
                helloArgs(c);
                return true;
            });
            continue;
        }
        checkCanonical(body, [](Canon& c) {
            const uint32_t op = c.r.u32();
            c.w.u32(op);
            return requestArgs(Op(op), c);
        });
    }
    return 0;
}
