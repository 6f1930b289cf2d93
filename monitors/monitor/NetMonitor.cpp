/*
 * Sits between the spooler and the system's TCP/IP monitor: the real monitor builds its entry
 * table, the table is saved and then overwritten with wrappers. Which way a job goes is settled in
 * startDocPort. A product printer gets a record under its port handle, and the later write and end
 * calls look that handle up: with a record they feed the capture, without one they go on to the
 * saved entry. All of them share one State, made by attach() and destroyed by detach().
 * Initialisation has to load the library, patch the table and read the configuration in that
 * order.
 */
#include "monitors/monitor/NetMonitor.h"


#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/MonitorPipes.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"

namespace quorvel::monitors::net {

namespace win = platform::win;
namespace settings = client::settings;
using client::settings::id;

namespace {

// Members are built in declaration order, so config and log already exist when capture is built
// from them, and both are destroyed after it.
struct State {
    platform::process::Module tcpmon;
    // Points into tcpmon, so it is usable only while that module stays loaded; null when the
    // library or its export is absent.
    PFN_InitializePrintMonitor2 tcpmonInit = nullptr;
    // Holds the original pointers of the entries that patch() replaced; the others stay null here.
    MONITOR2 saved{};
    MonitorConfiguration config;
    CPortList ports;
    PortLog log;
    JobCapture capture{config.capture, log};
};

State* gState = nullptr;

// Made when the library is loaded, before the spooler calls any entry.
State& state() {
    if (!gState) attach();
    return *gState;
}

void line(const char* function, const std::string& text) { state().log.writeLine(function, text); }

// The position is the Index given to patch() and Plain: index 3 logs as "StartDocPort". A new or
// moved name needs the same change in registerFakeInterfaces, or calls are logged under the wrong
// entry.
constexpr const char* kEntryNames[] = {
    "EnumPorts",     "OpenPort",    "OpenPortEx",  "StartDocPort",    "WritePort",
    "ReadPort",      "EndDocPort",  "ClosePort",   "AddPort",         "AddPortEx",
    "ConfigurePort", "DeletePort",  "GetPrinterDataFromPort",         "SetPortTimeOuts",
    "XcvOpenPort",   "XcvDataPort", "XcvClosePort", "Shutdown",       "SendRecvBidiDataFromPort",
    "NotifyUsedPorts", "NotifyUnusedPorts", "PowerEvent"};

// A plain wrapper: one log line, then the saved entry with the same
// arguments and its result.
template <auto Member, size_t Index>
struct Plain;
// Deduces R and A from the type of the table member, so call has exactly the signature of the
// entry it replaces and can be stored in its place. The saved pointer is looked up at each call,
// and the return also compiles for void entries such as Shutdown.
template <typename R, typename... A, R (*MONITOR2::*Member)(A...), size_t Index>
struct Plain<Member, Index> {
    static R call(A... args) {
        line(kEntryNames[Index], "");
        return (state().saved.*Member)(args...);
    }
};

// --- the three entries of the job capture ------------------------------------------------

PM_BOOL startDocPort(PM_HANDLE port, char16_t* printerName, uint32_t jobId, uint32_t level, uint8_t* docInfo) {
    State& s = state();
    const std::u16string printer = printerName ? printerName : u"";
    line("StartDocPort", "start");
    // A record still present means the handle has a job between start and end. The second start is
    // refused and the record left alone, so the running job can still be written and ended.
    if (OpenPortRecord* open = s.ports.findByHandle(port)) {
        s.capture.entry(printer, jobId, open->job.userDomain, "StartDocPort",
                        "ERROR: StartDocPort was already called. (printer name: " +
                            platform::text::toUtf8(printer, platform::text::substitute) + ")");
        return PM_FALSE;
    }
    // No record is made on this path, and that is what later sends WritePort and EndDocPort for
    // the handle to the wrapped monitor too.
    if (!isProductPrinter(printer)) {
        line("StartDocPort passthrough begin",
             "printer name: " + platform::text::toUtf8(printer, platform::text::substitute));
        const PM_BOOL result = s.saved.pfnStartDocPort(port, printerName, jobId, level, docInfo);
        line("StartDocPort passthrough end",
             "printer name: " + platform::text::toUtf8(printer, platform::text::substitute) +
                 (result == 1 ? " call succeeded" : " call failed"));
        return result;
    }
    // The record comes first because startDoc works on the CaptureJob inside it.
    OpenPortRecord* record = s.ports.addPort(port);
    if (!record) {
        line("StartDocPort", "Unable to add port to portlist");
        return PM_FALSE;
    }
    line("StartDocPort", "printer name: " + platform::text::toUtf8(printer, platform::text::substitute));
    record->job.userDomain = callerUserDomain();
    if (s.capture.startDoc(record->job, printer, jobId, true)) return PM_TRUE;
    // Without this the failed job's record would stay, and the next StartDocPort on the handle
    // would be refused as already called.
    s.ports.removePort(port);
    return PM_FALSE;
}

PM_BOOL writePort(PM_HANDLE port, uint8_t* buffer, uint32_t size, uint32_t* written) {
    State& s = state();
    OpenPortRecord* record = s.ports.findByHandle(port);
    if (!record) {
        line("WritePort this is not a Quorvel port", "");
        // The saved pointer cannot be null here: patch() installs this function only where the
        // table had an entry to save.
        return s.saved.pfnWritePort(port, buffer, size, written);
    }
    line("WritePort this is a Quorvel port", "");
    return s.capture.writeDoc(record->job, buffer, size, written) ? PM_TRUE : PM_FALSE;
}

PM_BOOL endDocPort(PM_HANDLE port) {
    State& s = state();
    line("EndDocPort", "");
    OpenPortRecord* record = s.ports.findByHandle(port);
    if (!record) return s.saved.pfnEndDocPort(port);
    // The callback is empty because this monitor keeps no spooling flag to clear; the record
    // itself marks the job as open.
    const bool captured = s.capture.endDoc(record->job, [] {});
    // Removed whether or not the hand-over succeeded, so the handle is free for its next job.
    s.ports.removePort(port);
    return captured ? PM_TRUE : PM_FALSE;
}

// Saves an entry before overwriting it, so the table must still hold the wrapped monitor's own
// pointers. The replacement defaults to the logging wrapper, and its type is tied to the member,
// so a function with another signature does not compile. A null entry stays null and its name goes
// to the other list, so the table offers no more than the wrapped monitor did.
template <auto Member, size_t Index>
void patch(MONITOR2& table, std::string& fake, std::string& real,
           decltype(&Plain<Member, Index>::call) replacement = &Plain<Member, Index>::call) {
    if (table.*Member) {
        state().saved.*Member = table.*Member;
        table.*Member = replacement;
        fake += kEntryNames[Index];
        fake += ' ';
    } else {
        real += kEntryNames[Index];
        real += ' ';
    }
}

}  // namespace

PM_BOOL writePortFromFile(PM_HANDLE port, int fd, uint64_t offset, uint32_t size, uint32_t* written) {
    State& s = state();
    OpenPortRecord* record = s.ports.findByHandle(port);
    if (!record) {
        // The wrapped monitor takes its bytes from a buffer.
        if (written) *written = 0;
        pm_set_last_error(win::ERROR_NOT_SUPPORTED);
        return PM_FALSE;
    }
    line("WritePort this is a Quorvel port", "");
    return s.capture.writeDocFromFile(record->job, fd, offset, size, written) ? PM_TRUE : PM_FALSE;
}

PM_BOOL takeSpoolFile(PM_HANDLE port, int fd) {
    State& s = state();
    OpenPortRecord* record = s.ports.findByHandle(port);
    // The handle is tested first, so a port without a product job returns false and its descriptor
    // is not passed to the capture.
    return record && s.capture.takeSpoolFile(record->job, fd) ? PM_TRUE : PM_FALSE;
}

// The returned pointer stays valid while other ports come and go, because list nodes do not move;
// it ends when removePort erases the record. Duplicates are not checked here: startDocPort looks
// the handle up first.
OpenPortRecord* CPortList::addPort(PM_HANDLE port) {
    try {
        std::lock_guard lock(mu_);
        records_.emplace_front();
        records_.front().port = port;
        return &records_.front();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool CPortList::removePort(PM_HANDLE port) {
    std::lock_guard lock(mu_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->port != port) continue;
        // Erases the first match only and returns at once, so the invalidated iterator is not
        // advanced.
        records_.erase(it);
        return true;
    }
    return false;
}

OpenPortRecord* CPortList::findByHandle(PM_HANDLE port) {
    std::lock_guard lock(mu_);
    for (auto& r : records_)
        if (r.port == port) return &r;
    return nullptr;
}

// Needs both a queue UUID for the name and a queue not marked local. A printer linked to a queue
// with localPrinter 1 is therefore treated like one without a queue.
bool isProductPrinter(const std::u16string& printerName) {
    if (printerName.empty()) return false;
    const std::u16string queue = client::CregistryClient::regReadPrinterQueueUuid(printerName);
    return !queue.empty() && !client::CregistryClient::regReadQueueLocalPrinter(queue);
}

bool attach() {
    // The state is made before the library is tried and is kept when loading fails, so
    // initializePrintMonitor2 can still run and report the cause. Calling attach() again retries
    // the load.
    if (!gState) gState = new State;
    State& s = *gState;
    s.log.writeLine("DllMain", "start");
    if (!s.tcpmon.loaded()) {
        const auto file = platform::paths::knownFolder(platform::paths::KnownFolder::System) / "tcpmon.dll";
        if (platform::process::Module::load(file, s.tcpmon) != win::ERROR_SUCCESS) return false;
        s.tcpmonInit = s.tcpmon.function<PFN_InitializePrintMonitor2>("InitializePrintMonitor2");
    }
    s.log.writeLine("DllMain", "ok");
    return true;
}

void detach() {
    if (!gState) return;
    // Logged first, while the log still exists; the pointer is cleared last, so a later state()
    // builds a new State instead of using the deleted one.
    gState->log.writeLine("Detach process", "");
    gState->tcpmon.free();
    delete gState;
    gState = nullptr;
}

std::pair<std::string, std::string> registerFakeInterfaces(MONITOR2* table) {
    std::string fake = "Fake: ", real = "Real: ";
    MONITOR2& t = *table;
    patch<&MONITOR2::pfnEnumPorts, 0>(t, fake, real);
    patch<&MONITOR2::pfnOpenPort, 1>(t, fake, real);
    patch<&MONITOR2::pfnOpenPortEx, 2>(t, fake, real);
    patch<&MONITOR2::pfnStartDocPort, 3>(t, fake, real, startDocPort);
    patch<&MONITOR2::pfnWritePort, 4>(t, fake, real, writePort);
    patch<&MONITOR2::pfnReadPort, 5>(t, fake, real);
    patch<&MONITOR2::pfnEndDocPort, 6>(t, fake, real, endDocPort);
    patch<&MONITOR2::pfnClosePort, 7>(t, fake, real);
    patch<&MONITOR2::pfnAddPort, 8>(t, fake, real);
    patch<&MONITOR2::pfnAddPortEx, 9>(t, fake, real);
    patch<&MONITOR2::pfnConfigurePort, 10>(t, fake, real);
    patch<&MONITOR2::pfnDeletePort, 11>(t, fake, real);
    patch<&MONITOR2::pfnGetPrinterDataFromPort, 12>(t, fake, real);
    patch<&MONITOR2::pfnSetPortTimeOuts, 13>(t, fake, real);
    patch<&MONITOR2::pfnXcvOpenPort, 14>(t, fake, real);
    patch<&MONITOR2::pfnXcvDataPort, 15>(t, fake, real);
    patch<&MONITOR2::pfnXcvClosePort, 16>(t, fake, real);
    patch<&MONITOR2::pfnShutdown, 17>(t, fake, real);
    patch<&MONITOR2::pfnSendRecvBidiDataFromPort, 18>(t, fake, real);
    patch<&MONITOR2::pfnNotifyUsedPorts, 19>(t, fake, real);
    patch<&MONITOR2::pfnNotifyUnusedPorts, 20>(t, fake, real);
    patch<&MONITOR2::pfnPowerEvent, 21>(t, fake, real);
    line("RegisterFakeInterfaces", fake);
    line("RegisterFakeInterfaces", real);
    return {fake, real};
}

bool initializeConfiguration() {
    State& s = state();
    quorvel::logging::setEventLogSourceName(u"QuorvelPortMonitor");
    line("InitializeConfiguration", "");
    // Back to defaults first, so a run that stops at a missing spool path does not leave the
    // values of an earlier run behind.
    s.config = MonitorConfiguration{};
    const std::u16string key(client::keys::kProduct);
    const std::u16string spool = JobCapture::readSpoolPath(key);
    if (spool.empty()) {
        sendTrayCommand(1, TRAY_NO_SPOOL_PATH);
        pm_set_last_error(win::ERROR_PATH_NOT_FOUND);
        quorvel::logging::logToEventLog(2, "monitor", "InitializeConfiguration", __LINE__,
                                        "Quorvel port monitor was unable to determine the spool-path, unable to "
                                        "print. Contact your system administrator. (Error code: 12240)");
        return false;
    }
    MonitorConfiguration& c = s.config;
    c.portLog = settings::number(id(u"PortLog"));
    c.portLogUserName = settings::text(id(u"PortLogUserName"));
    c.capture = JobCapture::readSettings(spool);
    // Set after readSettings, whose result replaces the whole capture structure and would
    // overwrite it.
    c.capture.deleteOnNoContact = settings::number(id(u"DeleteOnNoPipeContact"));
    PortLog::Settings l;
    l.logSwitch = c.portLog;
    l.userFilter = c.portLogUserName;
    l.banner = true;
    l.clock = PortLog::Clock::Utc;
    s.log.configure(l);
    JobCapture::resumeKeptJobs(spool);
    return true;
}

const MonitorConfiguration& configuration() { return state().config; }

MONITOR2* initializePrintMonitor2(MONITORINIT* init, PM_HANDLE* monitor) {
    State& s = state();
    line("InitializePrintMonitor2", "Initializing...");
    if (!s.tcpmonInit) {
        // Tells a library that did not load from one that loaded but lacks the
        // InitializePrintMonitor2 export.
        pm_set_last_error(s.tcpmon.loaded() ? win::ERROR_PROC_NOT_FOUND : win::ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    MONITOR2* table = s.tcpmonInit(init, monitor);
    if (!table) return nullptr;
    registerFakeInterfaces(table);
    // Overrides the size the wrapped monitor reported: 8 bytes for the size field with its padding
    // plus 22 pointers of 8 bytes make 184.
    table->cbSize = kMonitor2Size;
    // Without a spool path the spooler gets no table at all, even though the wrapped monitor has
    // initialised.
    if (!initializeConfiguration()) return nullptr;
    return table;
}

}  // namespace quorvel::monitors::net
