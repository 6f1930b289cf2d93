// The Standard TCP/IP port monitor ("Standard TCP/IP Port", tcpmon.dll):
// raw TCP and LPR output. Its ports live under the monitor's registry root,
// "Ports\<port>", with the values Protocol (1 raw, 2 LPR), Version, HostName,
// IPAddress, HWAddress, PortNumber, Queue, "SNMP Community", "SNMP Enabled",
// "SNMP Index", "Double Spool" and "Byte Count"; a port's settings are read
// again each time it is opened, so changes made in the registry count.
// Ports are added and configured through XcvData ("AddPort", "ConfigPort",
// "DeletePort" with PORT_DATA_1 / DELETE_PORT_DATA_1, "GetConfigInfo" with
// CONFIG_INFO_DATA_1 giving PORT_DATA_1, "MonitorUI") or AddPortEx (level 1:
// a raw port on 9100 without an address yet).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/WinError.h"
#include "platform/PollTime.h"
#include "platform/paths/Paths.h"
#include "platform/lpr/LprControl.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "platform/spooler/monitors/MonitorKit.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"

using namespace platform::spooler;
using namespace platform::spooler::monitors;
namespace win = platform::win;

namespace {

constexpr char16_t kMonitorDll[] = u"TCPMON.DLL";
constexpr char16_t kDescription[] = u"Standard TCP/IP Port";
// The limits apply differently: the connect limit to each address tried, the send limit to each
// wait for room, the acknowledgement limit to each reply, and the close limit to the whole wait
// after a raw job.
constexpr int kConnectTimeoutMs = 20000;
constexpr int kSendTimeoutMs = 90000;
constexpr int kAckTimeoutMs = 60000;
constexpr int kCloseWaitMs = 10000;

struct PortConfig {
    std::u16string name;
    uint32_t protocol = PROTOCOL_RAWTCP_TYPE;
    uint32_t version = 1;
    std::u16string hostName;
    std::u16string ipAddress;
    uint32_t portNumber = 0;
    std::u16string queue;
    std::u16string snmpCommunity = u"public";
    uint32_t snmpEnabled = 0;
    uint32_t snmpIndex = 1;
    uint32_t doubleSpool = 0;
    uint32_t byteCount = 1;

    // Turns zero or an out-of-range number into the protocol's default: 0 or 70000 gives 515 for
    // LPR and 9100 otherwise, while 9101 is used as it is.
    uint16_t tcpPort() const {
        if (portNumber > 0 && portNumber < 65536) return uint16_t(portNumber);
        return protocol == PROTOCOL_LPR_TYPE ? 515 : 9100;
    }
    // The host name wins over the IP address when both are set. The result is empty only if both
    // are, which connectTo reports as host not found.
    std::string address() const {
        return platform::text::toUtf8(!hostName.empty() ? hostName : ipAddress, platform::text::substitute);
    }
};

// Held from the findPort lookup through the registry write, so two requests cannot both find the
// same name free. The helpers below do not lock it themselves; the entry functions do, and it is
// not recursive.
std::mutex gMu;  // port additions, changes and deletions
MonitorRegistry gReg;
// Static storage keeps the table alive after InitializePrintMonitor2 returns its address.
MONITOR2 gTable{};

// The name goes into the path unescaped, which is why validPortName turns down backslashes.
std::u16string portKey(const std::u16string& name) { return u"Ports\\" + name; }

// A backslash would make a nested key. The length limit is exclusive, leaving room for the
// terminator in a field of MAX_PORTNAME_LEN units.
bool validPortName(const std::u16string& name) {
    if (name.empty() || name.size() >= MAX_PORTNAME_LEN) return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u',' || c < 0x20) return false;
    return true;
}

// Walks all port keys and returns the name as stored, not as asked for: a search for "ip_a" can
// return "IP_A". Callers go on with the stored spelling, so keys and handles agree on one form.
std::optional<std::u16string> findPort(const std::u16string& name) {
    for (const auto& k : gReg.keys(u"Ports"))
        if (platform::text::equalsIgnoreCase(k, name)) return k;
    return std::nullopt;
}

// Leaves c untouched when the port is unknown. Otherwise it starts from a fresh PortConfig, so
// nothing from an earlier load survives, and each missing or unreadable value gets its fallback.
bool loadPort(const std::u16string& name, PortConfig& c) {
    const auto stored = findPort(name);
    if (!stored) return false;
    const std::u16string key = portKey(*stored);
    c = PortConfig{};
    c.name = *stored;
    c.protocol = gReg.getDword(key, u"Protocol").value_or(PROTOCOL_RAWTCP_TYPE);
    c.version = gReg.getDword(key, u"Version").value_or(1);
    c.hostName = gReg.getString(key, u"HostName").value_or(u"");
    c.ipAddress = gReg.getString(key, u"IPAddress").value_or(u"");
    c.portNumber = gReg.getDword(key, u"PortNumber").value_or(0);
    c.queue = gReg.getString(key, u"Queue").value_or(u"");
    c.snmpCommunity = gReg.getString(key, u"SNMP Community").value_or(u"");
    c.snmpEnabled = gReg.getDword(key, u"SNMP Enabled").value_or(0);
    c.snmpIndex = gReg.getDword(key, u"SNMP Index").value_or(1);
    c.doubleSpool = gReg.getDword(key, u"Double Spool").value_or(0);
    c.byteCount = gReg.getDword(key, u"Byte Count").value_or(1);
    return true;
}

// Writes one value at a time and stops at the first failure, returning the registry's code; values
// already written stay. The caller holds gMu and has validated the name.
uint32_t savePort(const PortConfig& c) {
    const std::u16string key = portKey(c.name);
    int32_t rc = gReg.create(key);
    if (rc != 0) return uint32_t(rc);
    const std::pair<const char16_t*, uint32_t> numbers[] = {
        {u"Protocol", c.protocol},       {u"Version", c.version},         {u"PortNumber", c.portNumber},
        {u"SNMP Enabled", c.snmpEnabled}, {u"SNMP Index", c.snmpIndex}, {u"Double Spool", c.doubleSpool},
        {u"Byte Count", c.byteCount},
    };
    for (const auto& [n, v] : numbers)
        if ((rc = gReg.setDword(key, n, v)) != 0) return uint32_t(rc);
    const std::pair<const char16_t*, const std::u16string*> texts[] = {
        {u"HostName", &c.hostName},
        {u"IPAddress", &c.ipAddress},
        {u"Queue", &c.queue},
        {u"SNMP Community", &c.snmpCommunity},
    };
    for (const auto& [n, v] : texts)
        if ((rc = gReg.setString(key, n, *v)) != 0) return uint32_t(rc);
    if ((rc = gReg.setString(key, u"HWAddress", u"")) != 0) return uint32_t(rc);
    return 0;
}

// Only copies, so checkConfig has to judge the result. A version of 0 becomes 1. The record
// carries no byte count, which therefore keeps its default of 1 until ConfigPort puts the stored
// one back.
PortConfig fromPortData(const PortData1& d) {
    PortConfig c;
    c.name = d.sztPortName;
    c.protocol = d.dwProtocol;
    c.version = d.dwVersion ? d.dwVersion : 1;
    c.hostName = d.sztHostAddress;
    c.ipAddress = d.sztIPAddress;
    c.portNumber = d.dwPortNumber;
    c.queue = d.sztQueue;
    c.snmpCommunity = d.sztSNMPCommunity;
    c.snmpEnabled = d.dwSNMPEnabled;
    c.snmpIndex = d.dwSNMPDevIndex;
    c.doubleSpool = d.dwDoubleSpool;
    return c;
}

PortData1 toPortData(const PortConfig& c) {
    PortData1 d;
    d.sztPortName = c.name;
    d.dwVersion = c.version;
    d.dwProtocol = c.protocol;
    // A port known only by IP address still shows a host here. Sending the record back through
    // ConfigPort then stores that address as the host name too.
    d.sztHostAddress = !c.hostName.empty() ? c.hostName : c.ipAddress;
    d.sztSNMPCommunity = c.snmpCommunity;
    d.dwDoubleSpool = c.doubleSpool;
    d.sztQueue = c.queue;
    d.sztIPAddress = c.ipAddress;
    d.dwPortNumber = c.portNumber;
    d.dwSNMPEnabled = c.snmpEnabled;
    d.dwSNMPDevIndex = c.snmpIndex;
    return d;
}

// Port number 0 passes, since tcpPort replaces it with the default. LPR also needs a queue,
// because the receive-job command names one. AddPortEx does not come through here, so its ports
// may lack an address.
uint32_t checkConfig(const PortConfig& c) {
    if (!validPortName(c.name)) return win::ERROR_INVALID_PARAMETER;
    if (c.protocol != PROTOCOL_RAWTCP_TYPE && c.protocol != PROTOCOL_LPR_TYPE) return win::ERROR_INVALID_PARAMETER;
    if (c.hostName.empty() && c.ipAddress.empty()) return win::ERROR_INVALID_PARAMETER;
    if (c.portNumber > 65535) return win::ERROR_INVALID_PARAMETER;
    if (c.protocol == PROTOCOL_LPR_TYPE && c.queue.empty()) return win::ERROR_INVALID_PARAMETER;
    return 0;
}

// --- sockets ---------------------------------------------------------------------------------

uint32_t connectTo(const PortConfig& c, int& out) {
    // The caller gets a descriptor to close only when the result is 0; on every failure this stays
    // -1.
    out = -1;
    const std::string host = c.address();
    if (host.empty()) return win::WSAHOST_NOT_FOUND;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(c.tcpPort());
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0 || !res) return gai == EAI_AGAIN ? win::WSATRY_AGAIN : win::WSAHOST_NOT_FOUND;
    // Reported if no socket could be created for any address. Otherwise the error of the last
    // failed attempt replaces it: when the first address times out and the second is refused, the
    // refusal is returned.
    uint32_t err = win::WSAECONNREFUSED;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // The socket stays non-blocking after connecting, so the code that sends must be ready for
        // EAGAIN and wait with poll.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, kConnectTimeoutMs);
            if (rc == 0) {
                err = win::WSAETIMEDOUT;
                ::close(fd);
                continue;
            }
            // A failed connect also makes the socket writable, so only SO_ERROR tells the outcome.
            // It is copied to errno because the shared failure branch below reads it from there.
            int so = 0;
            socklen_t len = sizeof(so);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
            rc = so == 0 ? 0 : -1;
            errno = so;
        }
        if (rc != 0) {
            err = win::wsaFromErrno(errno);
            ::close(fd);
            continue;
        }
        out = fd;
        err = 0;
        break;
    }
    ::freeaddrinfo(res);
    return err;
}

// Sends everything, waiting for room at most kSendTimeoutMs at a time.
uint32_t sendAll(int fd, const uint8_t* p, size_t n, size_t* sent) {
    *sent = 0;
    while (*sent < n) {
        // MSG_NOSIGNAL turns a connection closed by the device into an error code; without it
        // SIGPIPE could end the whole process.
        const ssize_t k = ::send(fd, p + *sent, n - *sent, MSG_NOSIGNAL);
        if (k > 0) {
            *sent += size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            const int pr = ::poll(&pf, 1, kSendTimeoutMs);
            // The limit restarts with each wait, so a slow device that keeps taking data can run
            // far longer in total. *sent still holds what was accepted before the timeout.
            if (pr == 0) return win::WSAETIMEDOUT;
            if (pr < 0 && errno != EINTR) return win::wsaFromErrno(errno);
            continue;
        }
        return win::wsaFromErrno(errno);
    }
    return 0;
}

// The LPR receiver answers each step with one byte, zero for accepted. A nonzero byte is a
// refusal, and a connection closed without a byte counts as a reset.
uint32_t readAck(int fd) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, kAckTimeoutMs) <= 0) return win::WSAETIMEDOUT;
    uint8_t b = 1;
    const ssize_t k = ::recv(fd, &b, 1, 0);
    if (k != 1) return win::WSAECONNRESET;
    return b == 0 ? 0 : win::ERROR_INVALID_PARAMETER;
}

// --- open ports ----------------------------------------------------------------------------------

struct OpenPort {
    std::u16string name;
    PortConfig config;
    int sock = -1;
    int spool = -1;  // LPR: the job's data, counted before it is sent
    uint64_t spooled = 0;
    uint32_t jobId = 0;
    std::u16string printer;
    std::u16string user;
    std::u16string document;
    // Set as the last step of a successful startDocPort and cleared by closeJob; writePort refuses
    // data while it is false.
    bool inJob = false;
};

struct Xcv {
    std::u16string port;  // empty: the monitor itself
    uint32_t access = 0;
};

// May be called repeatedly. Resetting the descriptors to -1 keeps a later call, such as the one in
// closePort, from closing a number the process has since reused.
void closeJob(OpenPort& p) {
    if (p.sock >= 0) ::close(p.sock);
    if (p.spool >= 0) ::close(p.spool);
    p.sock = -1;
    p.spool = -1;
    p.spooled = 0;
    p.inJob = false;
}

uint32_t sendLprJob(OpenPort& p) {
    namespace text = platform::text;
    // A queue name that would break the command is refused, never changed.
    const auto receiveJob = platform::lpr::receiveJobCommand(text::toUtf8(p.config.queue, text::substitute));
    // Checked before connecting, so a refused queue name costs no network traffic.
    if (!receiveJob) return win::ERROR_INVALID_PARAMETER;
    int fd = -1;
    uint32_t err = connectTo(p.config, fd);
    if (err) return err;
    const platform::lpr::ControlFile lpr = platform::lpr::controlFile(
        p.jobId, text::toUtf8(platform::system::computerName(), text::substitute),
        text::toUtf8(p.user, text::substitute), text::toUtf8(p.document, text::substitute), {"nobody", false});

    // Sends one step and waits for its answer, so a result of 0 means the receiver accepted it and
    // the next step may follow.
    auto command = [&](const std::string& line) -> uint32_t {
        size_t sent = 0;
        uint32_t e = sendAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size(), &sent);
        return e ? e : readAck(fd);
    };
    // Runs once; it lets every failing step break out to the single close below.
    do {
        if ((err = command(*receiveJob))) break;
        if ((err = command(platform::lpr::controlFileCommand(lpr)))) break;
        // The zero byte ends the control file and is not part of its text; the receiver
        // acknowledges after it.
        if ((err = command(lpr.text + '\0'))) break;
        if ((err = command(platform::lpr::dataFileCommand(lpr, p.spooled)))) break;
        // sendfile reads from this offset and advances it, so the spool needs no rewind although
        // writing left its position at the end. An empty job skips the loop.
        off_t off = 0;
        while (uint64_t(off) < p.spooled) {
            // At most 1 GiB is asked for per call: 2.5 GiB takes at least three calls, the last
            // for 0.5 GiB. A short transfer simply continues from the new offset.
            const ssize_t k =
                ::sendfile(fd, p.spool, &off, size_t(std::min<uint64_t>(p.spooled - uint64_t(off), 1u << 30)));
            if (k > 0) continue;
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                if (::poll(&pf, 1, kSendTimeoutMs) <= 0) {
                    err = win::WSAETIMEDOUT;
                    break;
                }
                continue;
            }
            // A result of 0 means the spool ended before the announced length. errno is not set
            // then, so a fixed code is used.
            err = k < 0 ? win::wsaFromErrno(errno) : win::WSAECONNRESET;
            break;
        }
        // The breaks above leave only the transfer loop; this one skips the final zero byte, which
        // would otherwise follow incomplete data.
        if (err) break;
        err = command(std::string(1, '\0'));
    } while (false);
    ::close(fd);
    return err;
}

// --- MONITOR2 entries ------------------------------------------------------------------------------

PM_BOOL enumPorts(PM_HANDLE, char16_t*, uint32_t level, uint8_t* buf, uint32_t cbBuf, uint32_t* pcbNeeded,
                  uint32_t* pcReturned) {
    std::vector<PortEntry> ports;
    for (const auto& k : gReg.keys(u"Ports"))
        ports.push_back({k, kMonitorDll, kDescription, PORT_TYPE_WRITE | PORT_TYPE_READ});
    return packPorts(ports, level, buf, cbBuf, pcbNeeded, pcReturned);
}

// Only resolves the name and allocates the state; nothing is connected or loaded until
// startDocPort. The caller owns the handle and must give it to closePort.
PM_BOOL openPort(PM_HANDLE, char16_t* name, PM_HANDLE* handle) {
    if (!name || !handle) {
        pm_set_last_error(win::ERROR_INVALID_PARAMETER);
        return PM_FALSE;
    }
    const auto stored = findPort(name);
    if (!stored) {
        pm_set_last_error(win::ERROR_UNKNOWN_PORT);
        return PM_FALSE;
    }
    auto* p = new OpenPort;
    p->name = *stored;
    *handle = p;
    return PM_TRUE;
}

PM_BOOL startDocPort(PM_HANDLE h, char16_t* printer, uint32_t jobId, uint32_t, uint8_t*) {
    auto* p = static_cast<OpenPort*>(h);
    if (!p) {
        pm_set_last_error(win::ERROR_INVALID_HANDLE);
        return PM_FALSE;
    }
    // Drops whatever a job that never reached endDocPort left behind, before its descriptors are
    // overwritten.
    closeJob(*p);
    if (!loadPort(p->name, p->config)) {
        pm_set_last_error(win::ERROR_UNKNOWN_PORT);
        return PM_FALSE;
    }
    p->jobId = jobId;
    p->printer = textOf(printer);
    p->user.clear();
    p->document.clear();
    // The job's owner and document name, from the spooler.
    PrinterHandle ph = nullptr;
    if (openPrinter(p->printer, &ph) == ERROR_SUCCESS) {
        JobInfo job;
        uint32_t needed = 0;
        // The first call passes no buffer and is expected to fail with the needed size; the second
        // fills the record. If either goes otherwise, user and document stay empty and the job
        // still prints.
        if (getJob(ph, jobId, 1, nullptr, 0, &needed) == ERROR_INSUFFICIENT_BUFFER &&
            getJob(ph, jobId, 1, &job, needed, &needed) == ERROR_SUCCESS) {
            p->user = job.pUserName.str();
            p->document = job.pDocument.str();
        }
        closePrinter(ph);
    }
    // LPR announces the data length before the data, so the job is collected in a file first and
    // the device is contacted only in endDocPort. A raw port connects here, so an unreachable
    // device is reported at the start.
    if (p->config.protocol == PROTOCOL_LPR_TYPE) {
        // An unnamed buffer of one transfer: gone with the process by design.
        p->spool = ::open(platform::paths::spoolDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (p->spool < 0) {
            pm_set_last_error(win::fromErrno(errno));
            return PM_FALSE;
        }
    } else {
        const uint32_t err = connectTo(p->config, p->sock);
        if (err) {
            pm_set_last_error(err);
            return PM_FALSE;
        }
        // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to
        // be acknowledged.
        const int one = 1;
        ::setsockopt(p->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    p->inJob = true;
    return PM_TRUE;
}

PM_BOOL writePort(PM_HANDLE h, uint8_t* buf, uint32_t cb, uint32_t* written) {
    auto* p = static_cast<OpenPort*>(h);
    if (written) *written = 0;
    if (!p || !p->inJob) {
        pm_set_last_error(win::ERROR_INVALID_HANDLE);
        return PM_FALSE;
    }
    if (p->spool >= 0) {
        size_t done = 0;
        // write may take only part of the buffer; the loop goes on from where it stopped.
        while (done < cb) {
            const ssize_t k = ::write(p->spool, buf + done, cb - done);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                pm_set_last_error(win::fromErrno(errno));
                if (written) *written = uint32_t(done);
                return PM_FALSE;
            }
            done += size_t(k);
        }
        p->spooled += done;
        if (written) *written = cb;
        return PM_TRUE;
    }
    size_t sent = 0;
    const uint32_t err = sendAll(p->sock, buf, cb, &sent);
    // Filled in on failure too, so the caller can tell how much of the buffer the socket took.
    if (written) *written = uint32_t(sent);
    if (err) {
        pm_set_last_error(err);
        return PM_FALSE;
    }
    return PM_TRUE;
}

// An LPR job is sent in full here, so its connection and protocol errors appear at this call. A
// raw job was already sent by writePort and only needs an orderly end.
PM_BOOL endDocPort(PM_HANDLE h) {
    auto* p = static_cast<OpenPort*>(h);
    if (!p) return PM_FALSE;
    uint32_t err = 0;
    if (p->inJob && p->spool >= 0) {
        err = sendLprJob(*p);
    } else if (p->inJob && p->sock >= 0) {
        // Tell the device the job is complete and give it time to take it.
        ::shutdown(p->sock, SHUT_WR);
        // One deadline covers the whole loop, so a device that keeps sending status data cannot
        // hold the port beyond 10 seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
        char sink[4096];
        for (;;) {
            const int left = platform::pollMilliseconds(until);
            if (left == 0) break;
            pollfd pf{p->sock, POLLIN, 0};
            if (::poll(&pf, 1, left) <= 0) break;
            // Incoming bytes are read and thrown away, because closing a socket with unread data
            // can reset the connection and lose output the device has not taken. A result of 0
            // means the device closed its side.
            const ssize_t k = ::recv(p->sock, sink, sizeof(sink), 0);
            if (k <= 0) break;
        }
    }
    // Runs after a failed transfer as well, so the spooled data is gone and a retry has to start
    // with a new startDocPort.
    closeJob(*p);
    if (err) {
        pm_set_last_error(err);
        return PM_FALSE;
    }
    return PM_TRUE;
}

// Closing in the middle of a job discards it: spooled LPR data is dropped without being sent.
PM_BOOL closePort(PM_HANDLE h) {
    auto* p = static_cast<OpenPort*>(h);
    if (!p) return PM_FALSE;
    closeJob(*p);
    delete p;
    return PM_TRUE;
}

PM_BOOL addPortEx(PM_HANDLE, char16_t*, uint32_t level, uint8_t* buffer, char16_t*) {
    if (level != 1 || !buffer) {
        pm_set_last_error(win::ERROR_INVALID_PARAMETER);
        return PM_FALSE;
    }
    PORT_INFO_1W info;
    // Copied out so that the caller's bytes need not be aligned for the structure.
    std::memcpy(&info, buffer, sizeof(info));
    PortConfig c;
    c.name = textOf(info.pName);
    if (!validPortName(c.name)) {
        pm_set_last_error(win::ERROR_INVALID_PARAMETER);
        return PM_FALSE;
    }
    std::lock_guard lock(gMu);
    if (findPort(c.name)) {
        pm_set_last_error(win::ERROR_ALREADY_EXISTS);
        return PM_FALSE;
    }
    // Saves a raw port with number 0, which tcpPort turns into 9100. Until ConfigPort supplies an
    // address, startDocPort fails on it with host not found.
    const uint32_t err = savePort(c);
    if (err) {
        pm_set_last_error(err);
        return PM_FALSE;
    }
    return PM_TRUE;
}

// Handles already open on the port stay allocated, but their next startDocPort reports an unknown
// port because loadPort no longer finds it.
PM_BOOL deletePort(PM_HANDLE, char16_t*, void*, char16_t* name) {
    std::lock_guard lock(gMu);
    const auto stored = name ? findPort(name) : std::nullopt;
    if (!stored) {
        pm_set_last_error(win::ERROR_UNKNOWN_PORT);
        return PM_FALSE;
    }
    gReg.removeTree(portKey(*stored));
    return PM_TRUE;
}

// A null object opens the monitor itself, leaving port empty. The requested access is only
// recorded here; xcvDataPort tests it for each command that changes ports.
PM_BOOL xcvOpenPort(PM_HANDLE, const char16_t* object, uint32_t access, PM_HANDLE* out) {
    if (!out) return PM_FALSE;
    auto* x = new Xcv;
    x->access = access;
    if (object) {
        const auto stored = findPort(object);
        if (!stored) {
            delete x;
            pm_set_last_error(win::ERROR_UNKNOWN_PORT);
            return PM_FALSE;
        }
        x->port = *stored;
    }
    *out = x;
    return PM_TRUE;
}

// Hands its error code back as the result, unlike the entries that set the last error. Names are
// compared exactly, including case, and an unknown one gives ERROR_NOT_SUPPORTED.
uint32_t xcvDataPort(PM_HANDLE h, const char16_t* dataName, uint8_t* in, uint32_t cbIn, uint8_t* out,
                     uint32_t cbOut, uint32_t* needed) {
    auto* x = static_cast<Xcv*>(h);
    if (!x || !dataName) return win::ERROR_INVALID_PARAMETER;
    const std::u16string name = dataName;
    const bool admin = x->access & SERVER_ACCESS_ADMINISTER;
    if (needed) *needed = 0;
    if (name == u"AddPort" || name == u"ConfigPort") {
        if (!admin) return win::ERROR_ACCESS_DENIED;
        PortData1 d;
        // A text filling its whole field has lost its NUL: refused, as it could not be given back.
        if (!in || !PortData1::fromBytes(in, cbIn, d) || !d.fits()) return win::ERROR_INVALID_PARAMETER;
        PortConfig c = fromPortData(d);
        if (const uint32_t e = checkConfig(c)) return e;
        std::lock_guard lock(gMu);
        const auto stored = findPort(c.name);
        if (name == u"AddPort" && stored) return win::ERROR_ALREADY_EXISTS;
        if (name == u"ConfigPort") {
            if (!stored) return win::ERROR_UNKNOWN_PORT;
            PortConfig old;
            loadPort(*stored, old);
            // Keeps the stored spelling and the byte count the request cannot carry: asking for
            // "ip_a" on a port stored as "IP_A" with byte count 0 rewrites "IP_A" and leaves the
            // 0.
            c.name = *stored;
            c.byteCount = old.byteCount;
        }
        return savePort(c);
    }
    if (name == u"DeletePort") {
        if (!admin) return win::ERROR_ACCESS_DENIED;
        DeletePortData1 d;
        if (!in || !DeletePortData1::fromBytes(in, cbIn, d)) return win::ERROR_INVALID_PARAMETER;
        std::lock_guard lock(gMu);
        const auto stored = findPort(d.psztPortName);
        if (!stored) return win::ERROR_UNKNOWN_PORT;
        return uint32_t(gReg.removeTree(portKey(*stored)));
    }
    if (name == u"GetConfigInfo") {
        ConfigInfoData1 ci;
        if (!in || !ConfigInfoData1::fromBytes(in, cbIn, ci) || ci.dwVersion != 1) return win::ERROR_INVALID_PARAMETER;
        // Needs a handle opened on a port, since the settings returned are those of that port and
        // not of one named in the input. Administrator access is not required.
        if (x->port.empty()) return win::ERROR_INVALID_PARAMETER;
        PortConfig c;
        if (!loadPort(x->port, c)) return win::ERROR_UNKNOWN_PORT;
        if (needed) *needed = PortData1::kSize;
        if (!out || cbOut < PortData1::kSize) return win::ERROR_INSUFFICIENT_BUFFER;
        const auto bytes = toPortData(c).toBytes();
        std::memcpy(out, bytes.data(), bytes.size());
        return 0;
    }
    if (name == u"MonitorUI") {
        const std::u16string ui = u"tcpmonui.dll";
        // Size in bytes with the terminator: 12 characters give 26.
        const uint32_t size = uint32_t(2 * (ui.size() + 1));
        if (needed) *needed = size;
        if (!out || cbOut < size) return win::ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(out, ui.c_str(), size);
        return 0;
    }
    return win::ERROR_NOT_SUPPORTED;
}

PM_BOOL xcvClosePort(PM_HANDLE h) {
    delete static_cast<Xcv*>(h);
    return PM_TRUE;
}

// Nothing to release: the table and registry object are static, and each open handle is freed by
// its own close function.
void shutdownMonitor(PM_HANDLE) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) MONITOR2* InitializePrintMonitor2(MONITORINIT* init,
                                                                                    PM_HANDLE* hMonitor) {
    if (!init || !init->pMonitorReg || !init->hckRegistryRoot) {
        pm_set_last_error(win::ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Must come before any table entry is used, because they all reach the registry through this
    // object.
    gReg = MonitorRegistry(init);
    gReg.create(u"Ports");
    // Zeroes the table first, so an entry not assigned below is null and not left over from an
    // earlier call.
    gTable = MONITOR2{};
    gTable.cbSize = sizeof(MONITOR2);
    gTable.pfnEnumPorts = enumPorts;
    gTable.pfnOpenPort = openPort;
    gTable.pfnStartDocPort = startDocPort;
    gTable.pfnWritePort = writePort;
    gTable.pfnEndDocPort = endDocPort;
    gTable.pfnClosePort = closePort;
    gTable.pfnAddPortEx = addPortEx;
    gTable.pfnDeletePort = deletePort;
    gTable.pfnXcvOpenPort = xcvOpenPort;
    gTable.pfnXcvDataPort = xcvDataPort;
    gTable.pfnXcvClosePort = xcvClosePort;
    gTable.pfnShutdown = shutdownMonitor;
    // The handle is just the table's address; the entries that receive it ignore it and work on
    // the shared gReg.
    if (hMonitor) *hMonitor = &gTable;
    return &gTable;
}
