// A port monitor for tests. Ports "TEST1:" and "TEST2:" ("EX1:" and "EX2:" in
// the MONITOREX build) plus
// any added with AddPortEx. Every call is appended to <root>/testmon.log,
// job data to <root>/testmon-<job id>.bin. The document name picks a
// behaviour:
//   crash...       StartDocPort kills the host process
//   hang...        WritePort never returns
//   refuse...      StartDocPort fails every time
//   refuse-once... StartDocPort fails the first time for a job
//   writefail-once...  the first WritePort of a job fails
//   delete...      StartDocPort deletes the job (SetJob) and fails
//   sent...        EndDocPort marks the job sent to the printer
// EnumPorts reports the monitor name "Test Monitor", or the value
// "MonitorName" under the monitor's registry key when set before it loads.
// Built twice: with InitializePrintMonitor2 (MONITOR2) and, with
// TESTMON_MONITOREX, with InitializePrintMonitor (MONITOREX).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/PortMonitor.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/monitors/MonitorKit.h"
#include "platform/text/Text.h"

using namespace platform::spooler;
using platform::text::substitute;
using platform::text::toUtf8;

namespace {

// Guards gPorts, the two job sets and the writes to the log file. It is not recursive and log()
// takes it, so log() must not be called while it is held.
std::mutex gMu;
#ifndef TESTMON_MONITOREX
// Ports are only ever added, and only in this process's memory: a newly started host process
// begins with these two again.
std::vector<std::u16string> gPorts = {u"TEST1:", u"TEST2:"};
#else
std::vector<std::u16string> gPorts = {u"EX1:", u"EX2:"};
#endif
// Jobs that have already had their one planned failure. A new host process starts with empty sets,
// so the same job would fail once more there.
std::set<uint32_t> gRefusedOnce, gWriteFailedOnce;
std::string gRegistryRoot;
// Replaced while the monitor initialises, before the function table is handed out; the port calls
// only read it.
std::u16string gMonitorName = u"Test Monitor";

// One opened port. Its address is the handle the spooler holds, from openPortImpl until closePort
// deletes it. The job fields are set anew by each StartDocPort, and out is open only while a
// document is being written.
struct Port {
    std::u16string name;
    uint32_t jobId = 0;
    std::u16string printer;
    std::u16string document;
    std::FILE* out = nullptr;
};

// Opens and closes the file for each line, so a line is already written out when the process then
// aborts or hangs.
void log(const std::string& line) {
    std::lock_guard lock(gMu);
    std::ofstream out(platform::paths::root() / "testmon.log", std::ios::app);
    out << line << "\n";
}

bool startsWith(const std::u16string& s, const char16_t* p) { return s.rfind(p, 0) == 0; }

PM_BOOL enumPortsImpl(uint32_t level, uint8_t* buf, uint32_t cbBuf, uint32_t* needed, uint32_t* returned) {
    std::vector<monitors::PortEntry> ports;
    {
        // The entries are copied under the lock and packed after it is released.
        std::lock_guard lock(gMu);
        for (const auto& p : gPorts) ports.push_back({p, gMonitorName, u"Test Port", PORT_TYPE_WRITE});
    }
    return monitors::packPorts(ports, level, buf, cbBuf, needed, returned);
}

// The name must match a listed port exactly, including case and the colon: "TEST1" doesn't open
// "TEST1:". A null name is an unknown port as well.
PM_BOOL openPortImpl(char16_t* name, PM_HANDLE* handle) {
    Port* port = nullptr;
    {
        std::lock_guard lock(gMu);
        for (const auto& p : gPorts) {
            if (name && p == name) {
                port = new Port;
                port->name = p;
                break;
            }
        }
    }
    if (!port) {
        pm_set_last_error(platform::win::ERROR_UNKNOWN_PORT);
        return PM_FALSE;
    }
    *handle = port;
    // Comes after the locked block, since log() takes the same mutex.
    log("OpenPort " + toUtf8(port->name, substitute));
    return PM_TRUE;
}

// Records the job, asks the spooler about it, logs, and only then acts on the document name, so
// that attempts which crash or are refused also show up in the log.
PM_BOOL startDocPort(PM_HANDLE h, char16_t* printer, uint32_t jobId, uint32_t level, uint8_t* info) {
    auto* p = static_cast<Port*>(h);
    p->jobId = jobId;
    p->printer = printer ? printer : u"";
    p->document.clear();
    // Only level 1 has the DOC_INFO_1W layout. At another level, or without a name, the document
    // stays empty and the job is handled normally.
    if (level == 1 && info) {
        const auto* doc = reinterpret_cast<DOC_INFO_1W*>(info);
        if (doc->pDocName) p->document = doc->pDocName;
    }
    const auto owner = currentJobOwner();
    // The job as the spooler shows it, asked from inside the call.
    std::string user = "?";
    uint32_t status = 0;
    {
        // The spooler has to answer these client calls while it waits for this StartDocPort. If
        // one of them fails, the log shows user "?" and status 0. The block closes the printer
        // handle before a behaviour runs.
        ScopedPrinter ph;
        if (openPrinter(p->printer, ph.put()) == ERROR_SUCCESS) {
            JobInfo j;
            uint32_t needed = 0;
            if (getJob(ph.get(), jobId, 2, nullptr, 0, &needed) == ERROR_INSUFFICIENT_BUFFER &&
                getJob(ph.get(), jobId, 2, &j, needed, &needed) == ERROR_SUCCESS) {
                user = toUtf8(j.pUserName.view(), substitute);
                status = j.Status;
            }
        }
    }
    // The owner's uid and the uid that the registry takes for the current user stand side by side,
    // so a test can compare them.
    log("StartDocPort " + toUtf8(p->name, substitute) + " " + toUtf8(p->printer, substitute) + " " +
        std::to_string(jobId) + " " + toUtf8(p->document, substitute) +
        " owner=" + (owner ? std::to_string(owner->uid) : "none") +
        " session=" + (owner ? std::to_string(owner->sessionId) : "none") + " hkcu=" +
        std::to_string(platform::registry::currentUserUid()) + " user=" + user + " status=" + std::to_string(status));
    if (startsWith(p->document, u"crash")) ::abort();
    // Must be tested before "refuse", which is a prefix of it and would otherwise catch these jobs
    // and refuse them every time.
    if (startsWith(p->document, u"refuse-once")) {
        std::lock_guard lock(gMu);
        // insert reports true only for a new id: job 7 is refused at its first start, and at its
        // retry it is found in the set and goes on to open its file.
        if (gRefusedOnce.insert(jobId).second) {
            pm_set_last_error(ERROR_NOT_READY);
            return PM_FALSE;
        }
    } else if (startsWith(p->document, u"refuse")) {
        pm_set_last_error(ERROR_NOT_READY);
        return PM_FALSE;
    }
    // Reports failure even when the deletion worked, and no data file is created for the job.
    if (startsWith(p->document, u"delete")) {
        ScopedPrinter ph;
        if (openPrinter(p->printer, ph.put()) == ERROR_SUCCESS)
            (void)setJob(ph.get(), jobId, 0, nullptr, JOB_CONTROL_DELETE);
        return PM_FALSE;
    }
    // "wb" empties an existing file, so after a retry the file holds only the last attempt's data.
    // Job 7 writes to testmon-7.bin.
    const auto file = platform::paths::root() / ("testmon-" + std::to_string(jobId) + ".bin");
    p->out = std::fopen(file.c_str(), "wb");
    return p->out ? PM_TRUE : PM_FALSE;
}

// Needs a StartDocPort that succeeded, as that opens p->out. The call is logged before a behaviour
// runs, so a write that hangs can still be seen in the log.
PM_BOOL writePort(PM_HANDLE h, uint8_t* buf, uint32_t cb, uint32_t* written) {
    auto* p = static_cast<Port*>(h);
    log("WritePort " + std::to_string(cb));
    if (startsWith(p->document, u"hang")) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1000));
    }
    if (startsWith(p->document, u"writefail-once")) {
        std::lock_guard lock(gMu);
        // Fails before anything reaches the file. When the job is tried again its id is in the
        // set, and the data is written normally.
        if (gWriteFailedOnce.insert(p->jobId).second) {
            *written = 0;
            return PM_FALSE;
        }
    }
    *written = uint32_t(std::fwrite(buf, 1, cb, p->out));
    return PM_TRUE;
}

PM_BOOL endDocPort(PM_HANDLE h) {
    auto* p = static_cast<Port*>(h);
    // Closing flushes the data, so the file is complete by the time the EndDocPort line appears in
    // the log.
    if (p->out) std::fclose(p->out);
    // Keeps closePort from closing the same file a second time.
    p->out = nullptr;
    log("EndDocPort " + std::to_string(p->jobId));
    // Level 0 with no record sends only the command and leaves the job's other settings alone.
    if (startsWith(p->document, u"sent")) {
        ScopedPrinter ph;
        if (openPrinter(p->printer, ph.put()) == ERROR_SUCCESS)
            (void)setJob(ph.get(), p->jobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
    }
    return PM_TRUE;
}

PM_BOOL closePort(PM_HANDLE h) {
    auto* p = static_cast<Port*>(h);
    log("ClosePort " + toUtf8(p->name, substitute));
    // Still open when a document was started but EndDocPort never came. After the delete the
    // handle must not be used again.
    if (p->out) std::fclose(p->out);
    delete p;
    return PM_TRUE;
}

// Accepts level 1 only, as the buffer is read as a PORT_INFO_1W. The name is copied into the list,
// so the buffer is not needed after the call.
PM_BOOL addPortExImpl(uint32_t level, uint8_t* buffer) {
    if (level != 1 || !buffer) return PM_FALSE;
    const auto* info = reinterpret_cast<PORT_INFO_1W*>(buffer);
    std::lock_guard lock(gMu);
    gPorts.push_back(info->pName ? info->pName : u"");
    return PM_TRUE;
}

#ifndef TESTMON_MONITOREX
// Static, because the spooler keeps using the table after the initialisation function has
// returned. Entries that are not filled in stay null.
MONITOR2 gTable{};
// The MONITOR2 forms take a monitor handle first. It is ignored here and in the other wrappers,
// because the monitor's state is global.
PM_BOOL enumPorts2(PM_HANDLE, char16_t*, uint32_t level, uint8_t* buf, uint32_t cb, uint32_t* n, uint32_t* r) {
    return enumPortsImpl(level, buf, cb, n, r);
}
PM_BOOL openPort2(PM_HANDLE, char16_t* name, PM_HANDLE* h) { return openPortImpl(name, h); }
PM_BOOL addPortEx2(PM_HANDLE, char16_t*, uint32_t level, uint8_t* buffer, char16_t*) {
    return addPortExImpl(level, buffer);
}
#else
MONITOREX gTableEx{};
// The MONITOREX forms have no monitor handle; otherwise they lead to the same shared functions, so
// both builds behave alike.
PM_BOOL enumPorts1(char16_t*, uint32_t level, uint8_t* buf, uint32_t cb, uint32_t* n, uint32_t* r) {
    return enumPortsImpl(level, buf, cb, n, r);
}
PM_BOOL openPort1(char16_t* name, PM_HANDLE* h) { return openPortImpl(name, h); }
PM_BOOL addPortEx1(char16_t*, uint32_t level, uint8_t* buffer, char16_t*) { return addPortExImpl(level, buffer); }
#endif

}  // namespace

#ifndef TESTMON_MONITOREX
extern "C" __attribute__((visibility("default"))) MONITOR2* InitializePrintMonitor2(MONITORINIT* init,
                                                                                    PM_HANDLE* hMonitor) {
    log(std::string("InitializePrintMonitor2 size=") + std::to_string(init ? init->cbSize : 0) +
        " local=" + std::to_string(init ? init->bLocal : 0));
    monitors::MonitorRegistry reg(init);
    // A missing or empty value keeps the default name.
    if (auto name = reg.getString(u"", u"MonitorName"); name && !name->empty()) gMonitorName = *name;
    gTable.cbSize = sizeof(MONITOR2);
    gTable.pfnEnumPorts = enumPorts2;
    gTable.pfnOpenPort = openPort2;
    // The calls that work on a port handle have the same signature in both interfaces, so they
    // need no wrapper.
    gTable.pfnStartDocPort = startDocPort;
    gTable.pfnWritePort = writePort;
    gTable.pfnEndDocPort = endDocPort;
    gTable.pfnClosePort = closePort;
    gTable.pfnAddPortEx = addPortEx2;
    *hMonitor = &gTable;
    // The handle set above is just the table's address; the wrappers never look at it.
    return &gTable;
}
#else
extern "C" __attribute__((visibility("default"))) MONITOREX* InitializePrintMonitor(char16_t* registryRoot) {
    gRegistryRoot = registryRoot ? toUtf8(registryRoot, substitute) : "";
    log("InitializePrintMonitor " + gRegistryRoot);
    platform::registry::Key root;
    // registryRoot is used as a path under the local machine root. If the key can't be opened, the
    // monitor still loads, with the default name.
    if (platform::registry::openKey(platform::registry::Root::localMachine(), registryRoot ? registryRoot : u"",
                                    platform::registry::KEY_READ, root) == 0) {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        // At least two bytes are needed for one UTF-16 unit. Reading stops at the terminating
        // zero, so that zero doesn't become part of the name.
        if (root.getValue(u"MonitorName", &type, data) == 0 && data.size() >= 2) {
            const std::u16string name = platform::bytes::ByteReader(data).unitsToNul();
            if (!name.empty()) gMonitorName = name;
        }
    }
    // The size is that of the inner MONITOR, not of the whole MONITOREX around it.
    gTableEx.dwMonitorSize = sizeof(MONITOR);
    gTableEx.Monitor.pfnEnumPorts = enumPorts1;
    gTableEx.Monitor.pfnOpenPort = openPort1;
    gTableEx.Monitor.pfnStartDocPort = startDocPort;
    gTableEx.Monitor.pfnWritePort = writePort;
    gTableEx.Monitor.pfnEndDocPort = endDocPort;
    gTableEx.Monitor.pfnClosePort = closePort;
    gTableEx.Monitor.pfnAddPortEx = addPortEx1;
    return &gTableEx;
}
#endif
