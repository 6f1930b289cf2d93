// The spooler's port and port monitor requests: ports through their
// monitor hosts (with XcvData), monitors added and removed.
#include "platform/spooler/daemon/RequestSupport.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

// Lists the ports and, as a side effect, renews portMonitor_, the map from port to monitor that
// opDeleteMonitor reads.
uint32_t Spooler::opEnumPorts(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    if (const uint32_t rc = RequestChecks(server).level(level, {1, 2}).result(); rc != ERROR_SUCCESS) return rc;
    std::map<std::u16string, std::u16string> map;
    // Runs before monitorsMu_ is taken; the lock covers only the exchange of the finished map.
    auto ports = allPorts(&map);
    {
        std::lock_guard lock(monitorsMu_);
        portMonitor_ = std::move(map);
    }
    // Level 1 carries the name in pName, level 2 in pPortName. A fresh PortInfo also drops the
    // level 2 fields.
    if (level == 1) {
        for (auto& p : ports) {
            PortInfo one;
            one.pName = p.pPortName;
            p = std::move(one);
        }
    }
    wire::putList(w, ports);
    return ERROR_SUCCESS;
}

// Checks the request, then hands it to the host of the named monitor, which creates the port. The
// spooler itself only refreshes its ports and announces the change.
uint32_t Spooler::opAddPortEx(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    PortInfo info;
    wire::get(r, info);
    const std::u16string monitor = r.str();
    const auto change = administerServer(c.caller, RequestChecks(server).level(level, {1, 2}));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    const std::u16string portName = level == 1 ? info.pName.str() : info.pPortName.str();
    if (portName.empty()) return ERROR_INVALID_PARAMETER;
    auto host = monitorNamed(monitor);
    if (!host) return win::ERROR_UNKNOWN_PRINT_MONITOR;
    Writer x;
    x.u32(level);
    wire::put(x, info);
    x.text(monitor);
    std::vector<uint8_t> reply;
    const uint32_t rc = host->call(HostOp::AddPortEx, x, callTimeout_, reply, nullptr);
    // Done even after a failure, since a failed call does not prove that the monitor changed
    // nothing. Only success is announced.
    refreshPorts();
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_ADD_PORT);
    return rc;
}

// Removes a port through the monitor that owns it, but only while no printer names it.
uint32_t Spooler::opDeletePort(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string port = r.str();
    const auto change = administerServer(c.caller, RequestChecks(server));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    auto host = monitorForPort(port);
    if (!host) return win::ERROR_UNKNOWN_PORT;
    // A printer may name several ports; one match in any letter case is enough to refuse.
    if (anyPrinter([&](const PrinterRecord& rec) {
            for (const auto& used : splitPorts(rec.portName))
                if (text::equalsIgnoreCase(used, port)) return true;
            return false;
        }))
        return ERROR_BUSY;
    Writer x;
    x.text(port);
    std::vector<uint8_t> reply;
    const uint32_t rc = host->call(HostOp::DeletePort, x, callTimeout_, reply, nullptr);
    refreshPorts();
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_DELETE_PORT);
    return rc;
}

// Two results travel here: rc tells whether the host could be called, and status is the monitor's
// own answer. A status that is an error still goes back in the reply, with ERROR_SUCCESS as the
// result of the request.
uint32_t Spooler::opXcvData(Handle& h, Reader& r, Writer& w) {
    const std::u16string name = r.str();
    const std::vector<uint8_t> input = r.blob();
    const uint32_t cbOutput = r.u32();
    if (h.kind != HandleKind::XcvMonitor && h.kind != HandleKind::XcvPort) return ERROR_INVALID_HANDLE;
    // h.xcv has a meaning only for the generation of the host that issued it. A handle opened at
    // generation 3 is refused once the host reports 4.
    if (!h.host || h.host->generation() != h.xcvGeneration) return ERROR_INVALID_HANDLE;
    Writer x;
    x.u64(h.xcv);
    x.text(name);
    x.blob(input);
    x.u32(cbOutput);
    std::vector<uint8_t> reply;
    size_t off = 0;
    uint32_t rc;
    {
        // Keeps the call apart from opSetPrinter and opDeletePrinter, which hold the same lock. It
        // is released before the ports are refreshed.
        std::lock_guard admin(adminMu_);
        rc = h.host->call(HostOp::XcvData, x, callTimeout_, reply, &off);
    }
    if (rc != ERROR_SUCCESS) return rc;
    // The host's answer begins at off within the reply, not at its start.
    Reader xr(reply.data() + off, reply.size() - off);
    const uint32_t status = xr.u32();
    const uint32_t needed = xr.u32();
    const std::vector<uint8_t> out = xr.blob();
    // These two names are taken as leaving the ports alone; any other name may have changed them.
    // The comparison is exact, so another letter case counts as a change.
    if (name != u"GetConfigInfo" && name != u"MonitorUI") {
        refreshPorts();
        if (status == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_PORT);
    }
    w.u32(status);
    w.u32(needed);
    w.blob(out);
    return ERROR_SUCCESS;
}

// Records the monitor first and starts it second; a start that fails takes the record away again.
uint32_t Spooler::opAddMonitor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    MonitorInfo info;
    wire::get(r, info);
    const auto change = administerServer(c.caller, RequestChecks(server).level(level, {2}));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    if (info.pName.empty() || info.pDLLName.empty() || info.pName.view().find(u'\\') != std::u16string_view::npos)
        return ERROR_INVALID_PARAMETER;
    if (!sameEnvironment(info.pEnvironment.view())) return ERROR_INVALID_ENVIRONMENT;
    // Asks for a running monitor first. One that is recorded but not running is found only by the
    // list below.
    if (monitorNamed(info.pName.view())) return win::ERROR_PRINT_MONITOR_ALREADY_INSTALLED;
    for (const auto& m : listMonitors())
        if (text::equalsIgnoreCase(m.name, info.pName.view())) return win::ERROR_PRINT_MONITOR_ALREADY_INSTALLED;
    const MonitorRecord rec{info.pName.str(), info.pDLLName.str()};
    // The registry key exists while the monitor starts, as its root.
    uint32_t rc = saveMonitor(rec);
    if (rc != ERROR_SUCCESS) return rc;
    rc = loadMonitor(rec, nullptr);
    // Without this removal a monitor that never started would stay recorded, and adding it again
    // would answer "already installed".
    if (rc != ERROR_SUCCESS) {
        (void)deleteMonitorKey(rec.name);
        return rc;
    }
    refreshPorts();
    return ERROR_SUCCESS;
}

// Copes with a monitor that is running, only recorded, or both. It is unknown only when it is
// neither.
uint32_t Spooler::opDeleteMonitor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string name = r.str();
    const auto change = administerServer(c.caller, RequestChecks(server).environment(env));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    auto host = monitorNamed(name);
    bool registered = false;
    std::u16string stored;
    for (const auto& m : listMonitors())
        if (text::equalsIgnoreCase(m.name, name)) {
            registered = true;
            // The stored spelling, which may differ in letter case from the request, names the key
            // to delete.
            stored = m.name;
        }
    if (!host && !registered) return win::ERROR_UNKNOWN_PRINT_MONITOR;
    if (host) {
        // A monitor whose ports printers use stays.
        std::set<std::u16string> ports;
        {
            std::lock_guard lock(monitorsMu_);
            // portMonitor_ holds upper-case keys, so both the monitor name here and the printers'
            // port names below go through upperKey.
            for (const auto& [port, mon] : portMonitor_)
                if (mon == upperKey(name)) ports.insert(port);
        }
        if (anyPrinter([&](const PrinterRecord& rec) {
                for (const auto& used : splitPorts(rec.portName))
                    if (ports.count(upperKey(used))) return true;
                return false;
            }))
            return win::ERROR_PRINT_MONITOR_IN_USE;
        {
            std::lock_guard lock(monitorsMu_);
            // Taken out of the table before the stop, so that no new request finds a monitor that
            // is ending. The stop itself runs without monitorsMu_.
            monitors_.erase(upperKey(name));
        }
        host->stop();
    }
    // A monitor that ran without a record has no key to delete, and stopping it was all there was
    // to do.
    const uint32_t rc = registered ? deleteMonitorKey(stored) : ERROR_SUCCESS;
    refreshPorts();
    return rc;
}

// Lists what listMonitors returns without asking for a running host, so a monitor that did not
// start is listed too.
uint32_t Spooler::opEnumMonitors(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    if (const uint32_t rc = RequestChecks(server).result(); rc != ERROR_SUCCESS) return rc;
    std::vector<MonitorInfo> out;
    for (const auto& m : listMonitors()) {
        MonitorInfo info;
        info.pName = m.name;
        info.pEnvironment = std::u16string(kEnvironment);
        info.pDLLName = m.driver;
        out.push_back(std::move(info));
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
