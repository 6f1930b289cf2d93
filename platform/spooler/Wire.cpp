/*
 * Turns the spooler's records into bytes and back, and moves whole messages over a stream socket.
 * Nothing on the wire names or numbers a field, so the order of calls in a put is the format, and
 * its get must make the matching reads in the same order. Records are built in a Writer, whose
 * bytes can go out through sendMessage; recvMessage fills a buffer that a Reader can then walk.
 * Malformed records surface as exceptions from the Reader, while socket failures and oversized
 * messages come back as false.
 */
#include "platform/spooler/Wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crashpoint/CrashPoint.h"

namespace platform::spooler::wire {

void put(Writer& w, const SystemTime& v) {
    // The braced list compiles only if its elements share one type, so a field of another width
    // cannot slip in unnoticed. Eight u16 values make a record of 16 bytes.
    for (uint16_t x : {v.wYear, v.wMonth, v.wDayOfWeek, v.wDay, v.wHour, v.wMinute, v.wSecond, v.wMilliseconds})
        w.u16(x);
}
void get(Reader& r, SystemTime& v) {
    for (uint16_t* x : {&v.wYear, &v.wMonth, &v.wDayOfWeek, &v.wDay, &v.wHour, &v.wMinute, &v.wSecond,
                        &v.wMilliseconds})
        *x = r.u16();
}

void put(Writer& w, const PrinterInfo& v) {
    w.u32(v.Flags);
    // Going through WStr pointers picks the overload that writes a lone 0 byte for a null text, so
    // null and empty stay distinct on the wire.
    for (const WStr* s : {&v.pDescription, &v.pName, &v.pServerName, &v.pPrinterName, &v.pShareName, &v.pPortName,
                          &v.pDriverName, &v.pComment, &v.pLocation})
        w.text(*s);
    w.devMode(v.pDevMode);
    for (const WStr* s : {&v.pSepFile, &v.pPrintProcessor, &v.pDatatype, &v.pParameters, &v.pSecurityDescriptor})
        w.text(*s);
    for (uint32_t x : {v.Attributes, v.Priority, v.DefaultPriority, v.StartTime, v.UntilTime, v.Status, v.cJobs,
                       v.AveragePPM, v.DeviceNotSelectedTimeout, v.TransmissionRetryTimeout})
        w.u32(x);
    w.text(v.pszObjectGUID);
    w.u32(v.dwAction);
}
// Fields are assigned as they are read, so if the Reader throws midway, v is left partly filled
// and should be discarded.
void get(Reader& r, PrinterInfo& v) {
    v.Flags = r.u32();
    for (WStr* s : {&v.pDescription, &v.pName, &v.pServerName, &v.pPrinterName, &v.pShareName, &v.pPortName,
                    &v.pDriverName, &v.pComment, &v.pLocation})
        *s = r.text();
    v.pDevMode = r.devMode();
    for (WStr* s : {&v.pSepFile, &v.pPrintProcessor, &v.pDatatype, &v.pParameters, &v.pSecurityDescriptor})
        *s = r.text();
    for (uint32_t* x : {&v.Attributes, &v.Priority, &v.DefaultPriority, &v.StartTime, &v.UntilTime, &v.Status,
                        &v.cJobs, &v.AveragePPM, &v.DeviceNotSelectedTimeout, &v.TransmissionRetryTimeout})
        *x = r.u32();
    v.pszObjectGUID = r.text();
    v.dwAction = r.u32();
}

void put(Writer& w, const JobInfo& v) {
    w.u32(v.JobId);
    for (const WStr* s : {&v.pPrinterName, &v.pMachineName, &v.pUserName, &v.pDocument, &v.pNotifyName,
                          &v.pDatatype, &v.pPrintProcessor, &v.pParameters, &v.pDriverName})
        w.text(*s);
    w.devMode(v.pDevMode);
    w.text(v.pStatus);
    w.text(v.pSecurityDescriptor);
    // Fifteen u32 values, 60 bytes; an addition here must go at the same place in the list in get,
    // or later fields shift.
    for (uint32_t x : {v.Status, v.Priority, v.Position, v.StartTime, v.UntilTime, v.TotalPages, v.Size, v.Time,
                       v.PagesPrinted, v.NextJobId, v.Reserved, v.ownerUid, v.sessionId, v.logonIdLow,
                       v.logonIdHigh})
        w.u32(x);
    put(w, v.Submitted);
}
void get(Reader& r, JobInfo& v) {
    v.JobId = r.u32();
    for (WStr* s : {&v.pPrinterName, &v.pMachineName, &v.pUserName, &v.pDocument, &v.pNotifyName, &v.pDatatype,
                    &v.pPrintProcessor, &v.pParameters, &v.pDriverName})
        *s = r.text();
    v.pDevMode = r.devMode();
    v.pStatus = r.text();
    v.pSecurityDescriptor = r.text();
    for (uint32_t* x : {&v.Status, &v.Priority, &v.Position, &v.StartTime, &v.UntilTime, &v.TotalPages, &v.Size,
                        &v.Time, &v.PagesPrinted, &v.NextJobId, &v.Reserved, &v.ownerUid, &v.sessionId,
                        &v.logonIdLow, &v.logonIdHigh})
        *x = r.u32();
    get(r, v.Submitted);
}

void put(Writer& w, const DriverInfo& v) {
    w.u32(v.cVersion);
    for (const WStr* s : {&v.pName, &v.pEnvironment, &v.pDriverPath, &v.pDataFile, &v.pConfigFile, &v.pHelpFile})
        w.text(*s);
    // List entries are written as plain strings, so each one carries presence byte 1, unlike the
    // nullable texts around it.
    w.textList(v.pDependentFiles);
    w.text(v.pMonitorName);
    w.text(v.pDefaultDataType);
    w.textList(v.pszzPreviousNames);
    w.u64(v.ftDriverDate);
    w.u64(v.dwlDriverVersion);
    for (const WStr* s : {&v.pszMfgName, &v.pszOEMUrl, &v.pszHardwareID, &v.pszProvider}) w.text(*s);
}
void get(Reader& r, DriverInfo& v) {
    v.cVersion = r.u32();
    for (WStr* s : {&v.pName, &v.pEnvironment, &v.pDriverPath, &v.pDataFile, &v.pConfigFile, &v.pHelpFile})
        *s = r.text();
    v.pDependentFiles = r.textList();
    v.pMonitorName = r.text();
    v.pDefaultDataType = r.text();
    v.pszzPreviousNames = r.textList();
    v.ftDriverDate = r.u64();
    v.dwlDriverVersion = r.u64();
    for (WStr* s : {&v.pszMfgName, &v.pszOEMUrl, &v.pszHardwareID, &v.pszProvider}) *s = r.text();
}

void put(Writer& w, const PortInfo& v) {
    for (const WStr* s : {&v.pName, &v.pPortName, &v.pMonitorName, &v.pDescription}) w.text(*s);
    w.u32(v.fPortType);
    w.u32(v.Reserved);
}
void get(Reader& r, PortInfo& v) {
    for (WStr* s : {&v.pName, &v.pPortName, &v.pMonitorName, &v.pDescription}) *s = r.text();
    v.fPortType = r.u32();
    v.Reserved = r.u32();
}

void put(Writer& w, const MonitorInfo& v) {
    for (const WStr* s : {&v.pName, &v.pEnvironment, &v.pDLLName}) w.text(*s);
}
void get(Reader& r, MonitorInfo& v) {
    for (WStr* s : {&v.pName, &v.pEnvironment, &v.pDLLName}) *s = r.text();
}

// A null name makes the whole record one 0 byte. Reader::count() refuses a count above the bytes
// left, so a list record must never encode to nothing.
void put(Writer& w, const NameInfo& v) { w.text(v.pName); }
void get(Reader& r, NameInfo& v) { v.pName = r.text(); }

void put(Writer& w, const DocInfo& v) {
    for (const WStr* s : {&v.pDocName, &v.pOutputFile, &v.pDatatype}) w.text(*s);
}
void get(Reader& r, DocInfo& v) {
    for (WStr* s : {&v.pDocName, &v.pOutputFile, &v.pDatatype}) *s = r.text();
}

void put(Writer& w, const PrinterDefaults& v) {
    w.text(v.pDatatype);
    w.devMode(v.pDevMode);
    w.u32(v.DesiredAccess);
}
void get(Reader& r, PrinterDefaults& v) {
    v.pDatatype = r.text();
    v.pDevMode = r.devMode();
    v.DesiredAccess = r.u32();
}

void put(Writer& w, const PrinterNotifyOptions& v) {
    w.u32(v.Version);
    w.u32(v.Flags);
    // Both counts are u32 even though the items are u16: one type with two fields takes
    // 4+4+4+2+4+2*2 = 22 bytes in all.
    w.u32(uint32_t(v.Types.size()));
    for (const auto& t : v.Types) {
        w.u16(t.Type);
        w.u32(uint32_t(t.Fields.size()));
        for (uint16_t f : t.Fields) w.u16(f);
    }
}
void get(Reader& r, PrinterNotifyOptions& v) {
    v.Version = r.u32();
    v.Flags = r.u32();
    const uint32_t n = r.count();
    // Drops what a reused v held before, since the loop only appends.
    v.Types.clear();
    for (uint32_t i = 0; i < n; ++i) {
        PrinterNotifyOptionsType t;
        t.Type = r.u16();
        const uint32_t m = r.count();
        for (uint32_t k = 0; k < m; ++k) t.Fields.push_back(r.u16());
        v.Types.push_back(std::move(t));
    }
}

void put(Writer& w, const PrinterNotifyInfoData& v) {
    w.u16(v.Type);
    w.u16(v.Field);
    w.u32(v.Id);
    w.u32(v.adwData[0]);
    w.u32(v.adwData[1]);
    // The numbers and the text are both sent whatever isText says, which keeps the layout the same
    // for either kind.
    w.boolean(v.isText);
    w.text(std::u16string_view(v.text));
}
void get(Reader& r, PrinterNotifyInfoData& v) {
    v.Type = r.u16();
    v.Field = r.u16();
    v.Id = r.u32();
    v.adwData[0] = r.u32();
    v.adwData[1] = r.u32();
    v.isText = r.boolean();
    v.text = r.str();
}

namespace {

// Sends head and body as one gathered stream, looping because sendmsg may take only part. Needs at
// least one byte in total for passFd to travel, which the 4-byte header guarantees. The caller
// keeps ownership of passFd; it is not closed here.
bool writeAll(int fd, const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen, int passFd) {
    while (headLen + bodyLen > 0) {
        iovec iov[2];
        int count = 0;
        if (headLen > 0) iov[count++] = iovec{const_cast<uint8_t*>(head), headLen};
        if (bodyLen > 0) iov[count++] = iovec{const_cast<uint8_t*>(body), bodyLen};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (passFd >= 0) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Cleared only after a successful send: an interrupted call still carries the descriptor
        // on its retry, and a partial send does not pass it twice.
        passFd = -1;
        // Uses up the head first, then the body. With a head of 4, a body of 10 and k = 6, the
        // head is finished, k drops to 2 and 8 body bytes remain.
        const size_t fromHead = std::min(size_t(k), headLen);
        head += fromHead;
        headLen -= fromHead;
        k -= ssize_t(fromHead);
        body += k;
        bodyLen -= size_t(k);
    }
    return true;
}

// Fills exactly n bytes or returns false. Descriptors put in fds belong to the caller, including
// those gathered before a failure.
bool readAll(int fd, uint8_t* p, size_t n, std::vector<int>* fds) {
    while (n > 0) {
        iovec iov{p, n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t k = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // cmsg_len includes the header, so that is taken off first; 8 bytes of payload
                // give two descriptors.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int got;
                    std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    // The limit counts what fds already holds, so it spans all reads of a message.
                    // Descriptors nobody takes are closed, or they would leak in this process.
                    if (fds && fds->size() < 4)
                        fds->push_back(got);
                    else
                        ::close(got);
                }
            }
        }
        // End of stream, whether between messages or inside one; the caller sees false for both.
        if (k == 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

}  // namespace

bool sendMessage(int fd, const std::vector<uint8_t>& body, int passFd) {
    // Checked before any byte leaves, so a refused message does not disturb the stream. A failure
    // later may leave half a message sent, after which the connection cannot carry another.
    if (body.size() > kMaxMessage) return false;
    platform::crashpoint::step("send", "spooler message");
    std::vector<uint8_t> head;
    platform::bytes::ByteWriter(head).u32(uint32_t(body.size()));
    return writeAll(fd, head.data(), head.size(), body.data(), body.size(), passFd);
}

bool recvMessage(int fd, std::vector<uint8_t>& body, std::vector<int>* fds) {
    uint8_t head[4];
    // fds is passed here too because the sender attaches its descriptor to the first bytes, which
    // are the header.
    if (!readAll(fd, head, 4, fds)) return false;
    const uint32_t n = platform::bytes::ByteReader(head, 4).u32();
    // The body is left unread, so the stream no longer stands at a message start and cannot be
    // used for further messages.
    if (n > kMaxMessage) return false;
    // Memory grows with the bytes that really arrive, not with what the header claims.
    constexpr size_t kStep = size_t(1) << 20;
    body.clear();
    // A length of 2.5 MiB is read as 1, 1 and 0.5 MiB; a length of 0 skips the loop and succeeds
    // with an empty body.
    while (body.size() < n) {
        const size_t have = body.size();
        const size_t step = std::min<size_t>(n - have, kStep);
        body.resize(have + step);
        // The address is worked out anew each round because resize may move the buffer. On failure
        // body keeps a partial message that must not be parsed.
        if (!readAll(fd, body.data() + have, step, fds)) return false;
    }
    return true;
}

}  // namespace platform::spooler::wire
