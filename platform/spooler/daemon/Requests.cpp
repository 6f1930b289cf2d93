// The spooler's requests: printers, printer data, security, defaults and
// connections, ports, monitors, drivers, print processors.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/paths/Paths.h"
#include "platform/spooler/daemon/Access.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
namespace fs = std::filesystem;
using registry::Key;
using registry::Root;

namespace {

constexpr uint32_t kDeleteRight = 0x00010000;
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr size_t kMaxPrinterName = 220;

bool startsWith(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && text::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool isLocalServer(std::u16string_view server) {
    if (server.empty()) return true;
    if (server.size() >= 2 && server[0] == u'\\' && server[1] == u'\\') server.remove_prefix(2);
    return text::equalsIgnoreCase(server, computerName()) || text::equalsIgnoreCase(server, u"localhost") ||
           server == u"127.0.0.1";
}

bool validPrinterName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxPrinterName) return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u',' || c < 0x20) return false;
    return true;
}

bool sameEnvironment(std::u16string_view env) { return env.empty() || text::equalsIgnoreCase(env, kEnvironment); }

// "\\server\printer" -> (server, printer); false for anything else.
bool splitConnection(std::u16string_view name, std::u16string& server, std::u16string& printer) {
    if (name.size() < 5 || name[0] != u'\\' || name[1] != u'\\') return false;
    const size_t slash = name.find(u'\\', 2);
    if (slash == std::u16string_view::npos || slash == 2 || slash + 1 >= name.size()) return false;
    server = std::u16string(name.substr(2, slash - 2));
    printer = std::u16string(name.substr(slash + 1));
    return printer.find(u'\\') == std::u16string::npos;
}

// Finds a local printer by name or share name.
std::optional<std::u16string> resolvePrinter(std::u16string_view name) {
    if (auto p = findPrinter(name)) return p;
    for (const auto& p : listPrinters()) {
        PrinterRecord rec;
        if (loadPrinter(p, rec) == ERROR_SUCCESS && !rec.shareName.empty() &&
            text::equalsIgnoreCase(rec.shareName, name))
            return p;
    }
    return std::nullopt;
}

std::vector<std::u16string> datatypesOf(std::u16string_view processor) {
    if (text::equalsIgnoreCase(processor, u"winprint"))
        return {u"RAW", u"RAW [FF appended]", u"RAW [FF auto]", u"NT EMF 1.008", u"TEXT", u"XPS2GDI"};
    return {u"RAW"};
}

std::optional<ProcessorRecord> findProcessor(std::u16string_view name) {
    for (auto& p : listPrintProcessors())
        if (text::equalsIgnoreCase(p.name, name)) return p;
    return std::nullopt;
}

bool datatypeSupported(std::u16string_view processor, std::u16string_view datatype) {
    for (const auto& d : datatypesOf(processor))
        if (text::equalsIgnoreCase(d, datatype)) return true;
    return false;
}

SystemTime nowUtc() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::gmtime_r(&ts.tv_sec, &tm);
    SystemTime t;
    t.wYear = uint16_t(tm.tm_year + 1900);
    t.wMonth = uint16_t(tm.tm_mon + 1);
    t.wDayOfWeek = uint16_t(tm.tm_wday);
    t.wDay = uint16_t(tm.tm_mday);
    t.wHour = uint16_t(tm.tm_hour);
    t.wMinute = uint16_t(tm.tm_min);
    t.wSecond = uint16_t(tm.tm_sec);
    t.wMilliseconds = uint16_t(ts.tv_nsec / 1000000);
    return t;
}

void mergeDevMode(DevMode& base, const DevMode& in) {
    const uint32_t f = in.dmFields;
    if (f & DM_ORIENTATION) base.dmOrientation = in.dmOrientation;
    if (f & DM_PAPERSIZE) base.dmPaperSize = in.dmPaperSize;
    if (f & DM_PAPERLENGTH) base.dmPaperLength = in.dmPaperLength;
    if (f & DM_PAPERWIDTH) base.dmPaperWidth = in.dmPaperWidth;
    if (f & DM_SCALE) base.dmScale = in.dmScale;
    if (f & DM_COPIES) base.dmCopies = in.dmCopies;
    if (f & DM_DEFAULTSOURCE) base.dmDefaultSource = in.dmDefaultSource;
    if (f & DM_PRINTQUALITY) base.dmPrintQuality = in.dmPrintQuality;
    if (f & DM_COLOR) base.dmColor = in.dmColor;
    if (f & DM_DUPLEX) base.dmDuplex = in.dmDuplex;
    if (f & DM_YRESOLUTION) base.dmYResolution = in.dmYResolution;
    if (f & DM_TTOPTION) base.dmTTOption = in.dmTTOption;
    if (f & DM_COLLATE) base.dmCollate = in.dmCollate;
    if (f & DM_FORMNAME) base.dmFormName = in.dmFormName;
    if (f & DM_NUP) base.dmDisplayFlags = in.dmDisplayFlags;
    if (f & DM_ICMMETHOD) base.dmICMMethod = in.dmICMMethod;
    if (f & DM_ICMINTENT) base.dmICMIntent = in.dmICMIntent;
    if (f & DM_MEDIATYPE) base.dmMediaType = in.dmMediaType;
    if (f & DM_DITHERTYPE) base.dmDitherType = in.dmDitherType;
    constexpr uint32_t kSupported = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_SCALE |
                                    DM_COPIES | DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR | DM_DUPLEX |
                                    DM_YRESOLUTION | DM_TTOPTION | DM_COLLATE | DM_FORMNAME | DM_NUP |
                                    DM_ICMMETHOD | DM_ICMINTENT | DM_MEDIATYPE | DM_DITHERTYPE;
    base.dmFields |= f & kSupported;
    if (!in.driverExtra.empty()) {
        base.driverExtra = in.driverExtra;
        base.dmDriverExtra = uint16_t(in.driverExtra.size());
    }
}

fs::path nativeOf(const std::u16string& windowsPath) {
    auto p = paths::toNative(windowsPath);
    return p ? *p : fs::path();
}

std::u16string fileNameOf(std::u16string_view path) {
    const size_t cut = path.find_last_of(u"\\/");
    return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// Copies every value and sub-key of `from` into `to`.
uint32_t copyTree(const Key& from, Key& to) {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; from.enumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
        const uint32_t rc = to.setValue(name, type, data.data(), uint32_t(data.size()));
        if (rc != ERROR_SUCCESS) return rc;
    }
    for (const auto& sub : subKeys(from)) {
        Key a, b;
        if (from.openSubKey(sub, registry::KEY_READ, a) != ERROR_SUCCESS) continue;
        uint32_t rc = to.createSubKey(sub, registry::KEY_ALL_ACCESS, b);
        if (rc != ERROR_SUCCESS) return rc;
        if ((rc = copyTree(a, b)) != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// --- printer records -------------------------------------------------------------------------

DevMode Spooler::driverDefaultDevMode(std::u16string_view printer) const {
    DevMode d;
    d.setDeviceName(printer);
    d.dmDriverVersion = 0x0600;
    d.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR |
                 DM_DUPLEX | DM_YRESOLUTION | DM_TTOPTION | DM_COLLATE | DM_FORMNAME;
    d.dmOrientation = DMORIENT_PORTRAIT;
    d.dmPaperSize = DMPAPER_A4;
    d.dmScale = 100;
    d.dmCopies = 1;
    d.dmDefaultSource = 7;  // DMBIN_AUTO
    d.dmPrintQuality = 600;
    d.dmColor = DMCOLOR_MONOCHROME;
    d.dmDuplex = DMDUP_SIMPLEX;
    d.dmYResolution = 600;
    d.dmTTOption = 1;
    d.dmCollate = DMCOLLATE_FALSE;
    d.setFormName(u"A4");
    return d;
}

std::optional<DevMode> Spooler::userDevMode(uint32_t uid, std::u16string_view printer) {
    Key key;
    if (registry::openKey(Root::user(uid), kDevModePerUserKey, registry::KEY_READ, key) != ERROR_SUCCESS)
        return std::nullopt;
    auto bytes = readBinary(key, printer);
    DevMode d;
    if (!bytes || !DevMode::fromBytes(bytes->data(), bytes->size(), d)) return std::nullopt;
    return d;
}

DevMode Spooler::effectiveDevMode(const Caller& c, const PrinterRecord& rec) {
    if (auto user = userDevMode(c.uid, rec.name)) return *user;
    if (rec.defaultDevMode) return *rec.defaultDevMode;
    return driverDefaultDevMode(rec.name);
}

PrinterInfo Spooler::printerInfo(const PrinterRecord& rec, const Caller*) {
    PrinterInfo i;
    i.Flags = PRINTER_ENUM_ICON8;
    i.pDescription = rec.name + u"," + rec.driverName + u"," + rec.location;
    i.pName = rec.name;
    i.pPrinterName = rec.name;
    i.pShareName = rec.shareName;
    i.pPortName = rec.portName;
    i.pDriverName = rec.driverName;
    i.pComment = rec.comment;
    i.pLocation = rec.location;
    i.pSepFile = rec.sepFile;
    i.pPrintProcessor = rec.printProcessor;
    i.pDatatype = rec.datatype;
    i.pParameters = rec.parameters;
    i.Attributes = rec.attributes | PRINTER_ATTRIBUTE_LOCAL;
    i.Priority = rec.priority;
    i.DefaultPriority = rec.defaultPriority;
    i.StartTime = rec.startTime;
    i.UntilTime = rec.untilTime;
    i.DeviceNotSelectedTimeout = rec.dnsTimeout;
    i.TransmissionRetryTimeout = rec.txTimeout;
    std::lock_guard lock(mu_);
    i.Status = rec.status | (pendingDelete_.count(upperKey(rec.name)) ? PRINTER_STATUS_PENDING_DELETION : 0);
    i.cJobs = jobCountLocked(rec.name);
    return i;
}

void Spooler::deletePrinterNow(const std::u16string& name, bool jobsLocked) {
    deletePrinterKey(name);
    emitPrinter(name, PRINTER_CHANGE_DELETE_PRINTER, {}, jobsLocked);
}

uint32_t Spooler::renamePrinter(const std::u16string& from, const std::u16string& to) {
    Key src, dst;
    uint32_t rc = registry::openKey(Root::localMachine(), printerKeyPath(from), registry::KEY_READ, src);
    if (rc != ERROR_SUCCESS) return rc;
    rc = registry::createKey(Root::localMachine(), printerKeyPath(to), registry::KEY_ALL_ACCESS, dst);
    if (rc != ERROR_SUCCESS) return rc;
    if ((rc = copyTree(src, dst)) != ERROR_SUCCESS) {
        deletePrinterKey(to);
        return rc;
    }
    writeString(dst, u"Name", to);
    src.close();
    deletePrinterKey(from);
    std::lock_guard lock(mu_);
    for (auto& [id, j] : jobs_) {
        if (text::equalsIgnoreCase(j->printer, from)) {
            j->printer = to;
            if (!j->spooling) persist(*j);
        }
    }
    return ERROR_SUCCESS;
}

// --- the dispatcher -----------------------------------------------------------------------------

void Spooler::handle(Connection& c, Reader& r, Writer& w, std::vector<int>& fds) {
    using wire::Op;
    Writer body;
    uint32_t rc = ERROR_INVALID_FUNCTION;
    try {
        const auto op = Op(r.u32());
        auto withHandle = [&](auto fn) -> uint32_t {
            const uint32_t id = r.u32();
            auto it = c.handles.find(id);
            if (it == c.handles.end()) return ERROR_INVALID_HANDLE;
            return fn(it->second);
        };
        switch (op) {
            case Op::OpenPrinter: rc = opOpenPrinter(c, r, body); break;
            case Op::ClosePrinter: rc = opClosePrinter(c, r.u32()); break;
            case Op::GetPrinter: rc = withHandle([&](Handle& h) { return opGetPrinter(c, h, r, body); }); break;
            case Op::SetPrinter: rc = withHandle([&](Handle& h) { return opSetPrinter(c, h, r); }); break;
            case Op::AddPrinter: rc = opAddPrinter(c, r); break;
            case Op::DeletePrinter: rc = withHandle([&](Handle& h) { return opDeletePrinter(c, h); }); break;
            case Op::EnumPrinters: rc = opEnumPrinters(c, r, body); break;
            case Op::SetPrinterDataEx: rc = withHandle([&](Handle& h) { return opSetPrinterDataEx(h, r); }); break;
            case Op::GetPrinterDataEx:
                rc = withHandle([&](Handle& h) { return opGetPrinterDataEx(h, r, body); });
                break;
            case Op::DeletePrinterDataEx:
                rc = withHandle([&](Handle& h) { return opDeletePrinterDataEx(h, r); });
                break;
            case Op::DeletePrinterKey: rc = withHandle([&](Handle& h) { return opDeletePrinterKey(h, r); }); break;
            case Op::EnumPrinterKey: rc = withHandle([&](Handle& h) { return opEnumPrinterKey(h, r, body); }); break;
            case Op::DocumentProperties:
                rc = withHandle([&](Handle& h) { return opDocumentProperties(c, h, r, body); });
                break;
            case Op::GetPrinterSecurity: rc = opGetPrinterSecurity(c, r, body); break;
            case Op::SetPrinterSecurity: rc = opSetPrinterSecurity(c, r); break;
            case Op::GetDefaultPrinter: rc = opGetDefaultPrinter(c, body); break;
            case Op::SetDefaultPrinter: rc = opSetDefaultPrinter(c, r); break;
            case Op::AddConnection: rc = opAddConnection(c, r); break;
            case Op::DeleteConnection: rc = opDeleteConnection(c, r); break;
            case Op::EnumPorts: rc = opEnumPorts(r, body); break;
            case Op::AddPortEx: rc = opAddPortEx(c, r); break;
            case Op::DeletePort: rc = opDeletePort(c, r); break;
            case Op::XcvData: rc = withHandle([&](Handle& h) { return opXcvData(h, r, body); }); break;
            case Op::AddMonitor: rc = opAddMonitor(c, r); break;
            case Op::DeleteMonitor: rc = opDeleteMonitor(c, r); break;
            case Op::EnumMonitors: rc = opEnumMonitors(r, body); break;
            case Op::AddDriver: rc = opAddDriver(c, r); break;
            case Op::EnumDrivers: rc = opEnumDrivers(r, body); break;
            case Op::GetDriver: rc = withHandle([&](Handle& h) { return opGetDriver(h, r, body); }); break;
            case Op::DeleteDriver: rc = opDeleteDriver(c, r); break;
            case Op::GetDriverDirectory: rc = opGetDriverDirectory(r, body); break;
            case Op::GetPrintProcessorDirectory: rc = opGetPrintProcessorDirectory(r, body); break;
            case Op::AddPrintProcessor: rc = opAddPrintProcessor(c, r); break;
            case Op::DeletePrintProcessor: rc = opDeletePrintProcessor(c, r); break;
            case Op::EnumPrintProcessors: rc = opEnumPrintProcessors(r, body); break;
            case Op::EnumDatatypes: rc = opEnumDatatypes(r, body); break;
            case Op::StartDoc: rc = withHandle([&](Handle& h) { return opStartDoc(c, h, r, body); }); break;
            case Op::StartPage: rc = withHandle([&](Handle& h) { return opStartPage(h); }); break;
            case Op::EndPage:
                rc = withHandle([&](Handle& h) { return h.doc ? ERROR_SUCCESS : ERROR_SPL_NO_STARTDOC; });
                break;
            case Op::Write: rc = withHandle([&](Handle& h) { return opWrite(h, r); }); break;
            case Op::WriteFromFd:
                rc = withHandle([&](Handle& h) {
                    if (fds.empty()) return ERROR_INVALID_HANDLE;
                    return opWriteFromFd(h, fds[0], body);
                });
                break;
            case Op::EndDoc: rc = withHandle([&](Handle& h) { return opEndDoc(h); }); break;
            case Op::AbortDoc: rc = withHandle([&](Handle& h) { return opAbortDoc(h); }); break;
            case Op::EnumJobs: rc = withHandle([&](Handle& h) { return opEnumJobs(h, r, body); }); break;
            case Op::GetJob: rc = withHandle([&](Handle& h) { return opGetJob(h, r, body); }); break;
            case Op::SetJob: rc = withHandle([&](Handle& h) { return opSetJob(c, h, r); }); break;
            case Op::FindFirstChange:
                rc = withHandle([&](Handle& h) { return opFindFirstChange(c, h, r, body); });
                break;
            case Op::WaitChange: r.u32(); rc = opWaitChange(c, r, body); break;
            case Op::FindNextChange: r.u32(); rc = opFindNextChange(c, r, body); break;
            case Op::FindCloseChange: r.u32(); rc = opFindCloseChange(c, r); break;
            case Op::Shutdown: rc = opShutdown(c); break;
            case Op::JobOutcome: rc = opJobOutcome(r, body); break;
            default: rc = ERROR_INVALID_FUNCTION; break;
        }
    } catch (const wire::Error&) {
        rc = ERROR_INVALID_PARAMETER;
        body = Writer();
    }
    w.u32(rc);
    if (rc == ERROR_SUCCESS) {
        auto& b = body.bytes();
        w.bytes().insert(w.bytes().end(), b.begin(), b.end());
    }
}

void Spooler::disconnect(Connection& c) {
    std::vector<uint32_t> ids;
    for (auto& [id, h] : c.handles) ids.push_back(id);
    for (uint32_t id : ids) opClosePrinter(c, id);
    c.subs.clear();
}

// --- printers ----------------------------------------------------------------------------------

uint32_t Spooler::opOpenPrinter(Connection& c, Reader& r, Writer& w) {
    const WStr nameIn = r.text();
    PrinterDefaults def;
    const bool hasDefaults = r.boolean();
    if (hasDefaults) wire::get(r, def);
    std::u16string name = nameIn.str();
    if (name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\') {
        const size_t slash = name.find(u'\\', 2);
        if (!isLocalServer(std::u16string_view(name).substr(2, slash == std::u16string::npos ? std::u16string::npos
                                                                                              : slash - 2)))
            return win::ERROR_INVALID_PRINTER_NAME;
        name = slash == std::u16string::npos ? std::u16string() : name.substr(slash + 1);
    }
    Handle h;
    uint32_t desired = def.DesiredAccess;
    uint32_t rc;
    static constexpr std::u16string_view kXcvMonitor = u",XcvMonitor ";
    static constexpr std::u16string_view kXcvPort = u",XcvPort ";
    if (name.empty()) {
        h.kind = HandleKind::Server;
        rc = checkServerAccess(c.caller, desired ? desired : SERVER_ACCESS_ENUMERATE, &h.granted);
        if (rc != ERROR_SUCCESS) return rc;
    } else if (startsWith(name, kXcvMonitor) || startsWith(name, kXcvPort)) {
        const bool isPort = startsWith(name, kXcvPort);
        const std::u16string object = name.substr(isPort ? kXcvPort.size() : kXcvMonitor.size());
        h.kind = isPort ? HandleKind::XcvPort : HandleKind::XcvMonitor;
        h.host = isPort ? monitorForPort(object) : monitorNamed(object);
        if (!h.host) return win::ERROR_INVALID_PRINTER_NAME;
        rc = checkServerAccess(c.caller, desired ? desired : SERVER_ACCESS_ENUMERATE, &h.granted);
        if (rc != ERROR_SUCCESS) return rc;
        Writer x;
        x.text(isPort ? WStr(object) : WStr());
        x.u32(h.granted);
        std::vector<uint8_t> reply;
        size_t off = 0;
        h.xcvGeneration = h.host->generation();
        rc = h.host->call(HostOp::XcvOpen, x, callTimeout_, reply, &off);
        if (rc != ERROR_SUCCESS) return rc;
        Reader xr(reply.data() + off, reply.size() - off);
        h.xcv = xr.u64();
        h.xcvGeneration = h.host->generation();
    } else {
        const auto stored = resolvePrinter(name);
        if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
        PrinterRecord rec;
        if ((rc = loadPrinter(*stored, rec)) != ERROR_SUCCESS) return rc;
        rc = checkPrinterAccess(c.caller, rec.security, desired ? desired : PRINTER_ACCESS_USE, &h.granted);
        if (rc != ERROR_SUCCESS) return rc;
        if (!def.pDatatype.isNull() && !def.pDatatype.empty() &&
            !datatypeSupported(rec.printProcessor, def.pDatatype.view()))
            return win::ERROR_INVALID_DATATYPE;
        h.kind = HandleKind::Printer;
        h.printer = *stored;
        h.devMode = def.pDevMode;
        h.datatype = def.pDatatype;
    }
    const uint32_t id = c.nextId++;
    c.handles[id] = std::move(h);
    w.u32(id);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opClosePrinter(Connection& c, uint32_t id) {
    auto it = c.handles.find(id);
    if (it == c.handles.end()) return ERROR_INVALID_HANDLE;
    Handle& h = it->second;
    if (h.doc) opAbortDoc(h);
    if ((h.kind == HandleKind::XcvMonitor || h.kind == HandleKind::XcvPort) && h.host &&
        h.host->generation() == h.xcvGeneration) {
        Writer x;
        x.u64(h.xcv);
        std::vector<uint8_t> reply;
        h.host->call(HostOp::XcvClose, x, callTimeout_, reply, nullptr);
    }
    c.handles.erase(it);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opGetPrinter(Connection& c, Handle& h, Reader& r, Writer& w) {
    const uint32_t level = r.u32();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (printerRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    if (level == 3 && !(h.granted & kReadControl)) return ERROR_ACCESS_DENIED;
    PrinterRecord rec;
    const uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    PrinterInfo info = printerInfo(rec, &c.caller);
    switch (level) {
        case 2:
            info.pDevMode = rec.defaultDevMode ? *rec.defaultDevMode : driverDefaultDevMode(rec.name);
            info.pSecurityDescriptor = rec.security;
            break;
        case 3: info.pSecurityDescriptor = rec.security; break;
        case 7: info.dwAction = 4; break;  // DSPRINT_UNPUBLISH: not published
        case 8: info.pDevMode = rec.defaultDevMode ? *rec.defaultDevMode : driverDefaultDevMode(rec.name); break;
        case 9: info.pDevMode = userDevMode(c.caller.uid, rec.name); break;
        default: break;
    }
    wire::put(w, info);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetPrinter(Connection& c, Handle& h, Reader& r) {
    const uint32_t level = r.u32();
    const uint32_t command = r.u32();
    PrinterInfo info;
    const bool hasInfo = r.boolean();
    if (hasInfo) wire::get(r, info);
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    std::lock_guard admin(adminMu_);
    PrinterRecord rec;
    uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    const bool administer = h.granted & PRINTER_ACCESS_ADMINISTER;
    if (level == 0) {
        if (!administer) return ERROR_ACCESS_DENIED;
        switch (command) {
            case PRINTER_CONTROL_PAUSE: rec.status |= PRINTER_STATUS_PAUSED; break;
            case PRINTER_CONTROL_RESUME: rec.status &= ~PRINTER_STATUS_PAUSED; break;
            case PRINTER_CONTROL_SET_STATUS:
                if (!hasInfo) return ERROR_INVALID_PARAMETER;
                rec.status = info.Status;
                break;
            case PRINTER_CONTROL_PURGE: {
                std::lock_guard lock(mu_);
                std::vector<std::shared_ptr<Job>> doomed;
                for (auto& [id, j] : jobs_)
                    if (text::equalsIgnoreCase(j->printer, rec.name)) doomed.push_back(j);
                for (auto& j : doomed) {
                    j->deleting = true;
                    updateStatus(*j);
                    if (!j->printing && !j->spooling) removeJobLocked(j);
                }
                wake();
                return ERROR_SUCCESS;
            }
            default: return win::ERROR_INVALID_PRINTER_COMMAND;
        }
        rc = savePrinter(rec);
        if (rc == ERROR_SUCCESS) {
            emitPrinter(rec.name, PRINTER_CHANGE_SET_PRINTER, {PRINTER_NOTIFY_FIELD_STATUS});
            wake();
        }
        return rc;
    }
    if (!hasInfo) return ERROR_INVALID_PARAMETER;
    if (level == 9) {
        Key key;
        rc = registry::createKey(Root::user(c.caller.uid), kDevModePerUserKey, registry::KEY_ALL_ACCESS, key);
        if (rc != ERROR_SUCCESS) return rc;
        if (!info.pDevMode) {
            key.deleteValue(rec.name);
            return ERROR_SUCCESS;
        }
        return writeBinary(key, rec.name, info.pDevMode->toBytes());
    }
    if (level == 7) return ERROR_NOT_SUPPORTED;
    if (level == 3) {
        if (!(h.granted & kWriteDac)) return ERROR_ACCESS_DENIED;
        if (info.pSecurityDescriptor.isNull()) return ERROR_INVALID_PARAMETER;
        if ((rc = validateSddl(info.pSecurityDescriptor.str())) != ERROR_SUCCESS) return rc;
        rec.security = info.pSecurityDescriptor.str();
        return savePrinter(rec);
    }
    if (!administer) return ERROR_ACCESS_DENIED;
    std::u16string newName = rec.name;
    switch (level) {
        case 2: {
            if (!info.pPrinterName.empty()) newName = info.pPrinterName.str();
            if (!validPrinterName(newName)) return win::ERROR_INVALID_PRINTER_NAME;
            if (!text::equalsIgnoreCase(newName, rec.name) && findPrinter(newName))
                return win::ERROR_PRINTER_ALREADY_EXISTS;
            if (info.pPortName.str() != rec.portName &&
                (rc = validatePorts(info.pPortName.view())) != ERROR_SUCCESS)
                return rc;
            if (!findDriver(info.pDriverName.view())) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
            const std::u16string processor = info.pPrintProcessor.empty() ? rec.printProcessor
                                                                          : info.pPrintProcessor.str();
            if (!findProcessor(processor)) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
            const std::u16string datatype = info.pDatatype.empty() ? std::u16string(u"RAW") : info.pDatatype.str();
            if (!datatypeSupported(processor, datatype)) return win::ERROR_INVALID_DATATYPE;
            if (info.Priority > MAX_PRIORITY || info.DefaultPriority > MAX_PRIORITY) return ERROR_INVALID_PRIORITY;
            if (!info.pSecurityDescriptor.isNull()) {
                if (!(h.granted & kWriteDac)) return ERROR_ACCESS_DENIED;
                if ((rc = validateSddl(info.pSecurityDescriptor.str())) != ERROR_SUCCESS) return rc;
                rec.security = info.pSecurityDescriptor.str();
            }
            rec.shareName = info.pShareName.str();
            rec.portName = info.pPortName.str();
            rec.driverName = *findDriver(info.pDriverName.view());
            rec.comment = info.pComment.str();
            rec.location = info.pLocation.str();
            rec.sepFile = info.pSepFile.str();
            rec.printProcessor = processor;
            rec.datatype = datatype;
            rec.parameters = info.pParameters.str();
            rec.attributes = info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL;
            rec.priority = info.Priority ? info.Priority : 1;
            rec.defaultPriority = info.DefaultPriority;
            rec.startTime = info.StartTime;
            rec.untilTime = info.UntilTime;
            if (info.pDevMode) rec.defaultDevMode = info.pDevMode;
            break;
        }
        case 4: rec.attributes = info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL; break;
        case 5:
            if (info.pPortName.str() != rec.portName && (rc = validatePorts(info.pPortName.view())) != ERROR_SUCCESS)
                return rc;
            rec.portName = info.pPortName.str();
            rec.attributes = info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL;
            rec.dnsTimeout = info.DeviceNotSelectedTimeout;
            rec.txTimeout = info.TransmissionRetryTimeout;
            break;
        case 8:
            if (!info.pDevMode) return ERROR_INVALID_PARAMETER;
            rec.defaultDevMode = info.pDevMode;
            break;
        default: return ERROR_INVALID_LEVEL;
    }
    if (command != 0) {
        if (command == PRINTER_CONTROL_PAUSE)
            rec.status |= PRINTER_STATUS_PAUSED;
        else if (command == PRINTER_CONTROL_RESUME)
            rec.status &= ~PRINTER_STATUS_PAUSED;
        else if (command != PRINTER_CONTROL_SET_STATUS)
            return win::ERROR_INVALID_PRINTER_COMMAND;
    }
    if ((rc = savePrinter(rec)) != ERROR_SUCCESS) return rc;
    if (newName != rec.name) {
        if ((rc = renamePrinter(rec.name, newName)) != ERROR_SUCCESS) return rc;
        h.printer = newName;
    }
    emitPrinter(h.printer, PRINTER_CHANGE_SET_PRINTER,
                {PRINTER_NOTIFY_FIELD_PRINTER_NAME, PRINTER_NOTIFY_FIELD_SHARE_NAME, PRINTER_NOTIFY_FIELD_PORT_NAME,
                 PRINTER_NOTIFY_FIELD_DRIVER_NAME, PRINTER_NOTIFY_FIELD_COMMENT, PRINTER_NOTIFY_FIELD_LOCATION,
                 PRINTER_NOTIFY_FIELD_ATTRIBUTES, PRINTER_NOTIFY_FIELD_PRIORITY, PRINTER_NOTIFY_FIELD_STATUS});
    wake();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opAddPrinter(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    PrinterInfo info;
    wire::get(r, info);
    if (!isLocalServer(server)) return win::ERROR_INVALID_PRINTER_NAME;
    if (level != 2) return ERROR_INVALID_LEVEL;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    std::lock_guard admin(adminMu_);
    const std::u16string name = info.pPrinterName.str();
    if (!validPrinterName(name)) return win::ERROR_INVALID_PRINTER_NAME;
    if (findPrinter(name)) return win::ERROR_PRINTER_ALREADY_EXISTS;
    uint32_t rc = validatePorts(info.pPortName.view());
    if (rc != ERROR_SUCCESS) return rc;
    const auto driver = findDriver(info.pDriverName.view());
    if (!driver) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
    const std::u16string processorName = info.pPrintProcessor.empty() ? std::u16string(u"winprint")
                                                                      : info.pPrintProcessor.str();
    const auto processor = findProcessor(processorName);
    if (!processor) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
    const std::u16string datatype = info.pDatatype.empty() ? std::u16string(u"RAW") : info.pDatatype.str();
    if (!datatypeSupported(processor->name, datatype)) return win::ERROR_INVALID_DATATYPE;
    if (info.Priority > MAX_PRIORITY || info.DefaultPriority > MAX_PRIORITY) return ERROR_INVALID_PRIORITY;
    PrinterRecord rec;
    rec.name = name;
    rec.shareName = info.pShareName.str();
    rec.portName = info.pPortName.str();
    rec.driverName = *driver;
    rec.comment = info.pComment.str();
    rec.location = info.pLocation.str();
    rec.sepFile = info.pSepFile.str();
    rec.printProcessor = processor->name;
    rec.datatype = datatype;
    rec.parameters = info.pParameters.str();
    rec.attributes = info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL;
    rec.priority = info.Priority ? info.Priority : 1;
    rec.defaultPriority = info.DefaultPriority;
    rec.startTime = info.StartTime;
    rec.untilTime = info.UntilTime;
    if (!info.pSecurityDescriptor.isNull()) {
        if ((rc = validateSddl(info.pSecurityDescriptor.str())) != ERROR_SUCCESS) return rc;
        rec.security = info.pSecurityDescriptor.str();
    } else {
        rec.security = defaultPrinterSddl();
    }
    if (info.pDevMode) {
        rec.defaultDevMode = info.pDevMode;
    } else {
        rec.defaultDevMode = driverDefaultDevMode(name);
    }
    if ((rc = savePrinter(rec)) != ERROR_SUCCESS) {
        deletePrinterKey(name);
        return rc;
    }
    emitPrinter(name, PRINTER_CHANGE_ADD_PRINTER, {});
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDeletePrinter(Connection&, Handle& h) {
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (!(h.granted & kDeleteRight)) return ERROR_ACCESS_DENIED;
    std::lock_guard admin(adminMu_);
    if (!findPrinter(h.printer)) return win::ERROR_INVALID_PRINTER_NAME;
    {
        std::lock_guard lock(mu_);
        if (jobCountLocked(h.printer) > 0) {
            pendingDelete_.insert(upperKey(h.printer));
            emitPrinter(h.printer, PRINTER_CHANGE_SET_PRINTER, {PRINTER_NOTIFY_FIELD_STATUS}, true);
            return ERROR_SUCCESS;
        }
    }
    deletePrinterNow(h.printer, false);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEnumPrinters(Connection& c, Reader& r, Writer& w) {
    const uint32_t flags = r.u32();
    const std::u16string name = r.str();
    const uint32_t level = r.u32();
    if (level != 1 && level != 2 && level != 4 && level != 5) return ERROR_INVALID_LEVEL;
    std::vector<PrinterInfo> out;
    auto add = [&](const PrinterRecord& rec) {
        PrinterInfo info = printerInfo(rec, &c.caller);
        if (level == 2) {
            info.pDevMode = rec.defaultDevMode ? *rec.defaultDevMode : driverDefaultDevMode(rec.name);
            info.pSecurityDescriptor = rec.security;
        }
        out.push_back(std::move(info));
    };
    if (flags & PRINTER_ENUM_DEFAULT) {
        Writer dw;
        if (opGetDefaultPrinter(c, dw) == ERROR_SUCCESS) {
            Reader dr(dw.bytes());
            PrinterRecord rec;
            if (loadPrinter(dr.str(), rec) == ERROR_SUCCESS) add(rec);
        }
    }
    const bool local = (flags & PRINTER_ENUM_LOCAL) || ((flags & PRINTER_ENUM_NAME) && isLocalServer(name));
    if ((flags & PRINTER_ENUM_NAME) && !isLocalServer(name)) return win::ERROR_INVALID_NAME;
    if (local) {
        for (const auto& p : listPrinters()) {
            PrinterRecord rec;
            if (loadPrinter(p, rec) == ERROR_SUCCESS) add(rec);
        }
    }
    if (flags & PRINTER_ENUM_CONNECTIONS) {
        Key key;
        if (registry::openKey(Root::user(c.caller.uid), kConnectionsKey, registry::KEY_READ, key) == ERROR_SUCCESS) {
            for (const auto& k : subKeys(key)) {
                // ",,server,printer"
                if (k.size() < 4 || k[0] != u',' || k[1] != u',') continue;
                const size_t comma = k.find(u',', 2);
                if (comma == std::u16string::npos) continue;
                const std::u16string server = k.substr(2, comma - 2), printer = k.substr(comma + 1);
                const std::u16string full = u"\\\\" + server + u"\\" + printer;
                PrinterInfo info;
                PrinterRecord rec;
                const auto resolved = isLocalServer(server) ? resolvePrinter(printer) : std::nullopt;
                if (resolved && loadPrinter(*resolved, rec) == ERROR_SUCCESS) {
                    info = printerInfo(rec, &c.caller);
                    if (level == 2) {
                        info.pDevMode = rec.defaultDevMode ? *rec.defaultDevMode : driverDefaultDevMode(rec.name);
                        info.pSecurityDescriptor = rec.security;
                    }
                    info.Attributes = (info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL) | PRINTER_ATTRIBUTE_NETWORK;
                } else {
                    info.Attributes = PRINTER_ATTRIBUTE_NETWORK;
                    info.Status = 0x00800000;  // PRINTER_STATUS_SERVER_UNKNOWN
                }
                info.pServerName = u"\\\\" + server;
                info.pPrinterName = full;
                info.pName = full;
                info.pDescription = full + u"," + info.pDriverName.str() + u"," + info.pLocation.str();
                out.push_back(std::move(info));
            }
        }
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

// --- printer data ---------------------------------------------------------------------------------

namespace {
std::u16string dataKeyPath(const std::u16string& printer, std::u16string_view keyName) {
    std::u16string path = printerKeyPath(printer);
    if (!keyName.empty()) {
        path += u'\\';
        path += keyName;
    }
    return path;
}
}  // namespace

uint32_t Spooler::opSetPrinterDataEx(Handle& h, Reader& r) {
    const std::u16string keyName = r.str();
    const std::u16string valueName = r.str();
    const uint32_t type = r.u32();
    const std::vector<uint8_t> data = r.blob();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (!(h.granted & PRINTER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    if (keyName.empty()) return ERROR_INVALID_PARAMETER;
    if (!findPrinter(h.printer)) return win::ERROR_INVALID_PRINTER_NAME;
    Key key;
    uint32_t rc = registry::createKey(Root::localMachine(), dataKeyPath(h.printer, keyName),
                                      registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = key.setValue(valueName, type, data.data(), uint32_t(data.size()));
    if (rc == ERROR_SUCCESS) emitPrinter(h.printer, PRINTER_CHANGE_SET_PRINTER, {});
    return rc;
}

uint32_t Spooler::opGetPrinterDataEx(Handle& h, Reader& r, Writer& w) {
    const std::u16string keyName = r.str();
    const std::u16string valueName = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    Key key;
    if (registry::openKey(Root::localMachine(), dataKeyPath(h.printer, keyName), registry::KEY_READ, key) !=
        ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const uint32_t rc = key.getValue(valueName, &type, data);
    if (rc != ERROR_SUCCESS) return rc;
    w.u32(type);
    w.blob(data);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDeletePrinterDataEx(Handle& h, Reader& r) {
    const std::u16string keyName = r.str();
    const std::u16string valueName = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (!(h.granted & PRINTER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    Key key;
    if (registry::openKey(Root::localMachine(), dataKeyPath(h.printer, keyName), registry::KEY_ALL_ACCESS, key) !=
        ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    return key.deleteValue(valueName);
}

uint32_t Spooler::opDeletePrinterKey(Handle& h, Reader& r) {
    const std::u16string keyName = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (!(h.granted & PRINTER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    if (keyName.empty()) return ERROR_INVALID_PARAMETER;
    return registry::deleteTree(Root::localMachine(), dataKeyPath(h.printer, keyName));
}

uint32_t Spooler::opEnumPrinterKey(Handle& h, Reader& r, Writer& w) {
    const std::u16string keyName = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    Key key;
    if (registry::openKey(Root::localMachine(), dataKeyPath(h.printer, keyName), registry::KEY_READ, key) !=
        ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    w.textList(subKeys(key));
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDocumentProperties(Connection& c, Handle& h, Reader& r, Writer& w) {
    const uint32_t mode = r.u32();
    const std::optional<DevMode> in = r.devMode();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    PrinterRecord rec;
    const uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    DevMode dm = effectiveDevMode(c.caller, rec);
    if (mode == 0) {
        w.i32(int32_t(dm.totalSize()));
        w.devMode(std::nullopt);
        return ERROR_SUCCESS;
    }
    if ((mode & DM_IN_BUFFER) && in) mergeDevMode(dm, *in);
    dm.setDeviceName(rec.name);
    w.i32(IDOK);
    w.devMode((mode & DM_OUT_BUFFER) ? std::optional<DevMode>(dm) : std::nullopt);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opGetPrinterSecurity(Connection& c, Reader& r, Writer& w) {
    const std::u16string name = r.str();
    const uint32_t info = r.u32();
    const auto stored = resolvePrinter(name);
    if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
    PrinterRecord rec;
    uint32_t rc = loadPrinter(*stored, rec);
    if (rc != ERROR_SUCCESS) return rc;
    uint32_t desired = kReadControl;
    if (info & SACL_SECURITY_INFORMATION) {
        if (!c.caller.root()) return ERROR_ACCESS_DENIED;
    }
    if ((rc = checkPrinterAccess(c.caller, rec.security, desired, nullptr)) != ERROR_SUCCESS) return rc;
    w.text(selectSecurity(rec.security, info));
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetPrinterSecurity(Connection& c, Reader& r) {
    const std::u16string name = r.str();
    const uint32_t info = r.u32();
    const std::u16string sddl = r.str();
    std::lock_guard admin(adminMu_);
    const auto stored = resolvePrinter(name);
    if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
    PrinterRecord rec;
    uint32_t rc = loadPrinter(*stored, rec);
    if (rc != ERROR_SUCCESS) return rc;
    uint32_t desired = 0;
    if (info & DACL_SECURITY_INFORMATION) desired |= kWriteDac;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) desired |= kWriteOwner;
    if ((info & SACL_SECURITY_INFORMATION) && !c.caller.root()) return ERROR_ACCESS_DENIED;
    if (desired && (rc = checkPrinterAccess(c.caller, rec.security, desired, nullptr)) != ERROR_SUCCESS) return rc;
    std::u16string merged;
    if ((rc = mergeSecurity(rec.security, info, sddl, merged)) != ERROR_SUCCESS) return rc;
    rec.security = merged;
    return savePrinter(rec);
}

// --- default printer and connections ------------------------------------------------------------------

uint32_t Spooler::opGetDefaultPrinter(Connection& c, Writer& w) {
    Key key;
    if (registry::openKey(Root::user(c.caller.uid), kWindowsKey, registry::KEY_READ, key) != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    std::u16string device = readString(key, u"Device");
    const size_t comma = device.find(u',');
    if (comma != std::u16string::npos) device.resize(comma);
    if (device.empty()) return ERROR_FILE_NOT_FOUND;
    std::u16string server, printer;
    if (splitConnection(device, server, printer)) {
        Key conn;
        // As SetDefaultPrinter takes it: a connection to this machine that
        // is not recorded names a local printer.
        if (registry::openKey(Root::user(c.caller.uid),
                              std::u16string(kConnectionsKey) + u"\\,," + server + u"," + printer, registry::KEY_READ,
                              conn) != ERROR_SUCCESS &&
            (!isLocalServer(server) || !resolvePrinter(printer)))
            return ERROR_FILE_NOT_FOUND;
    } else if (auto stored = findPrinter(device)) {
        device = *stored;
    } else {
        return ERROR_FILE_NOT_FOUND;
    }
    w.text(device);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetDefaultPrinter(Connection& c, Reader& r) {
    std::u16string name = r.str();
    if (name.empty()) {
        Writer current;
        if (opGetDefaultPrinter(c, current) == ERROR_SUCCESS) return ERROR_SUCCESS;
        const auto printers = listPrinters();
        if (printers.empty()) return win::ERROR_INVALID_PRINTER_NAME;
        name = printers.front();
    }
    std::u16string server, printer;
    if (splitConnection(name, server, printer)) {
        Key conn;
        if (registry::openKey(Root::user(c.caller.uid),
                              std::u16string(kConnectionsKey) + u"\\,," + server + u"," + printer, registry::KEY_READ,
                              conn) != ERROR_SUCCESS) {
            // A connection to this machine names a local printer.
            if (!isLocalServer(server) || !resolvePrinter(printer)) return win::ERROR_INVALID_PRINTER_NAME;
        }
    } else {
        const auto stored = findPrinter(name);
        if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
        name = *stored;
    }
    Key key;
    uint32_t rc = registry::createKey(Root::user(c.caller.uid), kWindowsKey, registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    return writeString(key, u"Device", name + u",winspool,Ne00:");
}

uint32_t Spooler::opAddConnection(Connection& c, Reader& r) {
    const std::u16string name = r.str();
    std::u16string server, printer;
    if (!splitConnection(name, server, printer)) return win::ERROR_INVALID_PRINTER_NAME;
    // Only this machine's printers can be reached here.
    if (!isLocalServer(server) || !resolvePrinter(printer)) return win::ERROR_INVALID_PRINTER_NAME;
    Key key;
    const uint32_t rc = registry::createKey(Root::user(c.caller.uid),
                                            std::u16string(kConnectionsKey) + u"\\,," + server + u"," + printer,
                                            registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    writeString(key, u"Server", u"\\\\" + server);
    writeString(key, u"Provider", u"win32spl.dll");
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDeleteConnection(Connection& c, Reader& r) {
    const std::u16string name = r.str();
    std::u16string server, printer;
    if (!splitConnection(name, server, printer)) return win::ERROR_INVALID_PRINTER_NAME;
    const uint32_t rc = registry::deleteTree(Root::user(c.caller.uid),
                                             std::u16string(kConnectionsKey) + u"\\,," + server + u"," + printer);
    return rc == ERROR_FILE_NOT_FOUND ? win::ERROR_INVALID_PRINTER_NAME : rc;
}

// --- ports and monitors -------------------------------------------------------------------------------

uint32_t Spooler::opEnumPorts(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (level != 1 && level != 2) return ERROR_INVALID_LEVEL;
    std::map<std::u16string, std::u16string> map;
    auto ports = allPorts(&map);
    {
        std::lock_guard lock(monitorsMu_);
        portMonitor_ = std::move(map);
    }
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

uint32_t Spooler::opAddPortEx(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    PortInfo info;
    wire::get(r, info);
    const std::u16string monitor = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (level != 1 && level != 2) return ERROR_INVALID_LEVEL;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    const std::u16string portName = level == 1 ? info.pName.str() : info.pPortName.str();
    if (portName.empty()) return ERROR_INVALID_PARAMETER;
    auto host = monitorNamed(monitor);
    if (!host) return win::ERROR_UNKNOWN_PRINT_MONITOR;
    std::lock_guard admin(adminMu_);
    Writer x;
    x.u32(level);
    wire::put(x, info);
    x.text(monitor);
    std::vector<uint8_t> reply;
    const uint32_t rc = host->call(HostOp::AddPortEx, x, callTimeout_, reply, nullptr);
    refreshPorts();
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_ADD_PORT);
    return rc;
}

uint32_t Spooler::opDeletePort(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string port = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    std::lock_guard admin(adminMu_);
    auto host = monitorForPort(port);
    if (!host) return win::ERROR_UNKNOWN_PORT;
    for (const auto& p : listPrinters()) {
        PrinterRecord rec;
        if (loadPrinter(p, rec) != ERROR_SUCCESS) continue;
        for (const auto& used : splitPorts(rec.portName))
            if (text::equalsIgnoreCase(used, port)) return ERROR_BUSY;
    }
    Writer x;
    x.text(port);
    std::vector<uint8_t> reply;
    const uint32_t rc = host->call(HostOp::DeletePort, x, callTimeout_, reply, nullptr);
    refreshPorts();
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_DELETE_PORT);
    return rc;
}

uint32_t Spooler::opXcvData(Handle& h, Reader& r, Writer& w) {
    const std::u16string name = r.str();
    const std::vector<uint8_t> input = r.blob();
    const uint32_t cbOutput = r.u32();
    if (h.kind != HandleKind::XcvMonitor && h.kind != HandleKind::XcvPort) return ERROR_INVALID_HANDLE;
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
        std::lock_guard admin(adminMu_);
        rc = h.host->call(HostOp::XcvData, x, callTimeout_, reply, &off);
    }
    if (rc != ERROR_SUCCESS) return rc;
    Reader xr(reply.data() + off, reply.size() - off);
    const uint32_t status = xr.u32();
    const uint32_t needed = xr.u32();
    const std::vector<uint8_t> out = xr.blob();
    if (name != u"GetConfigInfo" && name != u"MonitorUI") {
        refreshPorts();
        if (status == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_PORT);
    }
    w.u32(status);
    w.u32(needed);
    w.blob(out);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opAddMonitor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    MonitorInfo info;
    wire::get(r, info);
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (level != 2) return ERROR_INVALID_LEVEL;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    if (info.pName.empty() || info.pDLLName.empty() || info.pName.view().find(u'\\') != std::u16string_view::npos)
        return ERROR_INVALID_PARAMETER;
    if (!sameEnvironment(info.pEnvironment.view())) return ERROR_INVALID_ENVIRONMENT;
    std::lock_guard admin(adminMu_);
    if (monitorNamed(info.pName.view())) return win::ERROR_PRINT_MONITOR_ALREADY_INSTALLED;
    for (const auto& m : listMonitors())
        if (text::equalsIgnoreCase(m.name, info.pName.view())) return win::ERROR_PRINT_MONITOR_ALREADY_INSTALLED;
    const MonitorRecord rec{info.pName.str(), info.pDLLName.str()};
    // The registry key exists while the monitor starts, as its root.
    uint32_t rc = saveMonitor(rec);
    if (rc != ERROR_SUCCESS) return rc;
    rc = loadMonitor(rec, nullptr);
    if (rc != ERROR_SUCCESS) {
        deleteMonitorKey(rec.name);
        return rc;
    }
    refreshPorts();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDeleteMonitor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string name = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!sameEnvironment(env)) return ERROR_INVALID_ENVIRONMENT;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    std::lock_guard admin(adminMu_);
    auto host = monitorNamed(name);
    bool registered = false;
    std::u16string stored;
    for (const auto& m : listMonitors())
        if (text::equalsIgnoreCase(m.name, name)) {
            registered = true;
            stored = m.name;
        }
    if (!host && !registered) return win::ERROR_UNKNOWN_PRINT_MONITOR;
    if (host) {
        // A monitor whose ports printers use stays.
        std::set<std::u16string> ports;
        {
            std::lock_guard lock(monitorsMu_);
            for (const auto& [port, mon] : portMonitor_)
                if (mon == upperKey(name)) ports.insert(port);
        }
        for (const auto& p : listPrinters()) {
            PrinterRecord rec;
            if (loadPrinter(p, rec) != ERROR_SUCCESS) continue;
            for (const auto& used : splitPorts(rec.portName))
                if (ports.count(upperKey(used))) return win::ERROR_PRINT_MONITOR_IN_USE;
        }
        {
            std::lock_guard lock(monitorsMu_);
            monitors_.erase(upperKey(name));
        }
        host->stop();
    }
    if (registered) deleteMonitorKey(stored);
    refreshPorts();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEnumMonitors(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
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

// --- drivers ------------------------------------------------------------------------------------------------

uint32_t Spooler::opAddDriver(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    DriverInfo info;
    wire::get(r, info);
    const uint32_t flags = r.u32();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (level != 2 && level != 3 && level != 4 && level != 6 && level != 8) return ERROR_INVALID_LEVEL;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    if (info.pName.empty() || info.pName.size() > 255 || info.pName.view().find(u'\\') != std::u16string_view::npos)
        return ERROR_INVALID_PARAMETER;
    if (!sameEnvironment(info.pEnvironment.view())) return ERROR_INVALID_ENVIRONMENT;
    if (info.pDriverPath.empty() || info.pDataFile.empty() || info.pConfigFile.empty())
        return ERROR_INVALID_PARAMETER;
    std::lock_guard admin(adminMu_);
    const fs::path driverDir = nativeOf(driverDirectoryWindows());
    const fs::path versionDir = driverDir / "3";
    std::error_code ec;
    fs::create_directories(versionDir, ec);
    // Every file: found, then copied into the version folder.
    auto place = [&](const std::u16string& given, std::u16string& stored) -> uint32_t {
        fs::path source;
        const std::u16string file = fileNameOf(given);
        if (file.empty() || !paths::isSinglePathElement(file)) return ERROR_INVALID_PARAMETER;
        if (given == file) {
            for (const fs::path& dir : {driverDir, versionDir}) {
                const fs::path p = dir / text::toUtf8(file);
                if (fs::is_regular_file(p, ec)) {
                    source = p;
                    break;
                }
            }
        } else {
            const fs::path p = nativeOf(given);
            if (!p.empty() && fs::is_regular_file(p, ec)) source = p;
        }
        if (source.empty()) return ERROR_FILE_NOT_FOUND;
        const fs::path target = versionDir / text::toUtf8(file);
        if (fs::weakly_canonical(source, ec) != fs::weakly_canonical(target, ec)) {
            const bool newer = !fs::exists(target, ec) || (flags & APD_COPY_ALL_FILES) ||
                               fs::last_write_time(source, ec) >= fs::last_write_time(target, ec);
            if (newer) {
                fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
                if (ec) return win::fromErrno(ec.value());
            }
        }
        stored = driverDirectoryWindows() + u"\\3\\" + file;
        return ERROR_SUCCESS;
    };
    DriverInfo d = info;
    d.pEnvironment = std::u16string(kEnvironment);
    if (level < 4) d.pszzPreviousNames.clear();
    if (level < 6) {
        d.ftDriverDate = 0;
        d.dwlDriverVersion = 0;
        d.pszMfgName = WStr();
        d.pszOEMUrl = WStr();
        d.pszHardwareID = WStr();
        d.pszProvider = WStr();
    }
    if (level == 2) {
        d.pHelpFile = WStr();
        d.pDependentFiles.clear();
        d.pMonitorName = WStr();
        d.pDefaultDataType = WStr();
    }
    std::u16string stored;
    uint32_t rc;
    for (WStr* f : {&d.pDriverPath, &d.pDataFile, &d.pConfigFile, &d.pHelpFile}) {
        if (f->empty()) continue;
        if ((rc = place(f->str(), stored)) != ERROR_SUCCESS) return rc;
        *f = stored;
    }
    for (auto& f : d.pDependentFiles) {
        if ((rc = place(f, stored)) != ERROR_SUCCESS) return rc;
        f = stored;
    }
    if (auto existing = findDriver(d.pName.view())) d.pName = *existing;
    if ((rc = saveDriver(d)) != ERROR_SUCCESS) return rc;
    emitServer(PRINTER_CHANGE_ADD_PRINTER_DRIVER);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEnumDrivers(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    std::vector<DriverInfo> out;
    if (sameEnvironment(env) || text::equalsIgnoreCase(env, u"all")) {
        for (const auto& name : listDrivers()) {
            DriverInfo d;
            if (loadDriver(name, d) == ERROR_SUCCESS) out.push_back(std::move(d));
        }
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opGetDriver(Handle& h, Reader& r, Writer& w) {
    const std::u16string env = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (!sameEnvironment(env)) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
    PrinterRecord rec;
    uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    DriverInfo d;
    if ((rc = loadDriver(rec.driverName, d)) != ERROR_SUCCESS) return rc;
    wire::put(w, d);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDeleteDriver(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string name = r.str();
    const uint32_t flags = r.u32();
    r.u32();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!sameEnvironment(env)) return ERROR_INVALID_ENVIRONMENT;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    std::lock_guard admin(adminMu_);
    const auto stored = findDriver(name);
    if (!stored) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
    for (const auto& p : listPrinters()) {
        PrinterRecord rec;
        if (loadPrinter(p, rec) == ERROR_SUCCESS && text::equalsIgnoreCase(rec.driverName, *stored))
            return win::ERROR_PRINTER_DRIVER_IN_USE;
    }
    DriverInfo gone;
    loadDriver(*stored, gone);
    const uint32_t rc = deleteDriverKey(*stored);
    if (rc != ERROR_SUCCESS) return rc;
    if (flags & (DPD_DELETE_UNUSED_FILES | DPD_DELETE_ALL_FILES)) {
        // Files no other driver names.
        std::set<std::u16string> used;
        for (const auto& other : listDrivers()) {
            DriverInfo d;
            if (loadDriver(other, d) != ERROR_SUCCESS) continue;
            for (const WStr* f : {&d.pDriverPath, &d.pDataFile, &d.pConfigFile, &d.pHelpFile})
                used.insert(upperKey(f->view()));
            for (const auto& f : d.pDependentFiles) used.insert(upperKey(f));
        }
        std::vector<std::u16string> files = {gone.pDriverPath.str(), gone.pDataFile.str(), gone.pConfigFile.str(),
                                             gone.pHelpFile.str()};
        files.insert(files.end(), gone.pDependentFiles.begin(), gone.pDependentFiles.end());
        std::error_code ec;
        for (const auto& f : files)
            if (!f.empty() && !used.count(upperKey(f))) fs::remove(nativeOf(f), ec);
    }
    emitServer(PRINTER_CHANGE_DELETE_PRINTER_DRIVER);
    return ERROR_SUCCESS;
}

namespace {
// A spooler folder of this machine's environment, made when missing.
uint32_t directoryReply(Reader& r, Writer& w, const std::u16string& windowsPath) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!sameEnvironment(env)) return ERROR_INVALID_ENVIRONMENT;
    std::error_code ec;
    fs::create_directories(nativeOf(windowsPath), ec);
    w.text(windowsPath);
    return ERROR_SUCCESS;
}
}  // namespace

uint32_t Spooler::opGetDriverDirectory(Reader& r, Writer& w) {
    return directoryReply(r, w, driverDirectoryWindows());
}

uint32_t Spooler::opGetPrintProcessorDirectory(Reader& r, Writer& w) {
    return directoryReply(r, w, printProcessorDirectoryWindows());
}

uint32_t Spooler::opAddPrintProcessor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string path = r.str();
    const std::u16string name = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!sameEnvironment(env)) return ERROR_INVALID_ENVIRONMENT;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    if (name.empty() || path.empty() || !paths::isSinglePathElement(name)) return ERROR_INVALID_PARAMETER;
    std::lock_guard admin(adminMu_);
    if (findProcessor(name)) return win::ERROR_PRINT_PROCESSOR_ALREADY_INSTALLED;
    const std::u16string file = fileNameOf(path);
    if (!paths::isSinglePathElement(file)) return ERROR_INVALID_PARAMETER;
    std::error_code ec;
    if (!fs::is_regular_file(nativeOf(printProcessorDirectoryWindows()) / text::toUtf8(file), ec))
        return ERROR_FILE_NOT_FOUND;
    const uint32_t rc = savePrintProcessor({name, file});
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_ADD_PRINT_PROCESSOR);
    return rc;
}

uint32_t Spooler::opDeletePrintProcessor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string name = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!sameEnvironment(env)) return ERROR_INVALID_ENVIRONMENT;
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    std::lock_guard admin(adminMu_);
    const auto p = findProcessor(name);
    if (!p) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
    for (const auto& printer : listPrinters()) {
        PrinterRecord rec;
        if (loadPrinter(printer, rec) == ERROR_SUCCESS && text::equalsIgnoreCase(rec.printProcessor, p->name))
            return ERROR_BUSY;
    }
    const uint32_t rc = deletePrintProcessorKey(p->name);
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_DELETE_PRINT_PROCESSOR);
    return rc;
}

uint32_t Spooler::opEnumPrintProcessors(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    if (!sameEnvironment(env)) return ERROR_INVALID_ENVIRONMENT;
    std::vector<NameInfo> out;
    for (const auto& p : listPrintProcessors()) out.push_back(NameInfo{WStr(p.name)});
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEnumDatatypes(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const std::u16string name = r.str();
    if (!isLocalServer(server)) return win::ERROR_INVALID_NAME;
    const auto p = findProcessor(name);
    if (!p) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
    std::vector<NameInfo> out;
    for (const auto& d : datatypesOf(p->name)) out.push_back(NameInfo{WStr(d)});
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opJobOutcome(Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    std::lock_guard lock(mu_);
    auto it = history_.find(id);
    if (it == history_.end() || jobs_.count(id)) return ERROR_NOT_FOUND;
    w.u32(it->second);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opShutdown(Connection& c) {
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    requestStop();
    return ERROR_SUCCESS;
}

// --- printing --------------------------------------------------------------------------------------------------

uint32_t Spooler::opStartDoc(Connection& c, Handle& h, Reader& r, Writer& w) {
    DocInfo doc;
    wire::get(r, doc);
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (!(h.granted & PRINTER_ACCESS_USE)) return ERROR_ACCESS_DENIED;
    if (h.doc) return win::ERROR_INVALID_PRINTER_STATE;
    if (!doc.pOutputFile.empty()) return ERROR_NOT_SUPPORTED;
    PrinterRecord rec;
    uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string datatype = !doc.pDatatype.empty() ? doc.pDatatype.str()
                              : !h.datatype.empty()  ? h.datatype.str()
                              : !rec.datatype.empty() ? rec.datatype
                                                      : std::u16string(u"RAW");
    if (!datatypeSupported(rec.printProcessor, datatype)) return win::ERROR_INVALID_DATATYPE;
    auto job = std::make_shared<Job>();
    job->printer = rec.name;
    JobInfo& i = job->info;
    i.pMachineName = u"\\\\" + computerName();
    i.pUserName = userNameOf(c.caller.uid);
    i.pNotifyName = i.pUserName;
    i.pDocument = doc.pDocName.isNull() ? WStr(std::u16string()) : doc.pDocName;
    i.pDatatype = datatype;
    i.pPrintProcessor = rec.printProcessor;
    i.pParameters = rec.parameters;
    i.pDriverName = rec.driverName;
    i.pDevMode = h.devMode ? *h.devMode : effectiveDevMode(c.caller, rec);
    i.Priority = rec.defaultPriority ? rec.defaultPriority : DEF_PRIORITY;
    i.StartTime = rec.startTime;
    i.UntilTime = rec.untilTime;
    i.Submitted = nowUtc();
    i.ownerUid = c.caller.uid;
    i.sessionId = c.caller.sessionId;
    i.logonIdLow = c.caller.logonLow;
    i.logonIdHigh = c.caller.logonHigh;
    job->ownerGid = c.caller.gid;
    std::lock_guard lock(mu_);
    if (pendingDelete_.count(upperKey(rec.name))) return ERROR_PRINTER_DELETED;
    if (stopRequested_) return RPC_S_SERVER_UNAVAILABLE;
    job->id = allocateJobId();
    char spl[32];
    std::snprintf(spl, sizeof(spl), "%05u.SPL", job->id);
    job->spoolFd = ::open((paths::spoolDir() / spl).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (job->spoolFd < 0) return win::fromErrno(errno);
    job->order = nextOrder_++;
    job->spooling = true;
    updateStatus(*job);
    jobs_[job->id] = job;
    persist(*job);
    emitJob(*job, PRINTER_CHANGE_ADD_JOB,
            {JOB_NOTIFY_FIELD_PRINTER_NAME, JOB_NOTIFY_FIELD_MACHINE_NAME, JOB_NOTIFY_FIELD_USER_NAME,
             JOB_NOTIFY_FIELD_NOTIFY_NAME, JOB_NOTIFY_FIELD_DATATYPE, JOB_NOTIFY_FIELD_PRINT_PROCESSOR,
             JOB_NOTIFY_FIELD_DRIVER_NAME, JOB_NOTIFY_FIELD_STATUS, JOB_NOTIFY_FIELD_DOCUMENT,
             JOB_NOTIFY_FIELD_PRIORITY, JOB_NOTIFY_FIELD_POSITION, JOB_NOTIFY_FIELD_SUBMITTED,
             JOB_NOTIFY_FIELD_TOTAL_PAGES, JOB_NOTIFY_FIELD_TOTAL_BYTES});
    emitPrinter(job->printer, 0, {PRINTER_NOTIFY_FIELD_CJOBS}, true);
    h.doc = job;
    w.u32(job->id);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opStartPage(Handle& h) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    std::lock_guard lock(mu_);
    ++h.doc->info.TotalPages;
    emitJob(*h.doc, PRINTER_CHANGE_WRITE_JOB, {JOB_NOTIFY_FIELD_TOTAL_PAGES});
    return ERROR_SUCCESS;
}

uint32_t Spooler::opWrite(Handle& h, Reader& r) {
    const std::vector<uint8_t> data = r.blob();
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    {
        std::lock_guard lock(mu_);
        if (job->deleting) return ERROR_PRINT_CANCELLED;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t k = ::write(job->spoolFd, data.data() + done, data.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return win::fromErrno(errno);
        done += size_t(k);
    }
    std::lock_guard lock(mu_);
    const bool first = job->size == 0 && done > 0;
    job->size += done;
    emitJob(*job, PRINTER_CHANGE_WRITE_JOB, {JOB_NOTIFY_FIELD_TOTAL_BYTES});
    // A runner follows the data; the scheduler only needs the first bytes.
    dataCv_.notify_all();
    if (first) cv_.notify_all();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opWriteFromFd(Handle& h, int fd, Writer& w) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return ERROR_INVALID_HANDLE;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return ERROR_ACCESS_DENIED;
    uint64_t total = 0;
    std::vector<uint8_t> buf;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (job->deleting) return ERROR_PRINT_CANCELLED;
            if (stopRequested_) return RPC_S_SERVER_UNAVAILABLE;
        }
        ssize_t k = -1;
        if (S_ISREG(st.st_mode)) {
            k = ::copy_file_range(fd, nullptr, job->spoolFd, nullptr, 8u << 20, 0);
            if (k < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                st.st_mode = S_IFIFO;  // fall back to plain reads
                continue;
            }
        } else {
            buf.resize(1u << 20);
            k = ::read(fd, buf.data(), buf.size());
            if (k > 0) {
                size_t done = 0;
                while (done < size_t(k)) {
                    const ssize_t x = ::write(job->spoolFd, buf.data() + done, size_t(k) - done);
                    if (x < 0 && errno == EINTR) continue;
                    if (x <= 0) return win::fromErrno(errno);
                    done += size_t(x);
                }
            }
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return win::fromErrno(errno);
        if (k == 0) break;
        total += uint64_t(k);
        std::lock_guard lock(mu_);
        const bool first = job->size == 0;
        job->size += uint64_t(k);
        emitJob(*job, PRINTER_CHANGE_WRITE_JOB, {JOB_NOTIFY_FIELD_TOTAL_BYTES});
        dataCv_.notify_all();
        if (first) cv_.notify_all();
    }
    w.u64(total);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEndDoc(Handle& h) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    h.doc.reset();
    std::unique_lock lock(mu_);
    job->closeSpoolFile();
    job->spooling = false;
    if (job->deleting) {
        if (!job->printing) removeJobLocked(job);
        wake();
        return ERROR_SUCCESS;
    }
    updateStatus(*job);
    const uint64_t ticket = persist(*job);
    wake();
    lock.unlock();
    // The application is told the job is in once its record is on disk.
    waitPersisted(ticket);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opAbortDoc(Handle& h) {
    if (!h.doc) return ERROR_SPL_NO_STARTDOC;
    auto job = h.doc;
    h.doc.reset();
    std::lock_guard lock(mu_);
    job->closeSpoolFile();
    job->spooling = false;
    job->deleting = true;
    updateStatus(*job);
    if (!job->printing) removeJobLocked(job);
    wake();
    return ERROR_SUCCESS;
}

uint32_t Spooler::opEnumJobs(Handle& h, Reader& r, Writer& w) {
    const uint32_t first = r.u32();
    const uint32_t count = r.u32();
    const uint32_t level = r.u32();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (jobRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Job>> list;
    for (const auto& [id, j] : jobs_)
        if (text::equalsIgnoreCase(j->printer, h.printer)) list.push_back(j);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
    std::vector<JobInfo> out;
    for (size_t i = first; i < list.size() && out.size() < count; ++i) {
        JobInfo info = jobInfo(*list[i]);
        info.Position = uint32_t(i + 1);
        info.NextJobId = i + 1 < list.size() ? list[i + 1]->id : 0;
        out.push_back(std::move(info));
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opGetJob(Handle& h, Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    const uint32_t level = r.u32();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (jobRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    std::lock_guard lock(mu_);
    auto j = findJob(id);
    if (!j || !text::equalsIgnoreCase(j->printer, h.printer)) return ERROR_INVALID_PARAMETER;
    wire::put(w, jobInfo(*j));
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetJob(Connection& c, Handle& h, Reader& r) {
    const uint32_t id = r.u32();
    const uint32_t level = r.u32();
    const uint32_t command = r.u32();
    JobInfo info;
    const bool hasInfo = r.boolean();
    if (hasInfo) wire::get(r, info);
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (level > 3 || (level != 0 && !hasInfo)) return ERROR_INVALID_LEVEL;
    std::shared_ptr<Job> j;
    {
        std::lock_guard lock(mu_);
        j = findJob(id);
        if (!j || !text::equalsIgnoreCase(j->printer, h.printer)) return ERROR_INVALID_PARAMETER;
    }
    if (!mayAdministerJob(c.caller, h, *j)) return ERROR_ACCESS_DENIED;
    std::unique_lock lock(mu_);
    if (!jobs_.count(id)) return ERROR_INVALID_PARAMETER;
    uint64_t ticket = 0;
    if (hasInfo && (level == 1 || level == 2)) {
        if (info.Priority != 0 && (info.Priority < MIN_PRIORITY || info.Priority > MAX_PRIORITY))
            return ERROR_INVALID_PRIORITY;
        if (!info.pDocument.isNull()) j->info.pDocument = info.pDocument;
        if (!info.pStatus.isNull()) j->info.pStatus = info.pStatus.empty() ? WStr() : info.pStatus;
        if (level == 2 && !info.pNotifyName.isNull()) j->info.pNotifyName = info.pNotifyName;
        if (info.Priority != 0) j->info.Priority = info.Priority;
        j->info.TotalPages = info.TotalPages;
        if (info.Position != 0) {
            // Move the job to that place in its printer's queue.
            std::vector<std::shared_ptr<Job>> list;
            for (const auto& [jid, other] : jobs_)
                if (other != j && text::equalsIgnoreCase(other->printer, j->printer)) list.push_back(other);
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
            const size_t at = std::min<size_t>(info.Position - 1, list.size());
            list.insert(list.begin() + ptrdiff_t(at), j);
            int64_t order = 0;
            for (auto& x : list) {
                x->order = ++order;
                if (!x->spooling) ticket = std::max(ticket, persist(*x));
            }
            nextOrder_ = std::max(nextOrder_, order + 1);
        }
        emitJob(*j, PRINTER_CHANGE_SET_JOB,
                {JOB_NOTIFY_FIELD_DOCUMENT, JOB_NOTIFY_FIELD_STATUS_STRING, JOB_NOTIFY_FIELD_NOTIFY_NAME,
                 JOB_NOTIFY_FIELD_PRIORITY, JOB_NOTIFY_FIELD_TOTAL_PAGES, JOB_NOTIFY_FIELD_POSITION});
    }
    switch (command) {
        case 0: break;
        case JOB_CONTROL_PAUSE: j->paused = true; break;
        case JOB_CONTROL_RESUME: j->paused = false; break;
        case JOB_CONTROL_CANCEL:
        case JOB_CONTROL_DELETE:
            j->deleting = true;
            updateStatus(*j);
            if (!j->printing && !j->spooling) removeJobLocked(j);
            wake();
            return ERROR_SUCCESS;
        case JOB_CONTROL_RESTART:
            if (j->printing) {
                j->restart = true;
            } else {
                j->printed = false;
                j->error = false;
                j->sentToPrinter = false;
                j->retryAt = {};
            }
            break;
        case JOB_CONTROL_SENT_TO_PRINTER:
        case JOB_CONTROL_LAST_PAGE_EJECTED: j->sentToPrinter = true; break;
        default: return win::ERROR_INVALID_PRINTER_COMMAND;
    }
    updateStatus(*j);
    if (!j->spooling) ticket = std::max(ticket, persist(*j));
    wake();
    lock.unlock();
    waitPersisted(ticket);
    return ERROR_SUCCESS;
}

// --- notifications -------------------------------------------------------------------------------------------

uint32_t Spooler::opFindFirstChange(Connection& c, Handle& h, Reader& r, Writer& w) {
    const uint32_t filter = r.u32();
    r.u32();
    std::optional<PrinterNotifyOptions> options;
    if (r.boolean()) {
        PrinterNotifyOptions o;
        wire::get(r, o);
        options = std::move(o);
    }
    if (h.kind != HandleKind::Printer && h.kind != HandleKind::Server) return ERROR_INVALID_HANDLE;
    if (filter == 0 && (!options || options->Types.empty())) return ERROR_INVALID_PARAMETER;
    auto s = std::make_shared<Subscription>();
    s->printer = h.kind == HandleKind::Printer ? h.printer : std::u16string();
    s->filter = filter;
    s->options = std::move(options);
    {
        std::lock_guard lock(notifyMu_);
        subs_.push_back(s);
    }
    const uint32_t id = c.nextId++;
    c.subs[id] = s;
    w.u32(id);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opWaitChange(Connection& c, Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    const int32_t timeout = r.i32();
    auto it = c.subs.find(id);
    if (it == c.subs.end()) return ERROR_INVALID_HANDLE;
    auto s = it->second;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    std::unique_lock lock(notifyMu_);
    for (;;) {
        if (s->signalled) {
            w.u32(0);  // WAIT_OBJECT_0
            return ERROR_SUCCESS;
        }
        if (stopRequested_) return RPC_S_SERVER_UNAVAILABLE;
        auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        if (timeout >= 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                w.u32(WAIT_TIMEOUT);
                return ERROR_SUCCESS;
            }
            slice = std::min(slice, deadline);
        }
        s->cv.wait_until(lock, slice);
        // A client that went away ends its wait.
        char probe;
        if (c.fd >= 0 && ::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return ERROR_BROKEN_PIPE;
    }
}

uint32_t Spooler::opFindNextChange(Connection& c, Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    const uint32_t flags = r.u32();
    auto it = c.subs.find(id);
    if (it == c.subs.end()) return ERROR_INVALID_HANDLE;
    auto s = it->second;
    std::vector<PrinterNotifyInfoData> data;
    uint32_t change = 0, infoFlags = 0;
    if ((flags & PRINTER_NOTIFY_OPTIONS_REFRESH) && s->options) {
        // The current value of every field asked for.
        std::lock_guard lock(mu_);
        std::vector<std::shared_ptr<Job>> list;
        for (const auto& [jid, j] : jobs_)
            if (s->printer.empty() || text::equalsIgnoreCase(s->printer, j->printer)) list.push_back(j);
        for (const auto& t : s->options->Types) {
            if (t.Type == JOB_NOTIFY_TYPE) {
                for (const auto& j : list)
                    for (uint16_t f : t.Fields) data.push_back(jobField(*j, f));
            } else if (t.Type == PRINTER_NOTIFY_TYPE && !s->printer.empty()) {
                PrinterRecord rec;
                if (loadPrinter(s->printer, rec) == ERROR_SUCCESS)
                    for (uint16_t f : t.Fields)
                        data.push_back(printerField(rec, f, jobCountLocked(rec.name),
                                                    pendingDelete_.count(upperKey(rec.name)) > 0));
            }
        }
        std::lock_guard nlock(notifyMu_);
        s->data.clear();
        change = s->change;
        s->change = 0;
        s->flags = 0;
        s->signalled = false;
    } else {
        std::lock_guard lock(notifyMu_);
        data.assign(s->data.begin(), s->data.end());
        s->data.clear();
        change = s->change;
        infoFlags = s->flags;
        s->change = 0;
        s->flags = 0;
        s->signalled = false;
    }
    w.u32(change);
    w.u32(infoFlags);
    wire::putList(w, data);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opFindCloseChange(Connection& c, Reader& r) {
    const uint32_t id = r.u32();
    return c.subs.erase(id) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace platform::spooler::daemon
