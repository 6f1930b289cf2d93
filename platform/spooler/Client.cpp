// The client side of the spooler API: one socket connection per handle,
// one request/reply exchange per call.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/PortMonitor.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/Wire.h"
#include "platform/text/Text.h"

namespace platform::spooler {

using wire::Op;
using wire::Reader;
using wire::Writer;

namespace {

// Identity that connections opened on this thread claim in their Hello. It is read once, in
// Connection::open, so a change made later does not reach handles that are already open.
thread_local std::optional<CallerIdentity> tCaller;
// Kept apart from tCaller: it is stored and handed back by the two functions below, and takes no
// part in the Hello exchange.
thread_local std::optional<CallerIdentity> tJobOwner;
// One value per thread, so an error set on one thread is not seen on, or overwritten from,
// another.
thread_local uint32_t tLastError = 0;

// Threshold for sending buffered print data, not a cap on it. With 1,000,000 bytes pending, a
// write of 100,000 is appended whole first, and then all 1,100,000 go out in one Write message,
// since that is past 1,048,576.
constexpr size_t kWriteBuffer = 1u << 20;

// Owns one stream socket on which requests and replies strictly alternate. Any failure that could
// leave the two sides out of step closes the socket, because the next reply read could otherwise
// belong to an earlier request. The mutex member makes the class non-copyable, so the descriptor
// has a single owner.
class Connection {
public:
    ~Connection() { close(); }

    // Connects and then introduces itself with Hello; the return value is either a local or
    // transport error or the server's own answer to Hello. It assigns fd_ without looking at the
    // old value, so call it on a connection that is not open.
    uint32_t open() {
        const std::string path = (paths::runDir() / "spooler.sock").string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path has to fit together with its terminating null. With the 108-byte sun_path of
        // Linux, 107 characters pass and 108 are refused.
        if (path.size() >= sizeof(addr.sun_path)) return RPC_S_SERVER_UNAVAILABLE;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // errno is read straight away, before another call can change it.
        if (fd_ < 0) return win::fromErrno(errno);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close();
            return RPC_S_SERVER_UNAVAILABLE;
        }
        Writer w;
        w.u32(uint32_t(Op::Hello));
        w.u32(wire::kProtocolVersion);
        // An identity set through CallerScope takes precedence over the one derived from the
        // thread's registry user.
        std::optional<CallerIdentity> claim = tCaller;
        if (!claim) {
            const uint32_t threadUser = registry::currentUserUid();
            // Only a thread acting for a user other than the process's effective one needs a
            // claim. Just the uid is known here, so the session and logon fields stay zero.
            if (threadUser != ::geteuid()) claim = CallerIdentity{threadUser, 0, 0, 0};
        }
        // The flag tells the reader whether the four identity numbers follow, so it must be
        // written in both cases.
        w.boolean(claim.has_value());
        if (claim) {
            w.u32(claim->uid);
            w.u32(claim->sessionId);
            w.u32(claim->logonIdLow);
            w.u32(claim->logonIdHigh);
        }
        std::vector<uint8_t> reply;
        const uint32_t rc = exchange(w, reply);
        if (rc != ERROR_SUCCESS) {
            close();
            return rc;
        }
        // Getting here only means that a reply came. The server can still refuse the Hello, and
        // its code is passed on as the result of open.
        return resultOf(reply);
    }

    // May be called repeatedly: the -1 keeps a second call, or the destructor, from closing a
    // descriptor number that the process may have reused by then.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends one request and reads its reply; a transport failure gives
    // RPC_S_SERVER_UNAVAILABLE. With `cancelFd`, the wait for the reply ends
    // with ERROR_OPERATION_ABORTED once that descriptor is readable (the
    // connection is closed then: the reply would put it out of step).
    uint32_t exchange(Writer& w, std::vector<uint8_t>& reply, int passFd = -1, int cancelFd = -1) {
        // This is also what every exchange after a failed one returns, since the failure closed
        // the socket. The first failure reports RPC_S_SERVER_UNAVAILABLE or
        // ERROR_OPERATION_ABORTED, later ones ERROR_INVALID_HANDLE.
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        // A failed send may have left part of a message in the stream, so the connection cannot be
        // used for another one.
        if (!wire::sendMessage(fd_, w.bytes(), passFd)) {
            close();
            return RPC_S_SERVER_UNAVAILABLE;
        }
        // Without a cancelFd the loop is skipped and recvMessage does the waiting. With one, the
        // loop repeats only when a signal interrupts poll.
        while (cancelFd >= 0) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
            // The wait has no time limit on this side; a limit such as the one of
            // waitForPrinterChange travels inside the request.
            const int ready = ::poll(p, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // Cancelling counts only while the socket has nothing to report. If a reply and the
            // cancel arrive together, the reply is read and the connection stays usable.
            if (ready > 0 && !p[0].revents && (p[1].revents & POLLIN)) {
                close();
                return ERROR_OPERATION_ABORTED;
            }
            break;
        }
        // A reply starts with a four-byte result code, so anything shorter is treated as a broken
        // transport. resultOf and the Reader code of the callers build on this check.
        if (!wire::recvMessage(fd_, reply) || reply.size() < 4) {
            close();
            return RPC_S_SERVER_UNAVAILABLE;
        }
        return ERROR_SUCCESS;
    }

    // Pass only a reply that exchange has accepted: its length check guarantees the four bytes
    // read here, and callers of this function do not catch wire::Error.
    static uint32_t resultOf(const std::vector<uint8_t>& reply) {
        Reader r(reply);
        return r.u32();
    }

    // Not taken by the methods of this class. Whoever shares a connection between threads holds it
    // across the whole exchange, as PrinterHandleImpl::call and writePrinter do; it is not
    // recursive.
    std::mutex mutex;

private:
    int fd_ = -1;
};

// A one-call exchange for requests without a handle.
template <typename Fill, typename Take>
uint32_t oneShot(Op op, Fill fill, Take take) {
    // A new connection and Hello per call, so the identity claimed is the one in force on the
    // calling thread at this moment. The destructor closes the socket on every way out.
    Connection c;
    uint32_t rc = c.open();
    if (rc != ERROR_SUCCESS) return rc;
    Writer w;
    w.u32(uint32_t(op));
    fill(w);
    std::vector<uint8_t> reply;
    rc = c.exchange(w, reply);
    if (rc != ERROR_SUCCESS) return rc;
    // A reply too short or malformed for what take reads ends as a transport error. take may have
    // stored some of its outputs by then, so callers that need all or nothing read into locals
    // first.
    try {
        Reader r(reply);
        rc = r.u32();
        // Only a successful reply is read past its result code, so on an error the outputs that
        // take would fill stay as they were.
        if (rc == ERROR_SUCCESS) take(r);
    } catch (const wire::Error&) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    return rc;
}

// For requests that carry nothing beyond the operation and, on a handle, its id.
constexpr auto kNoFill = [](Writer&) {};
constexpr auto kNoTake = [](Reader&) {};

// A request made of texts only, without an answer beyond its result.
uint32_t textsOnly(Op op, std::initializer_list<std::u16string_view> texts) {
    return oneShot(
        op,
        [&](Writer& w) {
            // The order of the list is the order on the wire, so the arguments at the call sites
            // must not be rearranged.
            for (auto t : texts) w.text(t);
        },
        kNoTake);
}

// Fills a record output under the size protocol.
template <typename T>
uint32_t deliver(const T& record, uint32_t level, T* out, uint32_t cbBuf, uint32_t* pcbNeeded) {
    // The needed size is reported before the buffer is judged, so a first call with cbBuf 0 can
    // ask for it. If 200 is needed, that call sets *pcbNeeded to 200 and returns
    // ERROR_INSUFFICIENT_BUFFER, and a second call with 200 succeeds. cbBuf is only compared: out
    // is a whole record, not raw bytes.
    const uint32_t needed = recordSize(record, level);
    if (pcbNeeded) *pcbNeeded = needed;
    if (cbBuf < needed || !out) return ERROR_INSUFFICIENT_BUFFER;
    *out = record;
    return ERROR_SUCCESS;
}

// The list form of deliver: one size for all records together, and either the complete list or
// nothing is handed over.
template <typename T>
uint32_t deliverList(const std::vector<T>& list, uint32_t level, std::vector<T>* out, uint32_t cbBuf,
                     uint32_t* pcbNeeded, uint32_t* pcReturned) {
    uint32_t needed = 0;
    // Records of 120 and 80 bytes need 200: a cbBuf of 199 gives ERROR_INSUFFICIENT_BUFFER with
    // *pcReturned at 0, and 200 gives both records with *pcReturned at 2.
    for (const auto& v : list) needed += recordSize(v, level);
    if (pcbNeeded) *pcbNeeded = needed;
    if (pcReturned) *pcReturned = 0;
    // An empty list needs 0 bytes, so it succeeds even with cbBuf 0 and no out.
    if (cbBuf < needed || (needed > 0 && !out)) return ERROR_INSUFFICIENT_BUFFER;
    if (out) *out = list;
    if (pcReturned) *pcReturned = uint32_t(list.size());
    return ERROR_SUCCESS;
}

// Sizes here are in bytes and include the terminating null: "abc" needs 2 * (3 + 1) = 8.
// getDefaultPrinter counts characters instead.
uint32_t deliverText(const std::u16string& text, std::u16string* out, uint32_t cbBuf, uint32_t* pcbNeeded) {
    const uint32_t needed = uint32_t(2 * (text.size() + 1));
    if (pcbNeeded) *pcbNeeded = needed;
    if (cbBuf < needed || !out) return ERROR_INSUFFICIENT_BUFFER;
    *out = text;
    return ERROR_SUCCESS;
}

}  // namespace

// What a PrinterHandle points to. Small writes are collected in pending and sent in large
// messages, which means that a write error can surface after writePrinter has already reported
// success; pendingError carries it to a later call. conn.mutex guards the buffer as well as the
// socket.
struct PrinterHandleImpl {
    Connection conn;
    // Given by the server when the printer is opened, and sent right after the operation in each
    // request on this handle.
    uint32_t id = 0;
    // Name and defaults are kept so that findFirstPrinterChangeNotification can open the same
    // printer again with the same access.
    std::u16string name;
    PrinterDefaults defaults;
    // Tells defaults that were passed to openPrinter from none at all, which the wire format keeps
    // apart too.
    bool hasDefaults = false;
    std::vector<uint8_t> pending;  // WritePrinter bytes not yet sent
    // The first error of a buffered write. writePrinter refuses further data while it is set,
    // endDocPrinter and closePrinter report it, and a successful startDocPrinter, endDocPrinter
    // and abortPrinter clear it.
    uint32_t pendingError = ERROR_SUCCESS;

    // The caller must hold conn.mutex. The buffer is emptied before the exchange, so bytes whose
    // sending fails are dropped and not sent a second time by the next request.
    uint32_t flush() {
        if (pending.empty()) return ERROR_SUCCESS;
        Writer w;
        w.u32(uint32_t(Op::Write));
        w.u32(id);
        w.blob(pending);
        pending.clear();
        std::vector<uint8_t> reply;
        uint32_t rc = conn.exchange(w, reply);
        if (rc == ERROR_SUCCESS) rc = Connection::resultOf(reply);
        return rc;
    }

    // One request on this handle's connection.
    template <typename Fill, typename Take>
    uint32_t call(Op op, Fill fill, Take take, int passFd = -1, int cancelFd = -1) {
        // Held from the flush to the reply, so requests from several threads cannot interleave on
        // the socket. A long request therefore blocks the other calls on the same handle.
        std::lock_guard lock(conn.mutex);
        // Buffered data goes out ahead of any other request, so that the server sees, for example,
        // EndPage after the bytes written before it. A failed flush does not stop the request; the
        // error is remembered, and an older one is not replaced.
        if (op != Op::Write) {
            const uint32_t rc = flush();
            if (rc != ERROR_SUCCESS && pendingError == ERROR_SUCCESS) pendingError = rc;
        }
        Writer w;
        w.u32(uint32_t(op));
        w.u32(id);
        fill(w);
        std::vector<uint8_t> reply;
        uint32_t rc = conn.exchange(w, reply, passFd, cancelFd);
        if (rc != ERROR_SUCCESS) return rc;
        try {
            Reader r(reply);
            rc = r.u32();
            // take runs while the mutex is held, so it must not make another call on this handle.
            if (rc == ERROR_SUCCESS) take(r);
        } catch (const wire::Error&) {
            return RPC_S_SERVER_UNAVAILABLE;
        }
        return rc;
    }
};

// A wait holds the mutex of its connection until the reply comes. With a connection of its own it
// does not block printing on the handle it was made from.
struct ChangeHandleImpl {
    PrinterHandleImpl printer;  // its own connection with the printer opened again
    // The server's number for this notification, sent with each wait, fetch and close.
    uint32_t notifyId = 0;
};

// --- identity ------------------------------------------------------------------

CallerScope::CallerScope(const CallerIdentity& who) : previous_(tCaller) { tCaller = who; }
// Puts back what was there before, so scopes nest: after an inner scope for B ends, the outer one
// for A applies again. The value belongs to the thread, so a scope must end on the thread it began
// on, inner ones first.
CallerScope::~CallerScope() { tCaller = previous_; }

std::optional<CallerIdentity> currentCaller() { return tCaller; }
std::optional<CallerIdentity> currentJobOwner() { return tJobOwner; }
// Passing nullopt clears the owner. Unlike with CallerScope nothing restores the earlier value, so
// the caller has to do that.
void setCurrentJobOwner(std::optional<CallerIdentity> owner) { tJobOwner = owner; }

// --- printers ----------------------------------------------------------------------

namespace {

// Fills a handle that its caller has already allocated, which lets openPrinter and the change
// notifications share it. It talks to conn directly and not through call, because there is no id
// yet and no other thread knows the handle.
uint32_t openOn(PrinterHandleImpl& h, std::u16string_view name, const PrinterDefaults* defaults) {
    uint32_t rc = h.conn.open();
    if (rc != ERROR_SUCCESS) return rc;
    Writer w;
    w.u32(uint32_t(Op::OpenPrinter));
    w.text(name);
    w.boolean(defaults != nullptr);
    if (defaults) wire::put(w, *defaults);
    std::vector<uint8_t> reply;
    rc = h.conn.exchange(w, reply);
    if (rc != ERROR_SUCCESS) return rc;
    try {
        Reader r(reply);
        rc = r.u32();
        // The id follows the result code only in a successful reply.
        if (rc == ERROR_SUCCESS) h.id = r.u32();
    } catch (const wire::Error&) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    if (rc == ERROR_SUCCESS) {
        // Recorded only once the server has accepted the printer, for a later reopening.
        h.name = std::u16string(name);
        h.hasDefaults = defaults != nullptr;
        if (defaults) h.defaults = *defaults;
    }
    return rc;
}

}  // namespace

uint32_t openPrinter(std::u16string_view name, PrinterHandle* out, const PrinterDefaults* defaults) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    // Owned here until the end: if opening fails, the destructor also closes the socket.
    auto h = std::make_unique<PrinterHandleImpl>();
    const uint32_t rc = openOn(*h, name, defaults);
    if (rc != ERROR_SUCCESS) return rc;
    *out = h.release();
    return ERROR_SUCCESS;
}

// Frees the handle whatever it returns, so the handle must not be used again even after an error.
uint32_t closePrinter(PrinterHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    // call flushes the remaining buffered bytes first and records a failure in pendingError, which
    // is why that field is looked at only afterwards. An error of the close itself takes
    // precedence.
    uint32_t rc = h->call(Op::ClosePrinter, kNoFill, kNoTake);
    if (rc == ERROR_SUCCESS && h->pendingError != ERROR_SUCCESS) rc = h->pendingError;
    delete h;
    // A server that has gone away is not an error to the caller, as the local handle is released
    // in any case.
    return rc == RPC_S_SERVER_UNAVAILABLE ? ERROR_SUCCESS : rc;
}

uint32_t getPrinter(PrinterHandle h, uint32_t level, PrinterInfo* out, uint32_t cbBuf, uint32_t* pcbNeeded) {
    if (!h) return ERROR_INVALID_HANDLE;
    PrinterInfo info;
    // The level serves twice: the server gets it with the request, and deliver uses it to work out
    // the size of the record.
    const uint32_t rc = h->call(
        Op::GetPrinter, [&](Writer& w) { w.u32(level); }, [&](Reader& r) { wire::get(r, info); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliver(info, level, out, cbBuf, pcbNeeded);
}

uint32_t setPrinter(PrinterHandle h, uint32_t level, const PrinterInfo* info, uint32_t command) {
    if (!h) return ERROR_INVALID_HANDLE;
    // Level 0 may come without a record, and the request then carries only the command; other
    // levels need one.
    if (level != 0 && !info) return ERROR_INVALID_PARAMETER;
    return h->call(
        Op::SetPrinter,
        [&](Writer& w) {
            w.u32(level);
            w.u32(command);
            w.boolean(info != nullptr);
            if (info) wire::put(w, *info);
        },
        kNoTake);
}

// Two steps on two connections: the printer is added by a single exchange, then opened by name if
// the caller wants a handle. An error with *out null can therefore also mean that the printer was
// added but could not be opened.
uint32_t addPrinter(std::u16string_view serverName, uint32_t level, const PrinterInfo& info, PrinterHandle* out) {
    if (out) *out = nullptr;
    uint32_t rc = oneShot(
        Op::AddPrinter,
        [&](Writer& w) {
            w.text(serverName);
            w.u32(level);
            wire::put(w, info);
        },
        kNoTake);
    if (rc != ERROR_SUCCESS || !out) return rc;
    PrinterDefaults all;
    // The new handle asks for full access, so the caller can go on to configure the printer it has
    // just added.
    all.DesiredAccess = PRINTER_ALL_ACCESS;
    return openPrinter(info.pPrinterName.view(), out, &all);
}

// The handle itself stays allocated and still has to go through closePrinter.
uint32_t deletePrinter(PrinterHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    return h->call(Op::DeletePrinter, kNoFill, kNoTake);
}

uint32_t enumPrinters(uint32_t flags, std::u16string_view name, uint32_t level, std::vector<PrinterInfo>* out,
                      uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned) {
    std::vector<PrinterInfo> list;
    const uint32_t rc = oneShot(
        Op::EnumPrinters,
        [&](Writer& w) {
            w.u32(flags);
            w.text(name);
            w.u32(level);
        },
        [&](Reader& r) { list = wire::getList<PrinterInfo>(r); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverList(list, level, out, cbBuf, pcbNeeded, pcReturned);
}

uint32_t setPrinterDataEx(PrinterHandle h, std::u16string_view keyName, std::u16string_view valueName,
                          uint32_t type, const uint8_t* data, uint32_t cbData) {
    if (!h) return ERROR_INVALID_HANDLE;
    // A null pointer is accepted for an empty value, that is with cbData 0.
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    return h->call(
        Op::SetPrinterDataEx,
        [&](Writer& w) {
            w.text(keyName);
            w.text(valueName);
            w.u32(type);
            w.blob(data, cbData);
        },
        kNoTake);
}

uint32_t getPrinterDataEx(PrinterHandle h, std::u16string_view keyName, std::u16string_view valueName,
                          uint32_t* type, uint8_t* data, uint32_t cbData, uint32_t* pcbNeeded) {
    if (!h) return ERROR_INVALID_HANDLE;
    uint32_t t = 0;
    std::vector<uint8_t> value;
    const uint32_t rc = h->call(
        Op::GetPrinterDataEx,
        [&](Writer& w) {
            w.text(keyName);
            w.text(valueName);
        },
        [&](Reader& r) {
            t = r.u32();
            value = r.blob();
        });
    if (rc != ERROR_SUCCESS) return rc;
    // Type and size are set even when the buffer turns out too small. For a 10-byte value and
    // cbData 4, *pcbNeeded becomes 10, nothing is copied and the result is ERROR_MORE_DATA, not
    // the ERROR_INSUFFICIENT_BUFFER of the record functions.
    if (type) *type = t;
    if (pcbNeeded) *pcbNeeded = uint32_t(value.size());
    if (cbData < value.size() || (!data && !value.empty())) return ERROR_MORE_DATA;
    // An empty value succeeds with a null data pointer, which must not reach memcpy.
    if (!value.empty()) std::memcpy(data, value.data(), value.size());
    return ERROR_SUCCESS;
}

uint32_t deletePrinterDataEx(PrinterHandle h, std::u16string_view keyName, std::u16string_view valueName) {
    if (!h) return ERROR_INVALID_HANDLE;
    return h->call(
        Op::DeletePrinterDataEx,
        [&](Writer& w) {
            w.text(keyName);
            w.text(valueName);
        },
        kNoTake);
}

uint32_t deletePrinterKey(PrinterHandle h, std::u16string_view keyName) {
    if (!h) return ERROR_INVALID_HANDLE;
    return h->call(
        Op::DeletePrinterKey, [&](Writer& w) { w.text(keyName); }, kNoTake);
}

uint32_t enumPrinterKey(PrinterHandle h, std::u16string_view keyName, std::vector<std::u16string>* out) {
    // Here a null handle counts as a bad parameter, unlike in most functions around it. *out is
    // replaced only by a successful reply.
    if (!h || !out) return ERROR_INVALID_PARAMETER;
    return h->call(
        Op::EnumPrinterKey, [&](Writer& w) { w.text(keyName); }, [&](Reader& r) { *out = r.textList(); });
}

uint32_t setPrinterData(PrinterHandle h, std::u16string_view valueName, uint32_t type, const uint8_t* data,
                        uint32_t cbData) {
    // The form without a key name works on one fixed key; getPrinterData must use the same one to
    // find the value again.
    return setPrinterDataEx(h, u"PrinterDriverData", valueName, type, data, cbData);
}

uint32_t getPrinterData(PrinterHandle h, std::u16string_view valueName, uint32_t* type, uint8_t* data,
                        uint32_t cbData, uint32_t* pcbNeeded) {
    return getPrinterDataEx(h, u"PrinterDriverData", valueName, type, data, cbData, pcbNeeded);
}

int32_t documentProperties(void*, PrinterHandle h, std::u16string_view deviceName, DevMode* out, const DevMode* in,
                           uint32_t mode, uint32_t* error) {
    // Set only when the caller gave no handle and the printer is opened by device name for this
    // one call; it marks what has to be closed again below.
    PrinterHandle own = nullptr;
    if (!h) {
        const uint32_t rc = openPrinter(deviceName, &own);
        if (rc != ERROR_SUCCESS) {
            if (error) *error = rc;
            return -1;
        }
        h = own;
    }
    int32_t result = -1;
    std::optional<DevMode> dm;
    const uint32_t rc = h->call(
        Op::DocumentProperties,
        [&](Writer& w) {
            w.u32(mode);
            // The input is sent only if the mode asks for it and a pointer is there; otherwise the
            // server is told that there is none.
            w.devMode(((mode & DM_IN_BUFFER) && in) ? std::optional<DevMode>(*in) : std::nullopt);
        },
        [&](Reader& r) {
            result = r.i32();
            dm = r.devMode();
        });
    // Closed before the result is judged, so the temporary handle is released on the failing paths
    // too. Its own result is ignored.
    if (own) closePrinter(own);
    if (error) *error = rc;
    if (rc != ERROR_SUCCESS) return -1;
    // out is written only if the mode asks for it and the server sent a DevMode. Without
    // DM_OUT_BUFFER the pointer may be null, and the server's number is returned as it came.
    if ((mode & DM_OUT_BUFFER) && dm) {
        if (!out) {
            if (error) *error = ERROR_INVALID_PARAMETER;
            return -1;
        }
        *out = *dm;
    }
    return result;
}

uint32_t getPrinterSecurity(std::u16string_view printerName, uint32_t securityInformation, std::u16string* sddl) {
    if (!sddl) return ERROR_INVALID_PARAMETER;
    return oneShot(
        Op::GetPrinterSecurity,
        [&](Writer& w) {
            w.text(printerName);
            w.u32(securityInformation);
        },
        [&](Reader& r) { *sddl = r.str(); });
}

uint32_t setPrinterSecurity(std::u16string_view printerName, uint32_t securityInformation,
                            std::u16string_view sddl) {
    return oneShot(
        Op::SetPrinterSecurity,
        [&](Writer& w) {
            w.text(printerName);
            w.u32(securityInformation);
            w.text(sddl);
        },
        kNoTake);
}

// --- default printer and connections -------------------------------------------------

uint32_t getDefaultPrinter(std::u16string* out, uint32_t cchBuffer, uint32_t* pcchNeeded) {
    std::u16string name;
    const uint32_t rc = oneShot(Op::GetDefaultPrinter, kNoFill, [&](Reader& r) { name = r.str(); });
    if (rc != ERROR_SUCCESS) return rc;
    // Counted in characters, with the terminating null: "Lab" needs 4, where deliverText would ask
    // for 8 bytes.
    const uint32_t needed = uint32_t(name.size() + 1);
    if (pcchNeeded) *pcchNeeded = needed;
    if (cchBuffer < needed || !out) return ERROR_INSUFFICIENT_BUFFER;
    *out = name;
    return ERROR_SUCCESS;
}

uint32_t setDefaultPrinter(std::u16string_view name) { return textsOnly(Op::SetDefaultPrinter, {name}); }

uint32_t addPrinterConnection(std::u16string_view name) { return textsOnly(Op::AddConnection, {name}); }

uint32_t deletePrinterConnection(std::u16string_view name) { return textsOnly(Op::DeleteConnection, {name}); }

// --- ports and monitors ----------------------------------------------------------------

uint32_t enumPorts(std::u16string_view serverName, uint32_t level, std::vector<PortInfo>* out, uint32_t cbBuf,
                   uint32_t* pcbNeeded, uint32_t* pcReturned) {
    // Checked before connecting, so a wrong level gives ERROR_INVALID_LEVEL even when no server is
    // running.
    if (level != 1 && level != 2) return ERROR_INVALID_LEVEL;
    std::vector<PortInfo> list;
    const uint32_t rc = oneShot(
        Op::EnumPorts,
        [&](Writer& w) {
            w.text(serverName);
            w.u32(level);
        },
        [&](Reader& r) { list = wire::getList<PortInfo>(r); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverList(list, level, out, cbBuf, pcbNeeded, pcReturned);
}

uint32_t addPortEx(std::u16string_view serverName, uint32_t level, const PortInfo& info,
                   std::u16string_view monitorName) {
    return oneShot(
        Op::AddPortEx,
        [&](Writer& w) {
            w.text(serverName);
            w.u32(level);
            wire::put(w, info);
            // The monitor name comes after the record; the fields have to be written in the order
            // in which the server reads them.
            w.text(monitorName);
        },
        kNoTake);
}

uint32_t deletePort(std::u16string_view serverName, void*, std::u16string_view portName) {
    return textsOnly(Op::DeletePort, {serverName, portName});
}

// There are two results: the return value says whether the request was carried through, and
// *status is a separate code from the reply. A caller has to look at both, as ERROR_SUCCESS is
// returned whatever *status holds.
uint32_t xcvData(PrinterHandle h, std::u16string_view dataName, const uint8_t* input, uint32_t cbInput,
                 uint8_t* output, uint32_t cbOutput, uint32_t* pcbOutputNeeded, uint32_t* status) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (!input && cbInput) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> result;
    uint32_t needed = 0, st = 0;
    const uint32_t rc = h->call(
        Op::XcvData,
        [&](Writer& w) {
            w.text(dataName);
            w.blob(input, cbInput);
            // Without an output buffer a size of 0 is sent, whatever cbOutput says.
            w.u32(output ? cbOutput : 0);
        },
        [&](Reader& r) {
            st = r.u32();
            needed = r.u32();
            result = r.blob();
        });
    if (rc != ERROR_SUCCESS) return rc;
    if (status) *status = st;
    if (pcbOutputNeeded) *pcbOutputNeeded = needed;
    // The copy is cut to the caller's buffer: with cbOutput 16 and a reply of 40 bytes, 16 are
    // copied. *pcbOutputNeeded carries the server's figure unchanged.
    if (output && !result.empty()) std::memcpy(output, result.data(), std::min<size_t>(result.size(), cbOutput));
    return ERROR_SUCCESS;
}

uint32_t addMonitor(std::u16string_view serverName, uint32_t level, const MonitorInfo& info) {
    return oneShot(
        Op::AddMonitor,
        [&](Writer& w) {
            w.text(serverName);
            w.u32(level);
            wire::put(w, info);
        },
        kNoTake);
}

uint32_t deleteMonitor(std::u16string_view serverName, std::u16string_view environment,
                       std::u16string_view monitorName) {
    return textsOnly(Op::DeleteMonitor, {serverName, environment, monitorName});
}

uint32_t enumMonitors(std::u16string_view serverName, uint32_t level, std::vector<MonitorInfo>* out,
                      uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned) {
    if (level != 1 && level != 2) return ERROR_INVALID_LEVEL;
    std::vector<MonitorInfo> list;
    // The level is not sent. It only decides the size that deliverList computes for the records
    // received.
    const uint32_t rc = oneShot(
        Op::EnumMonitors, [&](Writer& w) { w.text(serverName); },
        [&](Reader& r) { list = wire::getList<MonitorInfo>(r); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverList(list, level, out, cbBuf, pcbNeeded, pcReturned);
}

// --- drivers and print processors ------------------------------------------------------

uint32_t addPrinterDriver(std::u16string_view serverName, uint32_t level, const DriverInfo& info) {
    return addPrinterDriverEx(serverName, level, info, APD_COPY_NEW_FILES);
}

uint32_t addPrinterDriverEx(std::u16string_view serverName, uint32_t level, const DriverInfo& info,
                            uint32_t fileCopyFlags) {
    return oneShot(
        Op::AddDriver,
        [&](Writer& w) {
            w.text(serverName);
            w.u32(level);
            wire::put(w, info);
            w.u32(fileCopyFlags);
        },
        kNoTake);
}

uint32_t enumPrinterDrivers(std::u16string_view serverName, std::u16string_view environment, uint32_t level,
                            std::vector<DriverInfo>* out, uint32_t cbBuf, uint32_t* pcbNeeded,
                            uint32_t* pcReturned) {
    // A fixed size of 0 marks a level that does not exist for driver records. The level stays on
    // this side, as with the monitors.
    if (driverRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    std::vector<DriverInfo> list;
    const uint32_t rc = oneShot(
        Op::EnumDrivers,
        [&](Writer& w) {
            w.text(serverName);
            w.text(environment);
        },
        [&](Reader& r) { list = wire::getList<DriverInfo>(r); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverList(list, level, out, cbBuf, pcbNeeded, pcReturned);
}

uint32_t getPrinterDriver(PrinterHandle h, std::u16string_view environment, uint32_t level, DriverInfo* out,
                          uint32_t cbBuf, uint32_t* pcbNeeded) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (driverRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    DriverInfo info;
    const uint32_t rc = h->call(
        Op::GetDriver, [&](Writer& w) { w.text(environment); }, [&](Reader& r) { wire::get(r, info); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliver(info, level, out, cbBuf, pcbNeeded);
}

uint32_t deletePrinterDriver(std::u16string_view serverName, std::u16string_view environment,
                             std::u16string_view driverName) {
    // The plain form is the extended one with both the delete flags and the version flag at 0.
    return deletePrinterDriverEx(serverName, environment, driverName, 0, 0);
}

uint32_t deletePrinterDriverEx(std::u16string_view serverName, std::u16string_view environment,
                               std::u16string_view driverName, uint32_t deleteFlags, uint32_t versionFlag) {
    return oneShot(
        Op::DeleteDriver,
        [&](Writer& w) {
            w.text(serverName);
            w.text(environment);
            w.text(driverName);
            w.u32(deleteFlags);
            w.u32(versionFlag);
        },
        kNoTake);
}

namespace {
// Shared by the two directory queries, which differ only in the operation. Level 1 is the only
// one, so it is checked here and not sent.
uint32_t directory(Op op, std::u16string_view serverName, std::u16string_view environment, uint32_t level,
                   std::u16string* out, uint32_t cbBuf, uint32_t* pcbNeeded) {
    if (level != 1) return ERROR_INVALID_LEVEL;
    std::u16string dir;
    const uint32_t rc = oneShot(
        op,
        [&](Writer& w) {
            w.text(serverName);
            w.text(environment);
        },
        [&](Reader& r) { dir = r.str(); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverText(dir, out, cbBuf, pcbNeeded);
}

}  // namespace

uint32_t getPrinterDriverDirectory(std::u16string_view serverName, std::u16string_view environment,
                                   uint32_t level, std::u16string* out, uint32_t cbBuf, uint32_t* pcbNeeded) {
    return directory(Op::GetDriverDirectory, serverName, environment, level, out, cbBuf, pcbNeeded);
}

uint32_t getPrintProcessorDirectory(std::u16string_view serverName, std::u16string_view environment,
                                    uint32_t level, std::u16string* out, uint32_t cbBuf, uint32_t* pcbNeeded) {
    return directory(Op::GetPrintProcessorDirectory, serverName, environment, level, out, cbBuf, pcbNeeded);
}

uint32_t addPrintProcessor(std::u16string_view serverName, std::u16string_view environment,
                           std::u16string_view pathName, std::u16string_view printProcessorName) {
    return textsOnly(Op::AddPrintProcessor, {serverName, environment, pathName, printProcessorName});
}

uint32_t deletePrintProcessor(std::u16string_view serverName, std::u16string_view environment,
                              std::u16string_view printProcessorName) {
    return textsOnly(Op::DeletePrintProcessor, {serverName, environment, printProcessorName});
}

namespace {
// The second text means what the operation makes of it: an environment for EnumPrintProcessors, a
// print processor name for EnumDatatypes.
uint32_t names(Op op, std::u16string_view serverName, std::u16string_view environment, uint32_t level,
               std::vector<NameInfo>* out, uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned) {
    if (level != 1) return ERROR_INVALID_LEVEL;
    std::vector<NameInfo> list;
    const uint32_t rc = oneShot(
        op,
        [&](Writer& w) {
            w.text(serverName);
            w.text(environment);
        },
        [&](Reader& r) { list = wire::getList<NameInfo>(r); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverList(list, level, out, cbBuf, pcbNeeded, pcReturned);
}

}  // namespace

uint32_t enumPrintProcessors(std::u16string_view serverName, std::u16string_view environment, uint32_t level,
                             std::vector<NameInfo>* out, uint32_t cbBuf, uint32_t* pcbNeeded,
                             uint32_t* pcReturned) {
    return names(Op::EnumPrintProcessors, serverName, environment, level, out, cbBuf, pcbNeeded, pcReturned);
}

uint32_t enumPrintProcessorDatatypes(std::u16string_view serverName, std::u16string_view printProcessorName,
                                     uint32_t level, std::vector<NameInfo>* out, uint32_t cbBuf,
                                     uint32_t* pcbNeeded, uint32_t* pcReturned) {
    return names(Op::EnumDatatypes, serverName, printProcessorName, level, out, cbBuf, pcbNeeded, pcReturned);
}

// --- printing and jobs ------------------------------------------------------------------

uint32_t startDocPrinter(PrinterHandle h, uint32_t level, const DocInfo& doc, uint32_t* jobId) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (level != 1) return ERROR_INVALID_LEVEL;
    uint32_t id = 0;
    const uint32_t rc = h->call(
        Op::StartDoc, [&](Writer& w) { wire::put(w, doc); }, [&](Reader& r) { id = r.u32(); });
    if (rc == ERROR_SUCCESS) {
        // A new document starts without the write errors of earlier data, including one from the
        // flush that call has just made. If StartDoc fails, the old error stays.
        h->pendingError = ERROR_SUCCESS;
        if (jobId) *jobId = id;
    }
    return rc;
}

uint32_t startPagePrinter(PrinterHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    // Sends the buffered bytes before the page starts. If that fails, the error does not show in
    // this result but in the next writePrinter or in endDocPrinter.
    return h->call(Op::StartPage, kNoFill, kNoTake);
}

uint32_t endPagePrinter(PrinterHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    return h->call(Op::EndPage, kNoFill, kNoTake);
}

// Success means that the bytes were taken into the buffer, not that the server has them. They are
// sent once the threshold is reached or with the next other request on the handle.
uint32_t writePrinter(PrinterHandle h, const void* data, uint32_t cbBuf, uint32_t* pcWritten) {
    if (pcWritten) *pcWritten = 0;
    if (!h) return ERROR_INVALID_HANDLE;
    if (!data && cbBuf) return ERROR_INVALID_PARAMETER;
    // Needed because this function touches the buffer without going through call, and because
    // flush expects the mutex to be held.
    std::lock_guard lock(h->conn.mutex);
    // After one failed write the data of the document has a gap, so further bytes are refused
    // until the error is cleared.
    if (h->pendingError != ERROR_SUCCESS) return h->pendingError;
    const auto* p = static_cast<const uint8_t*>(data);
    h->pending.insert(h->pending.end(), p, p + cbBuf);
    if (h->pending.size() >= kWriteBuffer) {
        const uint32_t rc = h->flush();
        if (rc != ERROR_SUCCESS) {
            // Remembered as well as returned, so that endDocPrinter reports it even if the caller
            // ignores this result. *pcWritten stays 0 here although earlier calls reported their
            // bytes as written.
            h->pendingError = rc;
            return rc;
        }
    }
    if (pcWritten) *pcWritten = cbBuf;
    return ERROR_SUCCESS;
}

// Hands the open descriptor to the server instead of reading the file here. Bytes buffered by
// earlier writePrinter calls are flushed first, so they come before the contents of the file.
uint32_t writePrinterFromFile(PrinterHandle h, int fd, uint64_t* written) {
    if (written) *written = 0;
    if (!h) return ERROR_INVALID_HANDLE;
    if (fd < 0) return ERROR_INVALID_HANDLE;
    uint64_t n = 0;
    const uint32_t rc = h->call(
        Op::WriteFromFd, kNoFill, [&](Reader& r) { n = r.u64(); }, fd);
    // Stays 0 when the request fails, since the count is read only from a successful reply.
    if (written) *written = n;
    return rc;
}

uint32_t endDocPrinter(PrinterHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    const uint32_t rc = h->call(Op::EndDoc, kNoFill, kNoTake);
    // Read after the call, because the final flush inside it can still set the error. A lost write
    // outranks the result of EndDoc: the document may have ended well on the server and still lack
    // data.
    const uint32_t pending = h->pendingError;
    h->pendingError = ERROR_SUCCESS;
    return pending != ERROR_SUCCESS ? pending : rc;
}

uint32_t abortPrinter(PrinterHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    {
        // Dropped first, as call would otherwise send the bytes of the document being aborted. The
        // block ends before call, which locks the same mutex and would deadlock if it were still
        // held.
        std::lock_guard lock(h->conn.mutex);
        h->pending.clear();
    }
    h->pendingError = ERROR_SUCCESS;
    return h->call(Op::AbortDoc, kNoFill, kNoTake);
}

uint32_t enumJobs(PrinterHandle h, uint32_t firstJob, uint32_t noJobs, uint32_t level, std::vector<JobInfo>* out,
                  uint32_t cbBuf, uint32_t* pcbNeeded, uint32_t* pcReturned) {
    if (!h) return ERROR_INVALID_HANDLE;
    // A fixed size of 0 marks an unknown job level, which is refused without asking the server.
    if (jobRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    std::vector<JobInfo> list;
    const uint32_t rc = h->call(
        Op::EnumJobs,
        [&](Writer& w) {
            w.u32(firstJob);
            w.u32(noJobs);
            w.u32(level);
        },
        [&](Reader& r) { list = wire::getList<JobInfo>(r); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliverList(list, level, out, cbBuf, pcbNeeded, pcReturned);
}

uint32_t getJob(PrinterHandle h, uint32_t jobId, uint32_t level, JobInfo* out, uint32_t cbBuf,
                uint32_t* pcbNeeded) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (jobRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    JobInfo info;
    const uint32_t rc = h->call(
        Op::GetJob,
        [&](Writer& w) {
            w.u32(jobId);
            w.u32(level);
        },
        [&](Reader& r) { wire::get(r, info); });
    if (rc != ERROR_SUCCESS) return rc;
    return deliver(info, level, out, cbBuf, pcbNeeded);
}

uint32_t setJob(PrinterHandle h, uint32_t jobId, uint32_t level, const JobInfo* info, uint32_t command) {
    if (!h) return ERROR_INVALID_HANDLE;
    if (level != 0 && !info) return ERROR_INVALID_PARAMETER;
    return h->call(
        Op::SetJob,
        [&](Writer& w) {
            w.u32(jobId);
            w.u32(level);
            w.u32(command);
            // At level 0 only the command counts: a record passed along is not sent. setPrinter
            // differs, as it sends a record whenever it gets one.
            w.boolean(info != nullptr && level != 0);
            if (info && level != 0) wire::put(w, *info);
        },
        kNoTake);
}

// --- change notifications ---------------------------------------------------------------

uint32_t findFirstPrinterChangeNotification(PrinterHandle h, uint32_t filter, uint32_t options,
                                            const PrinterNotifyOptions* notifyOptions, ChangeHandle* out) {
    if (!h || !out) return ERROR_INVALID_HANDLE;
    *out = nullptr;
    auto c = std::make_unique<ChangeHandleImpl>();
    // The printer is opened a second time under the stored name and defaults. The identity claimed
    // is that of the thread calling now, which need not be the one that opened h.
    uint32_t rc = openOn(c->printer, h->name, h->hasDefaults ? &h->defaults : nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = c->printer.call(
        Op::FindFirstChange,
        [&](Writer& w) {
            w.u32(filter);
            w.u32(options);
            w.boolean(notifyOptions != nullptr);
            if (notifyOptions) wire::put(w, *notifyOptions);
        },
        [&](Reader& r) { c->notifyId = r.u32(); });
    // The half-built handle is destroyed on return, which closes its connection.
    if (rc != ERROR_SUCCESS) return rc;
    *out = c.release();
    return ERROR_SUCCESS;
}

// The wait result and the error codes share the return value, so a caller must tell WAIT_TIMEOUT
// and the like from failures. A cancel through cancelFd closes the connection; after it the handle
// is good only for closing, and later waits give ERROR_INVALID_HANDLE.
uint32_t waitForPrinterChange(ChangeHandle h, int32_t timeoutMs, int cancelFd) {
    if (!h) return ERROR_INVALID_HANDLE;
    uint32_t waitResult = WAIT_TIMEOUT;
    const uint32_t rc = h->printer.call(
        Op::WaitChange,
        [&](Writer& w) {
            w.u32(h->notifyId);
            w.i32(timeoutMs);
        },
        [&](Reader& r) { waitResult = r.u32(); }, -1, cancelFd);
    return rc != ERROR_SUCCESS ? rc : waitResult;
}

uint32_t findNextPrinterChangeNotification(ChangeHandle h, uint32_t* pdwChange, const PrinterNotifyOptions* options,
                                           PrinterNotifyInfo* info) {
    if (!h) return ERROR_INVALID_HANDLE;
    uint32_t change = 0, flags = 0;
    std::vector<PrinterNotifyInfoData> data;
    const uint32_t rc = h->printer.call(
        Op::FindNextChange,
        [&](Writer& w) {
            w.u32(h->notifyId);
            // Only the flags of the options are sent here; the full options went out when the
            // notification was created.
            w.u32(options ? options->Flags : 0);
        },
        [&](Reader& r) {
            change = r.u32();
            flags = r.u32();
            // Read into locals, so a reply that breaks off halfway leaves the caller's outputs
            // untouched.
            data = wire::getList<PrinterNotifyInfoData>(r);
        });
    if (rc != ERROR_SUCCESS) return rc;
    if (pdwChange) *pdwChange = change;
    if (info) {
        // The version is filled in on this side and does not come from the reply.
        info->Version = 2;
        info->Flags = flags;
        info->aData = std::move(data);
    }
    return ERROR_SUCCESS;
}

uint32_t findClosePrinterChangeNotification(ChangeHandle h) {
    if (!h) return ERROR_INVALID_HANDLE;
    // Both results are ignored, because the handle is freed regardless and the caller could do
    // nothing more with it.
    h->printer.call(
        Op::FindCloseChange, [&](Writer& w) { w.u32(h->notifyId); }, kNoTake);
    // Sent by hand and not through closePrinter, which would delete the printer: here it is a
    // member of h and goes with it.
    h->printer.call(Op::ClosePrinter, kNoFill, kNoTake);
    delete h;
    return ERROR_SUCCESS;
}

// --- the spooler itself ------------------------------------------------------------------

bool spoolerRunning() {
    Connection c;
    // Connects and completes a Hello, so a socket file that nobody listens on counts as not
    // running, and so does a server that refuses the Hello.
    return c.open() == ERROR_SUCCESS;
}

uint32_t jobOutcome(uint32_t jobId, uint32_t* outcome) {
    return oneShot(
        Op::JobOutcome, [&](Writer& w) { w.u32(jobId); },
        [&](Reader& r) {
            const uint32_t v = r.u32();
            // The number is read even if the caller does not want it, so a reply without it is
            // still noticed as malformed.
            if (outcome) *outcome = v;
        });
}

uint32_t jobState(std::u16string_view printer, uint32_t jobId, const SystemTime& submitted,
                  std::chrono::milliseconds settle, JobState* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = JobState{};
    return oneShot(
        Op::JobState,
        [&](Writer& w) {
            w.text(printer);
            w.u32(jobId);
            wire::put(w, submitted);
            // Brought into the range of the wire field: -5 ms becomes 0, 1500 ms stays 1500, and
            // anything above 0xFFFFFFFF is held at that value instead of wrapping round.
            w.u32(uint32_t(std::clamp<int64_t>(settle.count(), 0, 0xFFFFFFFF)));
        },
        [&](Reader& r) {
            // The first flag decides which fields follow: submission time and status for a job
            // that is held, the ended flag and outcome for one that is not. The other fields keep
            // the defaults from the reset above.
            out->held = r.boolean();
            if (out->held) {
                wire::get(r, out->submitted);
                out->status = r.u32();
            } else {
                out->ended = r.boolean();
                out->outcome = r.u32();
            }
        });
}

uint32_t cupsQueue(std::u16string_view printer, bool offer, bool* done, std::string* report) {
    return oneShot(
        Op::CupsQueue,
        [&](Writer& w) {
            w.boolean(offer);
            w.text(printer);
        },
        [&](Reader& r) {
            // Both values are taken from the reply before either is stored, so a malformed one
            // changes neither output.
            const bool ok = r.boolean();
            const std::u16string said = r.str();
            if (done) *done = ok;
            if (report) *report = platform::text::toUtf8(said, platform::text::substitute);
        });
}

// state must not be null, as it is written without a check; it is set only when the request
// succeeds.
uint32_t cupsState(std::u16string_view printer, std::string* state) {
    return oneShot(
        Op::CupsState, [&](Writer& w) { w.text(printer); },
        [&](Reader& r) { *state = platform::text::toUtf8(r.str(), platform::text::substitute); });
}

// Returns as soon as the server has answered, which does not show that its process has already
// ended.
uint32_t shutdownSpooler() { return oneShot(Op::Shutdown, kNoFill, kNoTake); }

std::string spoolerNotRunningText() {
    const std::string root = paths::root().string();
    // Builds the socket path in the same way as Connection::open; the two have to be changed
    // together, or the message names the wrong socket.
    return "spoolerd is not running: nothing serves " + (paths::runDir() / "spooler.sock").string() +
           "; start it with 'systemctl start quorvel-spoolerd', or in the foreground with 'spoolerd --root " + root +
           "'";
}

}  // namespace platform::spooler

// --- the last error of port monitors -------------------------------------------------------

extern "C" void pm_set_last_error(uint32_t error) { platform::spooler::tLastError = error; }
// Must be called on the thread that set the error. Reading does not clear it, so the value stays
// until the next set, and a thread that has set none gets 0.
extern "C" uint32_t pm_get_last_error(void) { return platform::spooler::tLastError; }
