// The "Local Port" monitor (localmon.dll): ports that write to a device or a
// file of this machine:
//   LPT1: .. LPT3:   the parallel printers /dev/lp0 .. /dev/lp2
//   COM1: .. COM4:   the serial lines /dev/ttyS0 .. /dev/ttyS3
//   NUL:             takes every job and keeps nothing
//   C:\...\name.prn  a file (below the system root); each job replaces it
// FILE: (the "print to file" prompt) has no counterpart here and refuses
// jobs. The ports are the values of the key "Ports" (a port name may hold
// backslashes). Ports are added with XcvData "AddPort" (the port name, UTF-16 with
// its NUL) or AddPortEx level 1 and removed with "DeletePort" or DeletePort;
// "PortExists" answers a DWORD 0 or 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/monitors/MonitorKit.h"
#include "platform/text/Text.h"

using namespace platform::spooler;
using namespace platform::spooler::monitors;
namespace win = platform::win;

namespace {

// Implements a print monitor as a table of functions over a registry-backed list of port names.
// InitializePrintMonitor2 binds the registry, seeds the list and fills the table. A job then
// passes through openPort, startDocPort, writePort, endDocPort and closePort, with an OpenPort as
// the handle between them. Ports are added and removed by two routes, the monitor calls and the
// Xcv calls, which meet in addPort and removePort.
constexpr char16_t kMonitorName[] = u"Local Port";
MonitorRegistry gReg;
// Has static storage because InitializePrintMonitor2 returns its address, which the caller goes on
// using; the same address serves as the monitor handle.
MONITOR2 gTable{};
// Makes the lookup and the following write one step in addPort and removePort. findPort must not
// lock it as well: both call it with the mutex held, and std::mutex is not recursive.
std::mutex gMu;

// Returns the spelling in the store, not the caller's: "lpt1:" finds "LPT1:". Callers pass that
// spelling on to the registry or keep it in the handle.
std::optional<std::u16string> findPort(const std::u16string& name) {
    for (const auto& k : gReg.valueNames(u"Ports"))
        if (platform::text::equalsIgnoreCase(k, name)) return k;
    return std::nullopt;
}

// Checks the form of the name, not that a target exists. A name without a backslash passes even if
// targetOf has no target for it, and its jobs are then refused in startDocPort.
bool validPortName(const std::u16string& name) {
    if (name.empty() || name.size() > 259) return false;
    for (char16_t c : name)
        if (c == u',' || c < 0x20) return false;
    // A file port is a Windows path that stays below the system root.
    if (name.find(u'\\') != std::u16string::npos) return platform::paths::toNative(name).has_value();
    return true;
}

// The native target of a port; empty for NUL:, nullopt when there is none.
std::optional<std::string> targetOf(const std::u16string& port) {
    const std::u16string up = platform::text::upper(port);
    if (up == u"NUL:" || up == u"NUL") return std::string();
    // The length of 5 allows exactly one digit, 1 to 9, and device numbers start at 0: "LPT1:"
    // gives /dev/lp0 and "com2:" gives /dev/ttyS1, while "LPT10:" has no target.
    if (up.size() == 5 && up.compare(0, 3, u"LPT") == 0 && up[4] == u':' && up[3] >= u'1' && up[3] <= u'9')
        return "/dev/lp" + std::to_string(up[3] - u'1');
    if (up.size() == 5 && up.compare(0, 3, u"COM") == 0 && up[4] == u':' && up[3] >= u'1' && up[3] <= u'9')
        return "/dev/ttyS" + std::to_string(up[3] - u'1');
    if (port.find(u'\\') != std::u16string::npos) {
        if (auto p = platform::paths::toNative(port)) return p->string();
    }
    return std::nullopt;
}

// State of one opened port, owned by the handle from openPort until closePort deletes it. fd is -1
// while no device or file is open; discard is set per job by startDocPort, for a port that has no
// descriptor at all.
struct OpenPort {
    std::u16string name;
    int fd = -1;
    bool discard = false;
};

PM_BOOL enumPorts(PM_HANDLE, char16_t*, uint32_t level, uint8_t* buf, uint32_t cbBuf, uint32_t* pcbNeeded,
                  uint32_t* pcReturned) {
    std::vector<PortEntry> ports;
    // Read from the registry on each call, so an added or removed port needs no cache to be
    // refreshed.
    for (const auto& k : gReg.valueNames(u"Ports")) ports.push_back({k, kMonitorName, kMonitorName, PORT_TYPE_WRITE});
    return packPorts(ports, level, buf, cbBuf, pcbNeeded, pcReturned);
}

// Only looks the name up and allocates the handle; the device is not touched until startDocPort.
// Opening "LPT1:" therefore succeeds on a machine without /dev/lp0, and the job is what fails.
PM_BOOL openPort(PM_HANDLE, char16_t* name, PM_HANDLE* handle) {
    const auto stored = name ? findPort(name) : std::nullopt;
    if (!stored || !handle) {
        pm_set_last_error(win::ERROR_UNKNOWN_PORT);
        return PM_FALSE;
    }
    *handle = new OpenPort{*stored};
    return PM_TRUE;
}

PM_BOOL startDocPort(PM_HANDLE h, char16_t*, uint32_t, uint32_t, uint8_t*) {
    auto* p = static_cast<OpenPort*>(h);
    if (!p) return PM_FALSE;
    // A job that was started but not ended leaves its descriptor here; without this close it would
    // leak when the new one is stored.
    if (p->fd >= 0) ::close(p->fd);
    p->fd = -1;
    const auto target = targetOf(p->name);
    if (!target) {
        pm_set_last_error(win::ERROR_NOT_SUPPORTED);
        return PM_FALSE;
    }
    p->discard = target->empty();
    if (p->discard) return PM_TRUE;
    // The backslash marks a file port, as in targetOf. Only files get O_CREAT and O_TRUNC: a
    // missing device must fail rather than become an ordinary file under /dev. O_NOCTTY keeps a
    // serial line from becoming the controlling terminal.
    const bool file = p->name.find(u'\\') != std::u16string::npos;
    // The result can be ignored because the open below fails too if the folder is missing, and its
    // errno is what gets reported.
    if (file) (void)platform::paths::ensureDir(std::filesystem::path(*target).parent_path());
    // A printer's output (a port), not kept state.
    p->fd = ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (file ? O_CREAT | O_TRUNC : 0), 0644);
    if (p->fd < 0) {
        pm_set_last_error(win::fromErrno(errno));
        return PM_FALSE;
    }
    return PM_TRUE;
}

PM_BOOL writePort(PM_HANDLE h, uint8_t* buf, uint32_t cb, uint32_t* written) {
    auto* p = static_cast<OpenPort*>(h);
    if (written) *written = 0;
    if (!p) return PM_FALSE;
    if (p->discard) {
        if (written) *written = cb;
        return PM_TRUE;
    }
    // write may take less than asked, so the loop goes on from where it stopped: of 10000 bytes
    // with 4096 taken, the next call starts at buf + 4096 with 5904 left. An interrupted call is
    // repeated without progress, and on failure the caller learns how many bytes went out.
    size_t done = 0;
    while (done < cb) {
        const ssize_t k = ::write(p->fd, buf + done, cb - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            pm_set_last_error(win::fromErrno(errno));
            if (written) *written = uint32_t(done);
            return PM_FALSE;
        }
        done += size_t(k);
    }
    if (written) *written = cb;
    return PM_TRUE;
}

PM_BOOL endDocPort(PM_HANDLE h) {
    auto* p = static_cast<OpenPort*>(h);
    if (!p) return PM_FALSE;
    bool ok = true;
    if (p->fd >= 0) {
        // Some file systems report a failed write only at close, so its result decides the job's
        // end. Setting fd to -1 keeps closePort from closing a number that may by then belong to
        // another file.
        ok = ::close(p->fd) == 0;
        p->fd = -1;
    }
    return ok ? PM_TRUE : PM_FALSE;
}

PM_BOOL closePort(PM_HANDLE h) {
    auto* p = static_cast<OpenPort*>(h);
    if (!p) return PM_FALSE;
    if (p->fd >= 0) ::close(p->fd);
    delete p;
    return PM_TRUE;
}

// Returns the error code instead of setting it, since addPortEx turns it into the last error while
// xcvDataPort hands it back directly. The port is stored as a value name with empty data.
uint32_t addPort(const std::u16string& name) {
    if (!validPortName(name)) return win::ERROR_INVALID_PARAMETER;
    std::lock_guard lock(gMu);
    if (findPort(name)) return win::ERROR_ALREADY_EXISTS;
    return uint32_t(gReg.setString(u"Ports", name, u""));
}

// Handles already open are not affected: each holds its own copy of the name, and targetOf works
// from that without consulting the registry.
uint32_t removePort(const std::u16string& name) {
    std::lock_guard lock(gMu);
    const auto stored = findPort(name);
    if (!stored) return win::ERROR_UNKNOWN_PORT;
    return uint32_t(gReg.deleteValue(u"Ports", *stored));
}

PM_BOOL addPortEx(PM_HANDLE, char16_t*, uint32_t level, uint8_t* buffer, char16_t*) {
    if (level != 1 || !buffer) {
        pm_set_last_error(ERROR_INVALID_LEVEL);
        return PM_FALSE;
    }
    // The level must be checked first, since it tells that the buffer holds a PORT_INFO_1W.
    // Copying the structure out avoids relying on the buffer's alignment.
    PORT_INFO_1W info;
    std::memcpy(&info, buffer, sizeof(info));
    const uint32_t err = addPort(textOf(info.pName));
    if (err) pm_set_last_error(err);
    return err ? PM_FALSE : PM_TRUE;
}

PM_BOOL deletePort(PM_HANDLE, char16_t*, void*, char16_t* name) {
    const uint32_t err = removePort(textOf(name));
    if (err) pm_set_last_error(err);
    return err ? PM_FALSE : PM_TRUE;
}

// The handle is no pointer but the access mask in the low 32 bits with bit 32 set, so even access
// 0 gives a non-null handle, 0x100000000. It must not be passed to the job functions, which
// dereference theirs.
PM_BOOL xcvOpenPort(PM_HANDLE, const char16_t*, uint32_t access, PM_HANDLE* out) {
    if (!out) return PM_FALSE;
    *out = reinterpret_cast<PM_HANDLE>(uintptr_t(access) | uintptr_t(1) << 32);
    return PM_TRUE;
}

std::u16string textFrom(const uint8_t* in, uint32_t cb) {
    return platform::bytes::ByteReader(in, cb).unitsToNul();
}

uint32_t xcvDataPort(PM_HANDLE h, const char16_t* dataName, uint8_t* in, uint32_t cbIn, uint8_t* out,
                     uint32_t cbOut, uint32_t* needed) {
    // The cast to 32 bits drops the marker bit and leaves the mask granted at xcvOpenPort.
    const uint32_t access = uint32_t(reinterpret_cast<uintptr_t>(h));
    const std::u16string name = textOf(dataName);
    if (needed) *needed = 0;
    if (name == u"AddPort" || name == u"DeletePort") {
        if (!(access & SERVER_ACCESS_ADMINISTER)) return win::ERROR_ACCESS_DENIED;
        if (!in) return win::ERROR_INVALID_PARAMETER;
        const std::u16string port = textFrom(in, cbIn);
        return name == u"AddPort" ? addPort(port) : removePort(port);
    }
    if (name == u"PortExists") {
        if (!in) return win::ERROR_INVALID_PARAMETER;
        const uint32_t exists = findPort(textFrom(in, cbIn)) ? 1 : 0;
        // Set before the size check, so a caller can ask with no buffer, learn the size and call
        // again.
        if (needed) *needed = 4;
        if (!out || cbOut < 4) return win::ERROR_INSUFFICIENT_BUFFER;
        std::vector<uint8_t> bytes;
        platform::bytes::ByteWriter(bytes).u32(exists);
        std::memcpy(out, bytes.data(), bytes.size());
        return 0;
    }
    if (name == u"MonitorUI") {
        const std::u16string ui = u"localui.dll";
        // The size is in bytes and includes the NUL: 11 characters plus one, times 2, makes 24.
        const uint32_t size = uint32_t(2 * (ui.size() + 1));
        if (needed) *needed = size;
        if (!out || cbOut < size) return win::ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(out, ui.c_str(), size);
        return 0;
    }
    return win::ERROR_NOT_SUPPORTED;
}

PM_BOOL xcvClosePort(PM_HANDLE) { return PM_TRUE; }

}  // namespace

extern "C" __attribute__((visibility("default"))) MONITOR2* InitializePrintMonitor2(MONITORINIT* init,
                                                                                    PM_HANDLE* hMonitor) {
    if (!init || !init->pMonitorReg || !init->hckRegistryRoot) {
        pm_set_last_error(win::ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    gReg = MonitorRegistry(init);
    // Seeds the defaults only when the key itself is missing. Ports deleted later stay deleted
    // after a restart, even if the key has become empty.
    if (!gReg.exists(u"Ports")) {
        gReg.create(u"Ports");
        for (const char16_t* p : {u"LPT1:", u"LPT2:", u"LPT3:", u"COM1:", u"COM2:", u"COM3:", u"COM4:", u"FILE:",
                                  u"NUL:"})
            gReg.setString(u"Ports", p, u"");
    }
    // Starts from a cleared table, so entries not assigned below stay null.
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
    if (hMonitor) *hMonitor = &gTable;
    return &gTable;
}
