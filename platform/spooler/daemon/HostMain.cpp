// The monitor host process: loads one port monitor and runs the daemon's
// requests on threads of its own, each call on behalf of the job owner:
// those of the shared socket on worker threads, those of a channel in order
// on the channel's own thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/crashpoint/CrashPoint.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/spooler/PortMonitor.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/MonitorHost.h"
#include "platform/spooler/daemon/Store.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

namespace {

// The descriptor this process expects to be open at its start: the ready message, the shared
// requests and their replies all pass through it.
constexpr int kSocket = 3;
// The most bytes offered to WritePort in one call, 4 MiB: 10 MiB of pending bytes go as 4, 4 and 2
// MiB when the monitor takes each piece whole.
constexpr uint32_t kMaxWrite = 4u << 20;

// --- MONITORREG on the registry store --------------------------------------------------

registry::Key* gRootKey = nullptr;

// A PM_HKEY given to the monitor is a plain pointer to a registry::Key: the root key set by
// runMonitorHost, or one allocated by regCreateKey or regOpenKey.
registry::Key* keyOf(PM_HKEY h) { return static_cast<registry::Key*>(h); }

// The new key object belongs to the monitor until it calls regCloseKey. An access mask of 0 is
// taken as full access, and *out is left untouched on failure.
int32_t regCreateKey(PM_HKEY hcKey, const char16_t* sub, uint32_t, uint32_t sam, void*, PM_HKEY* out,
                     uint32_t* disposition, PM_HANDLE) {
    if (!hcKey || !out) return int32_t(ERROR_INVALID_PARAMETER);
    auto* k = new registry::Key;
    bool created = false;
    const uint32_t rc =
        keyOf(hcKey)->createSubKey(sub ? sub : u"", sam ? sam : registry::KEY_ALL_ACCESS, *k, &created);
    if (rc != ERROR_SUCCESS) {
        delete k;
        return int32_t(rc);
    }
    *out = k;
    // The two Win32 dispositions: 1 for a key made now, 2 for one that was there already.
    if (disposition) *disposition = created ? 1 : 2;
    return 0;
}

// Same ownership and same reading of a zero access mask as regCreateKey, but a key that does not
// exist is an error here.
int32_t regOpenKey(PM_HKEY hcKey, const char16_t* sub, uint32_t sam, PM_HKEY* out, PM_HANDLE) {
    if (!hcKey || !out) return int32_t(ERROR_INVALID_PARAMETER);
    auto* k = new registry::Key;
    const uint32_t rc = keyOf(hcKey)->openSubKey(sub ? sub : u"", sam ? sam : registry::KEY_ALL_ACCESS, *k);
    if (rc != ERROR_SUCCESS) {
        delete k;
        return int32_t(rc);
    }
    *out = k;
    return 0;
}

int32_t regCloseKey(PM_HKEY hcKey, PM_HANDLE) {
    if (!hcKey) return int32_t(ERROR_INVALID_HANDLE);
    // The root key is a static object of runMonitorHost, so deleting it would free memory not from
    // new. Closing it succeeds and leaves it usable.
    if (hcKey != gRootKey) delete keyOf(hcKey);
    return 0;
}

// An empty subkey name is refused, since it would name the key of the handle itself.
int32_t regDeleteKey(PM_HKEY hcKey, const char16_t* sub, PM_HANDLE) {
    if (!hcKey || !sub || !*sub) return int32_t(ERROR_INVALID_PARAMETER);
    // The store deletes by path from the root, so the path is put together: a handle on A\B and
    // the name C give A\B\C. A handle on the root itself has an empty path and gets no leading
    // backslash.
    std::u16string path = keyOf(hcKey)->path();
    if (!path.empty()) path += u'\\';
    path += sub;
    return int32_t(registry::deleteKey(keyOf(hcKey)->root(), path));
}

int32_t regEnumKey(PM_HKEY hcKey, uint32_t index, char16_t* name, uint32_t* pcchName, uint64_t* lastWrite,
                   PM_HANDLE) {
    if (!hcKey || !pcchName) return int32_t(ERROR_INVALID_PARAMETER);
    std::u16string n;
    const uint32_t rc = keyOf(hcKey)->enumKey(index, n);
    if (rc != ERROR_SUCCESS) return int32_t(rc);
    // On entry the count includes the terminating zero, on success it does not, and with
    // ERROR_MORE_DATA it is the size needed with the zero. A name of 4 characters needs a count of
    // 5 and comes back as 4.
    if (!name || *pcchName <= n.size()) {
        *pcchName = uint32_t(n.size() + 1);
        return int32_t(ERROR_MORE_DATA);
    }
    std::memcpy(name, n.c_str(), 2 * (n.size() + 1));
    *pcchName = uint32_t(n.size());
    // enumKey yields no time, so the monitor gets 0 instead of whatever its variable held.
    if (lastWrite) *lastWrite = 0;
    return 0;
}

// Each result is optional: a null pointer skips it. The security descriptor's size is reported as
// 0.
int32_t regQueryInfoKey(PM_HKEY hcKey, uint32_t* subKeys, uint32_t* maxKey, uint32_t* values, uint32_t* maxValueName,
                        uint32_t* maxData, uint32_t* sd, uint64_t* lastWrite, PM_HANDLE) {
    if (!hcKey) return int32_t(ERROR_INVALID_HANDLE);
    registry::KeyInfo info;
    const uint32_t rc = keyOf(hcKey)->queryInfo(info);
    if (rc != ERROR_SUCCESS) return int32_t(rc);
    if (subKeys) *subKeys = info.subKeys;
    if (maxKey) *maxKey = info.maxSubKeyLen;
    if (values) *values = info.values;
    if (maxValueName) *maxValueName = info.maxValueNameLen;
    if (maxData) *maxData = info.maxValueLen;
    if (sd) *sd = 0;
    if (lastWrite) *lastWrite = uint64_t(info.lastWriteTime);
    return 0;
}

int32_t regSetValue(PM_HKEY hcKey, const char16_t* value, uint32_t type, const uint8_t* data, uint32_t cb,
                    PM_HANDLE) {
    // Null data is accepted with a size of 0, which stores an empty value; a null value name means
    // the key's default value.
    if (!hcKey || (!data && cb)) return int32_t(ERROR_INVALID_PARAMETER);
    return int32_t(keyOf(hcKey)->setValue(value ? value : u"", type, data, cb));
}

int32_t regDeleteValue(PM_HKEY hcKey, const char16_t* value, PM_HANDLE) {
    if (!hcKey) return int32_t(ERROR_INVALID_HANDLE);
    return int32_t(keyOf(hcKey)->deleteValue(value ? value : u""));
}

int32_t regEnumValue(PM_HKEY hcKey, uint32_t index, char16_t* name, uint32_t* pcchName, uint32_t* type,
                     uint8_t* data, uint32_t* pcbData, PM_HANDLE) {
    if (!hcKey || !pcchName) return int32_t(ERROR_INVALID_PARAMETER);
    std::u16string n;
    uint32_t t = 0;
    std::vector<uint8_t> d;
    const uint32_t rc = keyOf(hcKey)->enumValue(index, n, &t, &d);
    if (rc != ERROR_SUCCESS) return int32_t(rc);
    // The name is checked before the data, so when its buffer is too small neither the type nor
    // the data size is reported. The counts follow the same rule as in regEnumKey.
    if (!name || *pcchName <= n.size()) {
        *pcchName = uint32_t(n.size() + 1);
        return int32_t(ERROR_MORE_DATA);
    }
    std::memcpy(name, n.c_str(), 2 * (n.size() + 1));
    *pcchName = uint32_t(n.size());
    if (type) *type = t;
    if (pcbData) {
        // A null data pointer asks for the size alone and succeeds. When the data buffer is too
        // small, the name, its length and the type have already been written.
        if (data && *pcbData < d.size()) {
            *pcbData = uint32_t(d.size());
            return int32_t(ERROR_MORE_DATA);
        }
        if (data && !d.empty()) std::memcpy(data, d.data(), d.size());
        *pcbData = uint32_t(d.size());
    }
    return 0;
}

int32_t regQueryValue(PM_HKEY hcKey, const char16_t* value, uint32_t* type, uint8_t* data, uint32_t* pcbData,
                      PM_HANDLE) {
    if (!hcKey) return int32_t(ERROR_INVALID_HANDLE);
    // The registry works on a copy of the size, which is handed back whatever the result, so a
    // size reported along with an error reaches the monitor too.
    uint32_t size = pcbData ? *pcbData : 0;
    const uint32_t rc = keyOf(hcKey)->queryValue(value ? value : u"", type, data, pcbData ? &size : nullptr);
    if (pcbData) *pcbData = size;
    return int32_t(rc);
}

// Filled by position, so the order must stay that of MONITORREG's members. The monitor gets the
// table's address in its MONITORINIT and may call it at any time, hence the static lifetime.
MONITORREG gMonitorReg = {sizeof(MONITORREG), regCreateKey,  regOpenKey,     regCloseKey,
                          regDeleteKey,       regEnumKey,    regQueryInfoKey, regSetValue,
                          regDeleteValue,     regEnumValue,  regQueryValue};

// --- the loaded monitor ------------------------------------------------------------------

struct Monitor {
    // Either m2 (with hMonitor) or mx is set, depending on which initialize function the library
    // exports; the request handlers try m2 first. A monitor's table may lack functions, so each is
    // tested before its call.
    MONITOR2* m2 = nullptr;
    PM_HANDLE hMonitor = nullptr;
    MONITOREX* mx = nullptr;
    PFN_WritePortFromFile writeFromFile = nullptr;  // optional export
    PFN_TakeSpoolFile takeSpoolFile = nullptr;      // optional export

    bool has(size_t which) const;
};

// Filled by runMonitorHost before the first request thread starts and not changed afterwards,
// which is why the threads read it without a lock.
Monitor gMonitor;
// Keeps the replies of different worker threads from mixing on the shared socket. A channel needs
// no such lock, as one thread writes to it.
std::mutex gSendMu;
// Guards gPorts, gXcv and gNextHandle. It is held for the lookup or change alone, not during a
// monitor call, so a slow port does not hold up the others.
std::mutex gPortsMu;
// Ports and Xcv handles draw from this one counter and numbers are not used again, so a stale
// handle finds nothing instead of another port. 0 is not given out.
uint64_t gNextHandle = 1;

// One open port. Requests hold it by shared_ptr, so it outlives its removal from gPorts while a
// call still uses it. StartDoc, Write, EndDoc and ClosePort on it run one at a time under m.
struct PortRec {
    PM_HANDLE h = nullptr;
    // Owned by the record: closed when another StartDoc replaces it, at EndDoc and at ClosePort.
    // -1 when there is none.
    int dataFd = -1;  // the job's spool file
    // StartDocPort succeeded and EndDocPort has not come: the spooler sends
    // the first bytes right behind StartDoc, and they are only for a
    // document the monitor took.
    bool docStarted = false;
    // Job data read from the spool file and not yet written: buffer[off, len).
    std::unique_ptr<uint8_t[]> buffer;
    // off <= len <= capacity holds throughout. off == len means nothing is waiting.
    size_t capacity = 0;
    size_t len = 0;
    size_t off = 0;
    std::mutex m;

    void clearPending() { len = off = 0; }
    // Room for `more` bytes after the pending ones (moved to the front).
    uint8_t* reserve(size_t more) {
        // With off 3, len 10 and capacity 12, asking for 5 moves the 7 waiting bytes to the front
        // and 7 + 5 fits; asking for 6 allocates 13. The returned place is valid until the next
        // call, and len is left for the caller to advance.
        if (off > 0) {
            std::memmove(buffer.get(), buffer.get() + off, len - off);
            len -= off;
            off = 0;
        }
        if (len + more > capacity) {
            // Plain new[] leaves the bytes unset, sparing the zeroing of a large buffer that
            // readPending overwrites at once.
            auto bigger = std::unique_ptr<uint8_t[]>(new uint8_t[len + more]);
            if (len) std::memcpy(bigger.get(), buffer.get(), len);
            buffer = std::move(bigger);
            capacity = len + more;
        }
        return buffer.get() + len;
    }
};
std::map<uint64_t, std::shared_ptr<PortRec>> gPorts;
std::map<uint64_t, PM_HANDLE> gXcv;

// Null for an unknown handle. The returned pointer keeps the record alive after the lock is
// released, even if the port is closed meanwhile.
std::shared_ptr<PortRec> port(uint64_t id) {
    std::lock_guard lock(gPortsMu);
    auto it = gPorts.find(id);
    return it == gPorts.end() ? nullptr : it->second;
}

// Where the calling thread's replies go: the shared socket, or the channel
// the thread serves (false once its caller is gone).
thread_local int tReplyTo = kSocket;
thread_local bool tReplyOk = true;

// A message is the request's id (u64), the result (u32) and the payload. The id lets the daemon
// match replies that workers finish out of order.
void reply(uint64_t id, uint32_t result, const Writer& payload) {
    Writer w;
    w.u64(id);
    w.u32(result);
    // bytes() is not const, hence the cast; the payload is only read.
    auto& more = const_cast<Writer&>(payload).bytes();
    w.bytes().insert(w.bytes().end(), more.begin(), more.end());
    if (tReplyTo != kSocket) {
        // After the first failed send nothing more is written to this channel, and serveChannel
        // leaves its loop.
        tReplyOk = tReplyOk && wire::sendMessage(tReplyTo, w.bytes());
        return;
    }
    std::lock_guard lock(gSendMu);
    // Without the shared socket there is nobody to work for. _exit ends the process without
    // running static destructors under threads that are still working.
    if (!wire::sendMessage(kSocket, w.bytes())) ::_exit(0);
}

// Accounts change rarely; a job's calls come close together.
security::Identity identityOf(uint32_t uid) {
    static std::mutex mu;
    static std::map<uint32_t, std::pair<std::chrono::steady_clock::time_point, security::Identity>> known;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu);
        auto it = known.find(uid);
        // An identity is reused for 10 seconds, so a change to an account takes effect here at the
        // latest after that time.
        if (it != known.end() && now - it->second.first < std::chrono::seconds(10)) return it->second.second;
    }
    // The lookup runs without the lock, so a slow one does not stop calls for other users. Two
    // threads may look up the same user at once; the later result replaces the earlier.
    security::Identity id = security::identityForUid(uid);
    std::lock_guard lock(mu);
    // Bounds the cache: the entry past 256 is still stored, and the next insertion first empties
    // the map.
    if (known.size() > 256) known.clear();
    known[uid] = {now, id};
    return id;
}

// The calling thread acts as the job owner for the length of one entry.
class OwnerScope {
public:
    // The impersonation is a member and so is in force before the job owner is set; on the way out
    // the owner is cleared first.
    explicit OwnerScope(const HostOwner& o) : impersonation_(identityOf(o.uid)) {
        setCurrentJobOwner(CallerIdentity{o.uid, o.sessionId, o.logonLow, o.logonHigh});
    }
    // Clears the owner instead of restoring an earlier one, so scopes on one thread must follow
    // each other and not nest.
    ~OwnerScope() { setCurrentJobOwner(std::nullopt); }

private:
    security::ImpersonationScope impersonation_;
};

// Copies a string out of the buffer a monitor filled. A null pointer or one outside the buffer
// gives an empty string, and a string without its zero ends with the buffer, so nothing beyond it
// is read.
std::u16string textAt(const uint8_t* buf, size_t size, const char16_t* p) {
    if (!p) return {};
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    if (b < buf || b >= buf + size) return {};
    std::u16string s;
    for (const uint8_t* q = b; q + 1 < buf + size; q += 2) {
        char16_t c;
        // Copied bytewise because the monitor's pointer need not be aligned for char16_t.
        std::memcpy(&c, q, 2);
        if (c == 0) break;
        s.push_back(c);
    }
    return s;
}

PM_BOOL callEnumPorts(uint32_t level, uint8_t* buf, uint32_t cb, uint32_t* needed, uint32_t* returned) {
    if (gMonitor.m2 && gMonitor.m2->pfnEnumPorts)
        return gMonitor.m2->pfnEnumPorts(gMonitor.hMonitor, nullptr, level, buf, cb, needed, returned);
    if (gMonitor.mx && gMonitor.mx->Monitor.pfnEnumPorts)
        return gMonitor.mx->Monitor.pfnEnumPorts(nullptr, level, buf, cb, needed, returned);
    // Set here because no monitor function ran that could have, and doEnumPorts reports the last
    // error.
    pm_set_last_error(ERROR_NOT_SUPPORTED);
    return PM_FALSE;
}

void doEnumPorts(uint64_t id, Reader& r) {
    const uint32_t level = r.u32();
    uint32_t needed = 0, returned = 0;
    pm_set_last_error(0);
    std::vector<uint8_t> buf;
    // The first call passes no buffer and learns the size. A monitor without ports may succeed
    // right here, which gives an empty list.
    PM_BOOL ok = callEnumPorts(level, nullptr, 0, &needed, &returned);
    // The list can grow between asking the size and filling the buffer, so the fill is tried up to
    // 4 times, each with the size last asked for.
    for (int attempt = 0; !ok && attempt < 4; ++attempt) {
        const uint32_t err = pm_get_last_error();
        // Any error but a short buffer ends the request, as does a size that is 0 or more than one
        // message could carry.
        if (err != ERROR_INSUFFICIENT_BUFFER || needed == 0 || needed > wire::kMaxMessage) {
            reply(id, err ? err : ERROR_INVALID_FUNCTION, Writer());
            return;
        }
        buf.assign(needed, 0);
        ok = callEnumPorts(level, buf.data(), uint32_t(buf.size()), &needed, &returned);
    }
    if (!ok) {
        reply(id, ERROR_INVALID_FUNCTION, Writer());
        return;
    }
    std::vector<PortInfo> list;
    const size_t recSize = level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W);
    // The monitor's count is held against the buffer: a count of 3 with 8-byte records in 20 bytes
    // yields 2. The records' string pointers lead into the same buffer, so it must live until
    // textAt has copied them.
    for (uint32_t i = 0; i < returned && (i + 1) * recSize <= buf.size(); ++i) {
        PortInfo p;
        if (level == 1) {
            PORT_INFO_1W rec;
            std::memcpy(&rec, buf.data() + i * recSize, sizeof(rec));
            p.pName = textAt(buf.data(), buf.size(), rec.pName);
        } else {
            PORT_INFO_2W rec;
            std::memcpy(&rec, buf.data() + i * recSize, sizeof(rec));
            p.pPortName = textAt(buf.data(), buf.size(), rec.pPortName);
            p.pMonitorName = textAt(buf.data(), buf.size(), rec.pMonitorName);
            p.pDescription = textAt(buf.data(), buf.size(), rec.pDescription);
            p.fPortType = rec.fPortType;
        }
        list.push_back(std::move(p));
    }
    Writer w;
    wire::putList(w, list);
    reply(id, ERROR_SUCCESS, w);
}

void doOpenPort(uint64_t id, Reader& r) {
    std::u16string name = r.str();
    PM_HANDLE h = nullptr;
    // Cleared so that an error left by an earlier call on this thread is not reported as this
    // one's; a monitor that fails without setting one gets the fallback below.
    pm_set_last_error(0);
    PM_BOOL ok = PM_FALSE;
    if (gMonitor.m2 && gMonitor.m2->pfnOpenPort)
        ok = gMonitor.m2->pfnOpenPort(gMonitor.hMonitor, name.data(), &h);
    else if (gMonitor.mx && gMonitor.mx->Monitor.pfnOpenPort)
        ok = gMonitor.mx->Monitor.pfnOpenPort(name.data(), &h);
    if (!ok) {
        const uint32_t err = pm_get_last_error();
        reply(id, err ? err : win::ERROR_UNKNOWN_PORT, Writer());
        return;
    }
    auto rec = std::make_shared<PortRec>();
    rec->h = h;
    uint64_t handle;
    {
        std::lock_guard lock(gPortsMu);
        // The daemon is given this number and not the monitor's own handle, so a wrong one from it
        // is found out by the lookup.
        handle = gNextHandle++;
        gPorts[handle] = rec;
    }
    Writer w;
    w.u64(handle);
    reply(id, ERROR_SUCCESS, w);
}

void doStartDoc(uint64_t id, Reader& r, int dataFd) {
    const uint64_t handle = r.u64();
    const HostOwner owner = getOwner(r);
    std::u16string printer = r.str();
    const uint32_t jobId = r.u32();
    DocInfo doc;
    wire::get(r, doc);
    auto rec = port(handle);
    if (!rec) {
        // The descriptor came with the request and no record takes it over here, so it would
        // otherwise stay open.
        if (dataFd >= 0) ::close(dataFd);
        reply(id, ERROR_INVALID_HANDLE, Writer());
        return;
    }
    std::lock_guard lock(rec->m);
    // A StartDoc without an EndDoc before it replaces the earlier document: its file is closed and
    // its waiting bytes dropped, so they cannot reach the new document.
    if (rec->dataFd >= 0) ::close(rec->dataFd);
    rec->dataFd = dataFd;
    rec->clearPending();
    // Writable copies that live through the call, since DOC_INFO_1W holds non-const pointers. A
    // null field stays null, distinct from an empty string.
    std::u16string docName = doc.pDocName.str(), output = doc.pOutputFile.str(), datatype = doc.pDatatype.str();
    DOC_INFO_1W info{doc.pDocName.isNull() ? nullptr : docName.data(),
                     doc.pOutputFile.isNull() ? nullptr : output.data(),
                     doc.pDatatype.isNull() ? nullptr : datatype.data()};
    PM_BOOL ok = PM_FALSE;
    uint32_t err = 0;
    {
        OwnerScope scope(owner);
        pm_set_last_error(0);
        if (gMonitor.m2 && gMonitor.m2->pfnStartDocPort)
            ok = gMonitor.m2->pfnStartDocPort(rec->h, printer.data(), jobId, 1, reinterpret_cast<uint8_t*>(&info));
        else if (gMonitor.mx && gMonitor.mx->Monitor.pfnStartDocPort)
            ok = gMonitor.mx->Monitor.pfnStartDocPort(rec->h, printer.data(), jobId, 1,
                                                      reinterpret_cast<uint8_t*>(&info));
        // Read before the scope ends, so that giving up the owner's identity cannot disturb it.
        err = pm_get_last_error();
    }
    // False after a refusal as well, so bytes sent right behind the StartDoc are turned away by
    // doWrite.
    rec->docStarted = ok;
    // The bytes pass to the port unchanged: a monitor that stores them may
    // take the spool file itself.
    PM_BOOL taken = PM_FALSE;
    // Asked only of a monitor that also exports WritePortFromFile. The record keeps its descriptor
    // either way, as later writes read from it.
    if (ok && rec->dataFd >= 0 && gMonitor.takeSpoolFile && gMonitor.writeFromFile) {
        OwnerScope scope(owner);
        taken = gMonitor.takeSpoolFile(rec->h, rec->dataFd);
    }
    // The result ERROR_SUCCESS says that the request was carried out; whether the monitor took the
    // document, its error and the file's fate are in the payload.
    Writer w;
    w.u32(ok ? 1 : 0);
    w.u32(err);
    w.u32(taken ? 1 : 0);
    reply(id, ERROR_SUCCESS, w);
}

// Without a write function *written is left alone, so callers set it to 0 first.
PM_BOOL callWritePort(PM_HANDLE h, uint8_t* data, uint32_t n, uint32_t* written) {
    if (gMonitor.m2 && gMonitor.m2->pfnWritePort) return gMonitor.m2->pfnWritePort(h, data, n, written);
    if (gMonitor.mx && gMonitor.mx->Monitor.pfnWritePort) return gMonitor.mx->Monitor.pfnWritePort(h, data, n, written);
    return PM_FALSE;
}

// Appends the file's bytes [offset, offset + n) to the pending ones; false
// when they cannot all be read.
bool readPending(PortRec& rec, uint64_t offset, uint32_t n) {
    uint8_t* into = rec.reserve(n);
    size_t got = 0;
    while (got < n) {
        // pread names its own position, so the file offset, which may be shared with the process
        // that sent the descriptor, is neither used nor moved.
        const ssize_t k = ::pread(rec.dataFd, into + got, n - got, off_t(offset + got));
        if (k < 0 && errno == EINTR) continue;
        // The end of the file counts as a failure like a read error, because the request promised
        // n bytes. What was read is still added to len; the callers then drop it.
        if (k <= 0) break;
        got += size_t(k);
    }
    rec.len += got;
    return got == n;
}

// Offers the port first what it left earlier, then n bytes of the spool file at offset. What it
// does not take stays pending in the record, so a request with n 0 offers just that again. The
// reply's count covers old and new bytes together.
void doWrite(uint64_t id, Reader& r) {
    const uint64_t handle = r.u64();
    const HostOwner owner = getOwner(r);
    const uint64_t offset = r.u64();
    const uint32_t n = r.u32();
    auto rec = port(handle);
    if (!rec) {
        reply(id, ERROR_INVALID_HANDLE, Writer());
        return;
    }
    std::lock_guard lock(rec->m);
    if (!rec->docStarted) {
        reply(id, ERROR_INVALID_HANDLE, Writer());
        return;
    }
    uint64_t written = 0;
    bool ok = true;
    uint32_t err = 0;
    bool taken = false;
    // A monitor that takes the bytes as a file gets them so, as long as
    // nothing offered earlier is still waiting; what it leaves becomes
    // pending bytes like those of WritePort.
    if (n > 0 && gMonitor.writeFromFile && rec->off == rec->len && rec->dataFd >= 0) {
        uint32_t w = 0;
        PM_BOOL res;
        {
            OwnerScope scope(owner);
            pm_set_last_error(0);
            res = gMonitor.writeFromFile(rec->h, rec->dataFd, offset, n, &w);
            err = pm_get_last_error();
        }
        // The monitor's count is not believed beyond what was offered; a larger one would make n -
        // w wrap around.
        if (w > n) w = n;
        // Only a failure with nothing written and ERROR_NOT_SUPPORTED sends these bytes to
        // WritePort as if the file function were absent. Any other outcome is the monitor's
        // answer.
        if (res || w > 0 || err != ERROR_NOT_SUPPORTED) {
            taken = true;
            written = w;
            // Of n 1000 with w 600, the 400 bytes from offset + 600 become pending. After a
            // success the loop below offers them through WritePort in this same request.
            if (w < n && !readPending(*rec, offset + w, n - w)) {
                rec->clearPending();
                reply(id, ERROR_BROKEN_PIPE, Writer());
                return;
            }
            // A success that took nothing counts as not done: the bytes wait for the next request
            // instead of being pressed on the port now.
            ok = res && w > 0;
        }
    }
    // Take the new bytes from the spool file.
    if (n > 0 && !taken && !readPending(*rec, offset, n)) {
        // The spool file could not deliver the bytes, so the pending ones, now incomplete, are
        // dropped and the request itself fails. A port's refusal is told in the payload instead.
        rec->clearPending();
        reply(id, ERROR_BROKEN_PIPE, Writer());
        return;
    }
    // False here when the file function failed or took nothing; the remaining bytes then just
    // wait.
    if (ok) {
        OwnerScope scope(owner);
        while (rec->off < rec->len) {
            const uint32_t chunk = uint32_t(std::min<size_t>(rec->len - rec->off, kMaxWrite));
            uint32_t w = 0;
            pm_set_last_error(0);
            const PM_BOOL res = callWritePort(rec->h, rec->buffer.get() + rec->off, chunk, &w);
            if (w > chunk) w = chunk;
            // Counted before the result is looked at, so bytes accepted by a call that then fails
            // are not offered twice.
            rec->off += w;
            written += w;
            // A call that succeeds with 0 bytes must end the loop too, or it would never stop.
            if (!res || w == 0) {
                ok = false;
                err = pm_get_last_error();
                break;
            }
        }
    }
    // Starting again at the front keeps the buffer for reuse and spares the next reserve a move.
    if (rec->off == rec->len) rec->clearPending();
    Writer w;
    w.u32(ok ? 1 : 0);
    w.u32(ok ? 0 : err);
    w.u64(written);
    reply(id, ERROR_SUCCESS, w);
}

void doEndDoc(uint64_t id, Reader& r) {
    const uint64_t handle = r.u64();
    const HostOwner owner = getOwner(r);
    auto rec = port(handle);
    if (!rec) {
        reply(id, ERROR_INVALID_HANDLE, Writer());
        return;
    }
    std::lock_guard lock(rec->m);
    // Bytes the port never took are given up here, and with docStarted false later writes are
    // refused until the next StartDoc.
    rec->clearPending();
    rec->docStarted = false;
    PM_BOOL ok = PM_FALSE;
    {
        OwnerScope scope(owner);
        if (gMonitor.m2 && gMonitor.m2->pfnEndDocPort)
            ok = gMonitor.m2->pfnEndDocPort(rec->h);
        else if (gMonitor.mx && gMonitor.mx->Monitor.pfnEndDocPort)
            ok = gMonitor.mx->Monitor.pfnEndDocPort(rec->h);
    }
    if (rec->dataFd >= 0) ::close(rec->dataFd);
    rec->dataFd = -1;
    Writer w;
    w.u32(ok ? 1 : 0);
    reply(id, ERROR_SUCCESS, w);
}

void doClosePort(uint64_t id, Reader& r) {
    const uint64_t handle = r.u64();
    const HostOwner owner = getOwner(r);
    std::shared_ptr<PortRec> rec;
    {
        std::lock_guard lock(gPortsMu);
        auto it = gPorts.find(handle);
        if (it != gPorts.end()) {
            rec = it->second;
            // Taken out of the map first, so new requests no longer find the port; the wait for
            // the record's lock then lets a call in progress finish before the monitor closes its
            // handle.
            gPorts.erase(it);
        }
    }
    if (!rec) {
        reply(id, ERROR_INVALID_HANDLE, Writer());
        return;
    }
    std::lock_guard lock(rec->m);
    {
        OwnerScope scope(owner);
        if (gMonitor.m2 && gMonitor.m2->pfnClosePort)
            gMonitor.m2->pfnClosePort(rec->h);
        else if (gMonitor.mx && gMonitor.mx->Monitor.pfnClosePort)
            gMonitor.mx->Monitor.pfnClosePort(rec->h);
    }
    if (rec->dataFd >= 0) ::close(rec->dataFd);
    rec->dataFd = -1;
    // The monitor's own result is not looked at: the handle is gone for the daemon in any case.
    reply(id, ERROR_SUCCESS, Writer());
}

void doAddPortEx(uint64_t id, Reader& r) {
    const uint32_t level = r.u32();
    PortInfo info;
    wire::get(r, info);
    std::u16string monitor = r.str();
    // Level 1 carries the name alone in pName; any other level is handled as a PORT_INFO_2W. The
    // strings must outlive the call, because both records point into them.
    std::u16string name = level == 1 ? info.pName.str() : info.pPortName.str();
    std::u16string mon = info.pMonitorName.str(), desc = info.pDescription.str();
    PORT_INFO_1W p1{name.data()};
    PORT_INFO_2W p2{name.data(), mon.data(), desc.data(), info.fPortType, 0};
    uint8_t* buffer = level == 1 ? reinterpret_cast<uint8_t*>(&p1) : reinterpret_cast<uint8_t*>(&p2);
    pm_set_last_error(0);
    PM_BOOL ok = PM_FALSE;
    bool supported = true;
    if (gMonitor.m2 && gMonitor.m2->pfnAddPortEx)
        ok = gMonitor.m2->pfnAddPortEx(gMonitor.hMonitor, nullptr, level, buffer, monitor.data());
    else if (gMonitor.mx && gMonitor.mx->Monitor.pfnAddPortEx)
        ok = gMonitor.mx->Monitor.pfnAddPortEx(nullptr, level, buffer, monitor.data());
    else
        supported = false;
    const uint32_t err = pm_get_last_error();
    // A missing function is told apart from a failing one, and a failure without an error code
    // becomes ERROR_INVALID_PARAMETER, so the daemon cannot mistake it for success.
    reply(id, !supported ? ERROR_NOT_SUPPORTED : ok ? ERROR_SUCCESS : (err ? err : ERROR_INVALID_PARAMETER), Writer());
}

void doDeletePort(uint64_t id, Reader& r) {
    std::u16string name = r.str();
    pm_set_last_error(0);
    PM_BOOL ok = PM_FALSE;
    bool supported = true;
    // The server name and the window are both passed as null.
    if (gMonitor.m2 && gMonitor.m2->pfnDeletePort)
        ok = gMonitor.m2->pfnDeletePort(gMonitor.hMonitor, nullptr, nullptr, name.data());
    else if (gMonitor.mx && gMonitor.mx->Monitor.pfnDeletePort)
        ok = gMonitor.mx->Monitor.pfnDeletePort(nullptr, nullptr, name.data());
    else
        supported = false;
    const uint32_t err = pm_get_last_error();
    reply(id, !supported ? ERROR_NOT_SUPPORTED : ok ? ERROR_SUCCESS : (err ? err : win::ERROR_UNKNOWN_PORT), Writer());
}

void doXcvOpen(uint64_t id, Reader& r) {
    const WStr object = r.text();
    const uint32_t access = r.u32();
    // Xcv calls are made through MONITOR2 alone; a monitor with the older interface answers
    // ERROR_NOT_SUPPORTED.
    if (!gMonitor.m2 || !gMonitor.m2->pfnXcvOpenPort) {
        reply(id, ERROR_NOT_SUPPORTED, Writer());
        return;
    }
    PM_HANDLE h = nullptr;
    pm_set_last_error(0);
    const PM_BOOL ok = gMonitor.m2->pfnXcvOpenPort(gMonitor.hMonitor, object.c_str(), access, &h);
    if (!ok) {
        const uint32_t err = pm_get_last_error();
        reply(id, err ? err : ERROR_INVALID_PARAMETER, Writer());
        return;
    }
    uint64_t handle;
    {
        std::lock_guard lock(gPortsMu);
        handle = gNextHandle++;
        gXcv[handle] = h;
    }
    Writer w;
    w.u64(handle);
    reply(id, ERROR_SUCCESS, w);
}

void doXcvData(uint64_t id, Reader& r) {
    const uint64_t handle = r.u64();
    std::u16string name = r.str();
    std::vector<uint8_t> input = r.blob();
    // Half the message limit leaves room in the reply for the fields around the output, and bounds
    // the allocation below whatever size was asked for.
    const uint32_t cbOut = std::min<uint32_t>(r.u32(), wire::kMaxMessage / 2);
    PM_HANDLE h = nullptr;
    {
        std::lock_guard lock(gPortsMu);
        auto it = gXcv.find(handle);
        if (it != gXcv.end()) h = it->second;
    }
    // m2 needs no test: gXcv is filled by doXcvOpen, which requires it.
    if (!h || !gMonitor.m2->pfnXcvDataPort) {
        reply(id, ERROR_INVALID_HANDLE, Writer());
        return;
    }
    std::vector<uint8_t> out(cbOut, 0);
    uint32_t needed = 0;
    // This function returns its error code directly, so the last error plays no part.
    const uint32_t status = gMonitor.m2->pfnXcvDataPort(h, name.c_str(), input.empty() ? nullptr : input.data(),
                                                         uint32_t(input.size()), cbOut ? out.data() : nullptr,
                                                         cbOut, &needed);
    // The daemon gets the bytes that fit and the full size needed: with cbOut 100, needed 250
    // sends 100 bytes and 250, while needed 40 sends 40 bytes. It can then ask again with a larger
    // buffer.
    out.resize(std::min(cbOut, needed));
    Writer w;
    w.u32(status);
    w.u32(needed);
    w.blob(out);
    reply(id, ERROR_SUCCESS, w);
}

void doXcvClose(uint64_t id, Reader& r) {
    const uint64_t handle = r.u64();
    PM_HANDLE h = nullptr;
    {
        std::lock_guard lock(gPortsMu);
        auto it = gXcv.find(handle);
        if (it != gXcv.end()) {
            h = it->second;
            gXcv.erase(it);
        }
    }
    // An unknown handle is answered with success here, unlike in doClosePort.
    if (h && gMonitor.m2 && gMonitor.m2->pfnXcvClosePort) gMonitor.m2->pfnXcvClosePort(h);
    reply(id, ERROR_SUCCESS, Writer());
}

// Runs one request to its reply, on a worker or a channel's thread. A body that ends too early is
// answered with ERROR_INVALID_PARAMETER under its id, or under 0 when even the id is missing.
void dispatch(std::vector<uint8_t> body, std::vector<int> fds) {
    uint64_t id = 0;
    try {
        Reader r(body);
        id = r.u64();
        const auto op = HostOp(r.u32());
        const int fd = fds.empty() ? -1 : fds[0];
        // Descriptors received are open in this process whether wanted or not: all but the one
        // StartDoc uses are closed, or they would pile up.
        for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
        if (op != HostOp::StartDoc && fd >= 0) ::close(fd);
        switch (op) {
            case HostOp::EnumPorts: doEnumPorts(id, r); break;
            case HostOp::OpenPort: doOpenPort(id, r); break;
            case HostOp::StartDoc: doStartDoc(id, r, fd); break;
            case HostOp::Write: doWrite(id, r); break;
            case HostOp::EndDoc: doEndDoc(id, r); break;
            case HostOp::ClosePort: doClosePort(id, r); break;
            case HostOp::AddPortEx: doAddPortEx(id, r); break;
            case HostOp::DeletePort: doDeletePort(id, r); break;
            case HostOp::XcvOpen: doXcvOpen(id, r); break;
            case HostOp::XcvData: doXcvData(id, r); break;
            case HostOp::XcvClose: doXcvClose(id, r); break;
            case HostOp::Shutdown:
                // The reply goes out after the monitor has shut down and before the process ends,
                // so the daemon can wait for it.
                if (gMonitor.m2 && gMonitor.m2->pfnShutdown) gMonitor.m2->pfnShutdown(gMonitor.hMonitor);
                reply(id, ERROR_SUCCESS, Writer());
                ::_exit(0);
            default: reply(id, ERROR_INVALID_FUNCTION, Writer()); break;
        }
    } catch (const wire::Error&) {
        reply(id, ERROR_INVALID_PARAMETER, Writer());
    }
}

// The threads that run the requests: each request gets an idle one, or a
// new one when all are busy (a monitor call may take long); a thread idle
// for a while ends.
class Workers {
public:
    void run(std::vector<uint8_t> body, std::vector<int> fds) {
        // The request is queued before the count is taken. With 2 idle threads and one request not
        // yet picked up, this one makes 2 and a notify is enough; the next makes 3 and starts a
        // thread.
        std::lock_guard lock(mu_);
        queue_.push_back({std::move(body), std::move(fds)});
        // Idle threads count until they have woken: as many as there are
        // requests waiting means one takes this one.
        if (idle_ >= queue_.size()) {
            cv_.notify_one();
            return;
        }
        // The new thread takes its request from the queue like the others, so it may get an older
        // one and an idle thread this one.
        std::thread([this] { loop(); }).detach();
    }

private:
    struct Request {
        std::vector<uint8_t> body;
        std::vector<int> fds;
    };

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            // The condition is tested before waiting, so a new thread starts on a queued request
            // at once. False means 30 seconds passed and the queue is still empty, so no request
            // is left behind when the thread ends.
            const bool woken = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
            --idle_;
            if (!woken) return;
            Request r = std::move(queue_.front());
            queue_.pop_front();
            // Released during the request: otherwise one slow monitor call would block run() and
            // with it the reading of the shared socket.
            lock.unlock();
            dispatch(std::move(r.body), std::move(r.fds));
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Request> queue_;
    size_t idle_ = 0;
};

Workers& workers() {
    static Workers* w = new Workers;  // lives until the process exits
    return *w;
}

// Serves one channel until the daemon closes it.
void serveChannel(int fd) {
    // Set before the first request, so that reply() on this thread answers on the channel. One
    // request is finished before the next is read, which keeps a job's calls in order.
    tReplyTo = fd;
    while (tReplyOk) {
        std::vector<uint8_t> body;
        std::vector<int> fds;
        if (!wire::recvMessage(fd, body, &fds)) {
            // A message that failed midway may already have brought descriptors.
            for (int f : fds) ::close(f);
            break;
        }
        dispatch(std::move(body), std::move(fds));
    }
    ::close(fd);
}

void openChannel(std::vector<int> fds) {
    // The channel is the first descriptor; its thread owns it and closes it at the end. No reply
    // is sent for the request itself.
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
    if (fds.empty()) return;
    try {
        std::thread(serveChannel, fds[0]).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);  // the caller sees its channel end
    }
}

bool isOpenChannel(const std::vector<uint8_t>& body) {
    // The 8 bytes of the id and the 4 of the operation. A shorter body goes on to dispatch, which
    // answers it as malformed.
    if (body.size() < 12) return false;
    Reader r(body);
    r.u64();
    return HostOp(r.u32()) == HostOp::OpenChannel;
}

}  // namespace

// Loads and initializes the monitor, tells the daemon the outcome, then reads requests until the
// socket ends. It returns 1 when the start failed, after sending the reason; once it serves
// requests it leaves through _exit.
int runMonitorHost(const std::u16string& name, const std::string& library) {
    ::signal(SIGPIPE, SIG_IGN);
    platform::crashpoint::setProgram("monitorhost");
    const std::u16string root = std::u16string(kMonitorsKey) + u"\\" + name;
    // Shaped like a reply to request 0 without a payload, so the daemon can read it as one.
    auto ready = [](uint32_t result) {
        Writer w;
        w.u64(0);
        w.u32(result);
        (void)wire::sendMessage(kSocket, w.bytes());
    };

    // Static, so the library stays loaded as long as detached threads may be running its code.
    static process::Module module;
    uint32_t rc = process::Module::load(library, module);
    if (rc != ERROR_SUCCESS) {
        ready(rc);
        return 1;
    }
    // Both are looked up, and the newer one is used when a library exports both.
    auto init2 = module.function<PFN_InitializePrintMonitor2>("InitializePrintMonitor2");
    auto init1 = module.function<PFN_InitializePrintMonitor>("InitializePrintMonitor");
    if (!init2 && !init1) {
        ready(ERROR_PROC_NOT_FOUND);
        return 1;
    }
    if (init2) {
        static registry::Key rootKey;
        if (registry::createKey(registry::Root::localMachine(), root, registry::KEY_ALL_ACCESS, rootKey) !=
            ERROR_SUCCESS) {
            ready(win::ERROR_INVALID_PRINT_MONITOR);
            return 1;
        }
        gRootKey = &rootKey;
        // Static like the root key, since the monitor may keep the pointers it is given and use
        // them in later calls.
        static MONITORINIT init;
        init.cbSize = sizeof(MONITORINIT);
        // Just a value that is not null: the registry functions above ignore the handle they get
        // as last argument.
        init.hSpooler = &init;
        init.hckRegistryRoot = gRootKey;
        init.pMonitorReg = &gMonitorReg;
        init.bLocal = PM_TRUE;
        init.pszServerName = nullptr;
        gMonitor.m2 = init2(&init, &gMonitor.hMonitor);
        if (!gMonitor.m2) {
            ready(win::ERROR_INVALID_PRINT_MONITOR);
            return 1;
        }
    } else {
        // The older interface takes a writable string instead of a key, and the copy stays valid
        // should the monitor keep the pointer.
        static std::u16string rootCopy = root;
        gMonitor.mx = init1(rootCopy.data());
        if (!gMonitor.mx) {
            ready(win::ERROR_INVALID_PRINT_MONITOR);
            return 1;
        }
    }
    // Null when not exported, which doStartDoc and doWrite test for. Both must be set before the
    // request loop, since the threads read them without a lock.
    gMonitor.writeFromFile = module.function<PFN_WritePortFromFile>("WritePortFromFile");
    gMonitor.takeSpoolFile = module.function<PFN_TakeSpoolFile>("TakeSpoolFile");
    ready(ERROR_SUCCESS);

    for (;;) {
        std::vector<uint8_t> body;
        std::vector<int> fds;
        // Fails when the daemon closes its end, which is how the host ends without a Shutdown
        // request.
        if (!wire::recvMessage(kSocket, body, &fds)) break;
        // Recognized here, before a worker gets it, because a channel lasts long and has a thread
        // of its own.
        if (isOpenChannel(body))
            openChannel(std::move(fds));
        else
            workers().run(std::move(body), std::move(fds));
    }
    // The spooler is gone.
    ::_exit(0);
}

}  // namespace platform::spooler::daemon
