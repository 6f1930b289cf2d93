/*
 * A port monitor with no device behind it: it keeps its own list of ports, and each job printed to
 * one is captured to a spool file and handed over. A port handle is the address of its PortRecord,
 * so each entry checks it against the list under portLock. The flags on a record carry a job
 * through its calls: open, busy while a slow step runs without the lock, and spooling from an
 * accepted start until the end. While one of these is set, deletePort leaves the record in place.
 * A named event, pulsed when a job ends, wakes callers of waitForOutput.
 */
#include "monitors/port/OwnMonitor.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"
#include "monitors/common/JobCapture.h"
#include "monitors/common/MonitorPipes.h"
#include "monitors/port/PortList.h"
#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"
#include "platform/sync/NamedEvent.h"
#include "platform/text/Text.h"

namespace quorvel::monitors::port {

namespace sp = platform::spooler;
namespace win = platform::win;
namespace settings = client::settings;
using client::settings::id;

namespace {

struct State {
    // Guards the port list and the flags of its records. It is not recursive, so code that runs
    // with it held must not call an entry that takes it.
    std::mutex portLock;
    CPortList ports{kPortDescription, kMonitorName};
    std::u16string registryRoot;
    // Declared before capture, as is log, because capture is built from both.
    CaptureSettings settings;
    PortLog log;
    JobCapture capture{settings, log};
    platform::sync::NamedEvent jobEvent;
    MONITOREX table{};
};

State* gState = nullptr;

State& state() {
    if (!gState) attach();
    return *gState;
}

// Turns a handle from the spooler into a record, or null when the list does not hold it. Callers
// hold portLock, so the answer stays true while they use the record.
PortRecord* recordOf(State& s, PM_HANDLE h) {
    auto* r = static_cast<PortRecord*>(h);
    return r && s.ports.contains(r) ? r : nullptr;
}

PM_BOOL enumPorts(char16_t*, uint32_t level, uint8_t* buffer, uint32_t size, uint32_t* needed, uint32_t* returned) {
    State& s = state();
    std::lock_guard lock(s.portLock);
    return s.ports.enumPorts(level, buffer, size, needed, returned) ? PM_TRUE : PM_FALSE;
}

PM_BOOL openPort(char16_t* name, PM_HANDLE* handle) {
    State& s = state();
    if (!name || !handle) return PM_FALSE;
    std::lock_guard lock(s.portLock);
    PortRecord* r = s.ports.findByName(name);
    if (!r) {
        pm_set_last_error(win::ERROR_UNKNOWN_PORT);
        return PM_FALSE;
    }
    // Marks the record as in use by the spooler, which makes deletePort refuse it until closePort
    // clears the flag.
    r->flags |= PortRecord::kOpen;
    *handle = r;
    return PM_TRUE;
}

PM_BOOL closePort(PM_HANDLE h) {
    State& s = state();
    std::u16string name;
    {
        std::lock_guard lock(s.portLock);
        PortRecord* r = recordOf(s, h);
        // An unknown handle counts as closed already.
        if (!r) return PM_TRUE;
        r->flags &= ~PortRecord::kOpen;
        // The file made for the port's next job goes with the port.
        r->job.spool.dropAhead();
        // Copied under the lock, because the log line is written after the lock is released and
        // the record may be gone by then.
        name = r->name;
    }
    s.log.writeLine("ClosePort", platform::text::toUtf8(name, platform::text::substitute));
    return PM_TRUE;
}

PM_BOOL startDocPort(PM_HANDLE h, char16_t* printerName, uint32_t jobId, uint32_t, uint8_t*) {
    State& s = state();
    const std::u16string printer = printerName ? printerName : u"";
    // Fetched before the lock is taken, so the lookup does not hold up the other ports.
    const std::u16string domain = callerUserDomain();
    std::unique_lock lock(s.portLock);
    PortRecord* r = recordOf(s, h);
    if (!r) {
        pm_set_last_error(win::ERROR_INVALID_HANDLE);
        return PM_FALSE;
    }
    r->job.userDomain = domain;
    if (r->flags & (PortRecord::kSpooling | PortRecord::kBusy)) {
        lock.unlock();
        s.capture.entry(printer, jobId, domain, "StartDocPort", "ERROR: StartDocPort was already called");
        return PM_FALSE;
    }
    // The pre-spool check may wait for the service: the other entries of
    // the monitor (EnumPorts, other ports) go on meanwhile.
    r->flags |= PortRecord::kBusy;
    lock.unlock();
    // The queue check comes first, and startDoc runs only when it passes. There is no other
    // monitor to fall back on, so a job of another queue is refused.
    const bool ok =
        s.capture.isProductQueue(printer, jobId, domain) && s.capture.startDoc(r->job, printer, jobId, false);
    // The spooler keeps the port open while it has jobs for it: the next
    // job's file is made while this one spools.
    r->job.spool.prepare(s.capture.settings().spoolPath);
    lock.lock();
    r->flags &= ~PortRecord::kBusy;
    // Set only after success and together with clearing busy, under one lock, so other entries do
    // not see a started job with neither flag.
    if (ok)
        r->flags |= PortRecord::kSpooling;
    else
        r->flags &= ~PortRecord::kSpooling;
    return ok ? PM_TRUE : PM_FALSE;
}

// A write under the port lock; bytes for a handle that is no port of ours are
// taken and dropped.
template <typename F>
PM_BOOL writeTo(PM_HANDLE h, uint32_t size, uint32_t* written, F&& write) {
    State& s = state();
    std::lock_guard lock(s.portLock);
    PortRecord* r = recordOf(s, h);
    if (!r) {
        // Reports the full size, so the caller sees a complete write and has no remainder to send
        // again.
        if (written) *written = size;
        return PM_TRUE;
    }
    return write(s.capture, r->job) ? PM_TRUE : PM_FALSE;
}

PM_BOOL writePort(PM_HANDLE h, uint8_t* buffer, uint32_t size, uint32_t* written) {
    // The lambda may capture by reference because writeTo runs it before returning; it is not run
    // at all for an unknown handle.
    return writeTo(h, size, written,
                   [&](JobCapture& capture, CaptureJob& job) { return capture.writeDoc(job, buffer, size, written); });
}

PM_BOOL endDocPort(PM_HANDLE h) {
    State& s = state();
    std::unique_lock lock(s.portLock);
    PortRecord* r = recordOf(s, h);
    if (!r) return PM_TRUE;
    // The hand-over may wait for the service: outside the port lock.
    r->flags |= PortRecord::kBusy;
    lock.unlock();
    // The callback takes portLock itself, so endDoc has to be called with the lock released or it
    // would deadlock. It wakes waiters for output and ends the spooling state, while busy stays
    // set until endDoc returns and still keeps a new job off the port.
    const bool captured = s.capture.endDoc(r->job, [&] {
        (void)s.jobEvent.pulse();
        std::lock_guard closed(s.portLock);
        r->flags &= ~PortRecord::kSpooling;
    });
    lock.lock();
    r->flags &= ~PortRecord::kBusy;
    return captured ? PM_TRUE : PM_FALSE;
}

PM_BOOL doNothing() { return PM_TRUE; }
// There is no device to read from; success is returned and the output arguments are left
// untouched.
PM_BOOL readPort(PM_HANDLE, uint8_t*, uint32_t, uint32_t*) { return doNothing(); }
PM_BOOL addPort(char16_t*, void*, char16_t*) { return doNothing(); }
PM_BOOL configurePort(char16_t*, void*, char16_t*) { return doNothing(); }

bool validPortName(const std::u16string& name) {
    // Up to 259 characters pass and 260 fail.
    return !name.empty() && name.size() <= 259 && regIsKeyNameElement(name);
}

PM_BOOL addPortEx(char16_t* serverName, uint32_t level, uint8_t* buffer, char16_t*) {
    if (level != 1 || !buffer) return PM_FALSE;
    PORT_INFO_1W info;
    // Copied out because a byte buffer gives no promise of the alignment that PORT_INFO_1W needs.
    std::memcpy(&info, buffer, sizeof info);
    const std::u16string name = info.pName ? info.pName : u"";
    // A port is a registry key name: it cannot hold a backslash or be empty.
    if (!validPortName(name)) {
        pm_set_last_error(win::ERROR_INVALID_PARAMETER);
        return PM_FALSE;
    }
    uint32_t error = 0;
    // Asked before portLock is taken, since this monitor's own enumPorts needs that lock too. A
    // port already known counts as added, and nothing is inserted or saved.
    if (isPortKnownToSpooler(serverName, name, &error) == 1) return PM_TRUE;
    State& s = state();
    std::lock_guard lock(s.portLock);
    s.ports.insertPort(name, 0);
    return s.ports.savePorts(s.registryRoot) ? PM_TRUE : PM_FALSE;
}

PM_BOOL deletePort(char16_t*, void*, char16_t* portName) {
    State& s = state();
    if (!portName) return PM_TRUE;
    std::lock_guard lock(s.portLock);
    // The spooler's handle of an open port is its record: it stays.
    if (PortRecord* r = s.ports.findByName(portName);
        r && (r->flags & (PortRecord::kOpen | PortRecord::kSpooling | PortRecord::kBusy))) {
        pm_set_last_error(sp::ERROR_BUSY);
        return PM_FALSE;
    }
    // Saved only when a port was really removed. An unknown name still returns success, as the
    // port is absent either way.
    if (s.ports.deletePort(portName, s.registryRoot)) s.ports.savePorts(s.registryRoot);
    return PM_TRUE;
}

}  // namespace

PM_BOOL writePortFromFile(PM_HANDLE h, int fd, uint64_t offset, uint32_t size, uint32_t* written) {
    return writeTo(h, size, written, [&](JobCapture& capture, CaptureJob& job) {
        return capture.writeDocFromFile(job, fd, offset, size, written);
    });
}

PM_BOOL takeSpoolFile(PM_HANDLE h, int fd) {
    State& s = state();
    std::lock_guard lock(s.portLock);
    PortRecord* r = recordOf(s, h);
    // Here an unknown handle is a refusal, unlike in writeTo: claiming the file was taken would
    // mean the job's data is captured nowhere.
    return r && s.capture.takeSpoolFile(r->job, fd) ? PM_TRUE : PM_FALSE;
}

// Enumerates in two steps, first with no buffer to learn the size and then with that size. Returns
// 1 for a match and 0 when the full list has none. A first call that ends in anything but
// ERROR_INSUFFICIENT_BUFFER also returns 1, with its code in error.
int isPortKnownToSpooler(const char16_t* serverName, const std::u16string& portName, uint32_t* error) {
    if (error) *error = 0;
    const std::u16string server = serverName ? serverName : u"";
    uint32_t needed = 0, returned = 0;
    uint32_t rc = sp::enumPorts(server, 1, nullptr, 0, &needed, &returned);
    if (rc != sp::ERROR_INSUFFICIENT_BUFFER) {
        if (error) *error = rc;
        return 1;
    }
    std::vector<sp::PortInfo> ports;
    if (sp::enumPorts(server, 1, &ports, needed, &needed, &returned) != sp::ERROR_SUCCESS) return 1;
    // Names are compared without regard to case, so "QPORT1" and "qport1" are the same port.
    for (const auto& p : ports)
        if (quorvel::text::compareNoCase(p.pName.str().c_str(), portName.c_str()) == 0) return 1;
    return 0;
}

void attach() {
    if (gState) return;
    gState = new State;
    State& s = *gState;
    // The size of the inner MONITOR, not of the MONITOREX around it. Entries not assigned below
    // stay null from the value-initialised table.
    s.table.dwMonitorSize = sizeof(MONITOR);
    MONITOR& m = s.table.Monitor;
    m.pfnEnumPorts = enumPorts;
    m.pfnOpenPort = openPort;
    m.pfnStartDocPort = startDocPort;
    m.pfnWritePort = writePort;
    m.pfnReadPort = readPort;
    m.pfnEndDocPort = endDocPort;
    m.pfnClosePort = closePort;
    m.pfnAddPort = addPort;
    m.pfnAddPortEx = addPortEx;
    m.pfnConfigurePort = configurePort;
    m.pfnDeletePort = deletePort;
}

void detach() {
    delete gState;
    gState = nullptr;
}

MONITOREX* initializePrintMonitor(const char16_t* registryRoot) {
    State& s = state();
    s.registryRoot = registryRoot ? registryRoot : u"";
    // Without the event, waiters for output poll.
    (void)platform::sync::NamedEvent::create(kJobEventName, s.jobEvent);
    {
        std::lock_guard lock(s.portLock);
        // Records the spooler holds as port handles stay; otherwise the list
        // is loaded afresh.
        if (!s.ports.anyInUse()) {
            // Cleared before loading, so ports deleted from the registry disappear and the others
            // are not listed twice.
            s.ports.clear();
            s.ports.loadPorts(s.registryRoot);
        }
    }
    quorvel::logging::setEventLogSourceName(u"QuorvelPortMonitor");
    const std::u16string spool = JobCapture::readSpoolPath(s.registryRoot);
    if (spool.empty()) {
        // The spooler has no desktop: the user learns it from the tray
        // program of the console session, as from the other monitor.
        sendTrayCommand(1, TRAY_NO_SPOOL_PATH);
        quorvel::logging::logToEventLog(2, "port", "InitializePrintMonitor", __LINE__,
                                        "Unable to get a usable spool path. Quorvel printing will not be available, "
                                        "contact your system administrator.");
        pm_set_last_error(win::ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // The monitor's own values are in the key the spooler names.
    const auto own = [&](std::size_t row) { return settings::readAt(settings::row(row), s.registryRoot); };
    PortLog::Settings l;
    l.clock = PortLog::Clock::Local;
    l.logSwitch = own(id(u"log")).number;
    l.userFilter = own(id(u"logUserName")).text;
    CaptureSettings c = JobCapture::readSettings(spool);
    // Overrides the value from readSettings with the monitor's own, so it has to follow that call.
    c.deleteOnNoContact = own(id(u"DeleteOnNoContact")).number;
    {
        std::lock_guard lock(s.portLock);
        // The structure is completed in a local first and assigned in one step under the lock.
        s.settings = c;
    }
    s.log.configure(l);
    JobCapture::resumeKeptJobs(spool);
    // Points into the State, so it is valid until detach().
    return &s.table;
}

PM_BOOL waitForOutput(const char* path, uint32_t milliseconds) {
    if (!path) return PM_FALSE;
    // The caller's multibyte text (UTF-8 here), at most 259 characters.
    std::u16string wide;
    if (!platform::text::toUtf16(path, wide, platform::text::report)) return PM_FALSE;
    if (wide.size() > 259) wide.resize(259);
    // Looked at before any waiting, since the output may be there already and its event long past.
    if (fileIsReadable(wide)) return PM_TRUE;
    using Clock = std::chrono::steady_clock;
    const auto total = std::chrono::milliseconds(milliseconds);
    const auto deadline = Clock::now() + total;
    auto remaining = total;
    platform::sync::NamedEvent event;
    const bool haveEvent = platform::sync::NamedEvent::open(kJobEventName, event) == win::ERROR_SUCCESS;
    do {
        // Without the event (no monitor has started) the wait is a sleep.
        const auto wait = remaining + std::chrono::milliseconds(100);
        if (haveEvent)
            (void)event.wait(wait);
        else
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(100)));
        // The event only says that some job ended, not whose, so the file itself decides and the
        // loop goes on if it is not readable yet.
        if (fileIsReadable(wide)) return PM_TRUE;
        // Measured against the fixed deadline, so wake-ups for other jobs do not extend the total
        // wait.
        remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    } while (remaining.count() > 0 && remaining <= total);
    return fileIsReadable(wide) ? PM_TRUE : PM_FALSE;
}

}  // namespace quorvel::monitors::port
