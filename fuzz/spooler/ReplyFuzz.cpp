// What the daemon sends back: the client library's calls run against a
// stand-in daemon on run/spooler.sock in a fresh system root that answers
// one request of the call with the input's bytes (every other request with
// success). The first byte chooses the call, the next four a buffer size.
// Calls giving records are made the documented way: ask for the size, then
// fetch with a buffer of that size.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/Wire.h"

namespace {

using namespace platform::spooler;
using wire::Op;

// Guards gFuzzOp and gReply, which the fuzzing thread sets for each input while the daemon thread
// reads them in replyTo.
std::mutex gMu;
// The one request kind that is answered with gReply. Each request of this kind within an input
// gets the same bytes, which is what lets twoCalls compare a size call with the fetch after it.
Op gFuzzOp = Op::Hello;
// The input from byte 5 on, sent as the whole message body, so its first four bytes stand where
// replyTo puts the result code in its own answers.
std::vector<uint8_t> gReply;
// The answer says success: the client's own size checks decide the result.
bool gReplySucceeds = false;

// Runs on the daemon thread, and returns a copy, so the lock is not held while the answer is being
// sent.
std::vector<uint8_t> replyTo(const std::vector<uint8_t>& request) {
    // A request too short to hold an operation keeps this value instead of being read past its
    // end.
    Op op = Op(0);
    if (request.size() >= 4) op = Op(wire::Reader(request).u32());
    std::lock_guard lock(gMu);
    // Tested before the built-in answers, so when OpenPrinter itself is the chosen operation the
    // input's bytes win over the success below.
    if (op == gFuzzOp) return gReply;
    wire::Writer w;
    w.u32(0);
    // These two answers carry a second number after the result code. The printer and change calls
    // are only reached once such an opening request has succeeded.
    if (op == Op::OpenPrinter || op == Op::FindFirstChange) w.u32(7);
    return w.bytes();
}

// The stand-in daemon: one thread, every connection in one poll.
void serve(int listener) {
    // Entry 0 stays the listener for good; client connections start at index 1.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (;;) {
        // Waits without a timeout. A failed poll, for example one interrupted by a signal, is
        // simply tried again.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The new entry has no events yet, so the loop below passes over it until the next
            // poll reports on it.
            if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
        // There is no increment here because erasing entry i moves the next connection into its
        // place; stepping on would skip that one for this round.
        for (size_t i = 1; i < fds.size();) {
            // Any event counts, not just POLLIN: a hangup or error also goes to recvMessage, whose
            // failure is what removes the connection.
            if (fds[i].revents) {
                std::vector<uint8_t> body;
                // One request is read and answered per round. If the read fails, no answer is
                // attempted and the connection is dropped.
                if (!wire::recvMessage(fds[i].fd, body) || !wire::sendMessage(fds[i].fd, replyTo(body))) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + long(i));
                    continue;
                }
            }
            fds[i].revents = 0;
            ++i;
        }
    }
}

// Sets up the root, socket and thread once per process; later inputs reuse them and only change
// the answer. The root must be set before runDir() is asked for, and the socket must listen before
// this returns, so a client can connect even if the thread has not reached its first poll.
void startDaemon() {
    static const bool ready = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) abort();
        platform::paths::setRoot(tmpl);
        // Static because the exit handler captures nothing. It is constructed before the handler
        // is registered, so it is destroyed only after the handler has run.
        static const std::string made = tmpl;
        std::atexit([] {
            // With an error code remove_all reports failure instead of throwing; an exception
            // leaving an exit handler would end the process through terminate.
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        std::filesystem::create_directories(platform::paths::runDir());
        const std::string path = (platform::paths::runDir() / "spooler.sock").string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit with its closing NUL: with a 108-byte sun_path, 107 characters pass
        // and 108 abort.
        if (path.size() >= sizeof(addr.sun_path)) abort();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l, 64) != 0)
            abort();
        // Detached because serve never returns; the thread and its listener last as long as the
        // process.
        std::thread(serve, l).detach();
        return true;
    }();
    (void)ready;
}

// The two-call pattern of the record calls: the size first, then the
// records with a buffer of that size. Both see the same answer.
template <typename T, typename Call>
void twoCalls(Call call) {
    uint32_t needed = 0, returned = 0;
    std::vector<T> list;
    // No list and a size of zero, so this call can only succeed if there is nothing to store, and
    // otherwise gives the size needed.
    const uint32_t first = call(nullptr, 0u, &needed, &returned);
    // Only an answer that starts with success is held to the checks. Other results, such as a body
    // the client refuses, are legitimate ends.
    if (!gReplySucceeds || (first != ERROR_SUCCESS && first != ERROR_INSUFFICIENT_BUFFER)) return;
    FUZZ_CHECK(returned == 0 || first == ERROR_SUCCESS);
    uint32_t needed2 = 0;
    // Exactly the size just reported is offered, so a client that counts differently in the two
    // calls fails here.
    const uint32_t second = call(&list, needed, &needed2, &returned);
    FUZZ_CHECK(second == ERROR_SUCCESS);
    FUZZ_CHECK(needed2 == needed);
    FUZZ_CHECK(returned == list.size());
}

// The same pattern for calls that fill a single record and therefore report no count.
template <typename T, typename Call>
void twoCallsOne(Call call) {
    uint32_t needed = 0;
    T v;
    const uint32_t first = call(nullptr, 0u, &needed);
    if (!gReplySucceeds || (first != ERROR_SUCCESS && first != ERROR_INSUFFICIENT_BUFFER)) return;
    uint32_t needed2 = 0;
    FUZZ_CHECK(call(&v, needed, &needed2) == ERROR_SUCCESS);
    FUZZ_CHECK(needed2 == needed);
}

// Takes a plain function pointer, so the lambdas passed in cannot capture; whatever they need from
// the input travels through arg.
void withPrinter(void (*fn)(PrinterHandle, uint32_t), uint32_t arg) {
    PrinterHandle h = nullptr;
    if (openPrinter(u"Fuzz", &h) != ERROR_SUCCESS) return;
    fn(h, arg);
    closePrinter(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Five bytes are the fixed part. An input of exactly five is valid and gives an empty answer.
    if (size < 5) return 0;
    startDaemon();
    const uint8_t which = data[0];
    uint32_t arg;
    // Copied because data + 1 need not be aligned for a 32-bit read.
    std::memcpy(&arg, data + 1, 4);
    // Gives levels 1 to 9: arg 10 becomes 1 + 10 % 9 = 2.
    const uint32_t level = 1 + arg % 9;
    // The buffers the callers give: at most 64 KiB.
    const uint32_t cb = arg % 65536;
    // The position in this table is the case number in the switch below, so an entry added or
    // moved here needs its case changed with it.
    static const Op ops[] = {Op::GetPrinter,     Op::EnumPrinters,      Op::GetPrinterDataEx,
                             Op::EnumPrinterKey, Op::DocumentProperties, Op::GetPrinterSecurity,
                             Op::GetDefaultPrinter, Op::EnumPorts,       Op::XcvData,
                             Op::EnumMonitors,   Op::EnumDrivers,       Op::GetDriver,
                             Op::GetDriverDirectory, Op::EnumPrintProcessors, Op::StartDoc,
                             Op::EnumJobs,       Op::GetJob,            Op::FindNextChange,
                             Op::JobOutcome,     Op::WaitChange,        Op::OpenPrinter,
                             Op::EnumDatatypes};
    // With 22 entries, a first byte of 25 gives 3, which is EnumPrinterKey.
    const size_t choice = which % (sizeof(ops) / sizeof(ops[0]));
    {
        // Operation and answer change together, before any client call of this input, so the
        // daemon never pairs one input's operation with another's bytes.
        std::lock_guard lock(gMu);
        gFuzzOp = ops[choice];
        gReply.assign(data + 5, data + size);
        // Needs a complete result code of four zero bytes; a shorter answer does not count as
        // success even if all its bytes are zero.
        gReplySucceeds = size >= 9 && data[5] == 0 && data[6] == 0 && data[7] == 0 && data[8] == 0;
    }
    switch (choice) {
        case 0:
            withPrinter(
                [](PrinterHandle h, uint32_t lv) {
                    twoCallsOne<PrinterInfo>([&](PrinterInfo* out, uint32_t cbBuf, uint32_t* n) {
                        return getPrinter(h, lv, out, cbBuf, n);
                    });
                },
                level);
            break;
        case 1:
            twoCalls<PrinterInfo>([&](std::vector<PrinterInfo>* out, uint32_t cbBuf, uint32_t* n, uint32_t* r) {
                return enumPrinters(PRINTER_ENUM_LOCAL, u"", level, out, cbBuf, n, r);
            });
            break;
        case 2:
            withPrinter(
                [](PrinterHandle h, uint32_t c) {
                    std::vector<uint8_t> buf(c);
                    uint32_t type = 0, needed = 0;
                    const uint32_t rc = getPrinterDataEx(h, u"PrinterDriverData", u"v", &type,
                                                         buf.empty() ? nullptr : buf.data(), c, &needed);
                    // Success means the value fitted, so the size reported may not exceed the
                    // buffer given.
                    if (rc == ERROR_SUCCESS) FUZZ_CHECK(needed <= c);
                    if (rc == ERROR_MORE_DATA && gReplySucceeds) FUZZ_CHECK(needed > c || buf.empty());
                },
                cb);
            break;
        case 3:
            withPrinter(
                [](PrinterHandle h, uint32_t) {
                    std::vector<std::u16string> keys;
                    (void)enumPrinterKey(h, u"", &keys);
                },
                0);
            break;
        case 4:
            withPrinter(
                [](PrinterHandle h, uint32_t mode) {
                    DevMode out;
                    uint32_t error = 0;
                    // The lowest bit of arg decides whether an output record is passed, so both
                    // forms of the call are reached.
                    documentProperties(nullptr, h, u"Fuzz", (mode & 1) ? &out : nullptr, nullptr,
                                       DM_OUT_BUFFER, &error);
                },
                arg);
            break;
        case 5: {
            std::u16string sddl;
            (void)getPrinterSecurity(u"Fuzz", 4, &sddl);
            break;
        }
        case 6: {
            std::u16string name;
            uint32_t needed = 0;
            // The fetch is checked only after the size call has asked for a buffer; other results
            // end the case.
            if (gReplySucceeds && getDefaultPrinter(nullptr, 0, &needed) == ERROR_INSUFFICIENT_BUFFER)
                FUZZ_CHECK(getDefaultPrinter(&name, needed, &needed) == ERROR_SUCCESS);
            break;
        }
        case 7:
            twoCalls<PortInfo>([&](std::vector<PortInfo>* out, uint32_t cbBuf, uint32_t* n, uint32_t* r) {
                return enumPorts(u"", 1 + arg % 2, out, cbBuf, n, r);
            });
            break;
        case 8:
            withPrinter(
                [](PrinterHandle h, uint32_t c) {
                    // The output buffer in a block of its own, so a copy past it is seen.
                    std::unique_ptr<uint8_t[]> out(c ? new uint8_t[c] : nullptr);
                    uint32_t needed = 0, status = 0;
                    const uint8_t in[4] = {1, 0, 0, 0};
                    (void)xcvData(h, u"GetConfigInfo", in, sizeof(in), out.get(), c, &needed, &status);
                },
                cb);
            break;
        case 9:
            twoCalls<MonitorInfo>([&](std::vector<MonitorInfo>* out, uint32_t cbBuf, uint32_t* n, uint32_t* r) {
                return enumMonitors(u"", 1 + arg % 2, out, cbBuf, n, r);
            });
            break;
        case 10:
            twoCalls<DriverInfo>([&](std::vector<DriverInfo>* out, uint32_t cbBuf, uint32_t* n, uint32_t* r) {
                return enumPrinterDrivers(u"", u"", level, out, cbBuf, n, r);
            });
            break;
        case 11:
            withPrinter(
                [](PrinterHandle h, uint32_t lv) {
                    twoCallsOne<DriverInfo>([&](DriverInfo* out, uint32_t cbBuf, uint32_t* n) {
                        return getPrinterDriver(h, u"", lv, out, cbBuf, n);
                    });
                },
                level);
            break;
        case 12: {
            std::u16string dir;
            uint32_t needed = 0;
            if (gReplySucceeds &&
                getPrinterDriverDirectory(u"", u"", 1, nullptr, 0, &needed) == ERROR_INSUFFICIENT_BUFFER)
                FUZZ_CHECK(getPrinterDriverDirectory(u"", u"", 1, &dir, needed, &needed) == ERROR_SUCCESS);
            break;
        }
        case 13:
        case 21:
            // Both operations give NameInfo lists. The call has to match ops[choice], or its
            // request would get the plain success answer instead of the input's bytes.
            twoCalls<NameInfo>([&](std::vector<NameInfo>* out, uint32_t cbBuf, uint32_t* n, uint32_t* r) {
                return choice == 13 ? enumPrintProcessors(u"", u"", 1, out, cbBuf, n, r)
                                    : enumPrintProcessorDatatypes(u"", u"winprint", 1, out, cbBuf, n, r);
            });
            break;
        case 14:
            withPrinter(
                [](PrinterHandle h, uint32_t) {
                    DocInfo doc;
                    doc.pDocName = std::u16string(u"d");
                    uint32_t id = 0;
                    if (startDocPrinter(h, 1, doc, &id) == ERROR_SUCCESS) (void)endDocPrinter(h);
                },
                0);
            break;
        case 15:
            withPrinter(
                [](PrinterHandle h, uint32_t lv) {
                    twoCalls<JobInfo>([&](std::vector<JobInfo>* out, uint32_t cbBuf, uint32_t* n, uint32_t* r) {
                        return enumJobs(h, 0, 100, lv, out, cbBuf, n, r);
                    });
                },
                1 + arg % 3);
            break;
        case 16:
            withPrinter(
                [](PrinterHandle h, uint32_t lv) {
                    twoCallsOne<JobInfo>([&](JobInfo* out, uint32_t cbBuf, uint32_t* n) {
                        return getJob(h, 1, lv, out, cbBuf, n);
                    });
                },
                1 + arg % 3);
            break;
        case 17:
        case 19:
            withPrinter(
                [](PrinterHandle h, uint32_t wait) {
                    // Cases 17 and 19 share the opening and closing of the change handle; wait is
                    // 1 only for 19, the WaitChange entry.
                    ChangeHandle c = nullptr;
                    if (findFirstPrinterChangeNotification(h, PRINTER_CHANGE_ALL, 0, nullptr, &c) != ERROR_SUCCESS)
                        return;
                    if (wait) {
                        (void)waitForPrinterChange(c, 0);
                    } else {
                        uint32_t change = 0;
                        PrinterNotifyInfo info;
                        (void)findNextPrinterChangeNotification(c, &change, nullptr, &info);
                    }
                    findClosePrinterChangeNotification(c);
                },
                choice == 19);
            break;
        case 18: {
            uint32_t outcome = 0;
            (void)jobOutcome(1, &outcome);
            break;
        }
        // Reached by choice 20, OpenPrinter: here the opening answer itself is the input's, and a
        // handle is closed only if the client accepted it.
        default: {
            PrinterHandle h = nullptr;
            if (openPrinter(u"Fuzz", &h) == ERROR_SUCCESS) closePrinter(h);
            break;
        }
    }
    return 0;
}
