// The spooler's printer requests: open, close, get, set, add, delete and
// enumerate printers, and the printer records they answer with.
#include <algorithm>

#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/RequestSupport.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
using registry::Key;
using registry::Root;

namespace {

// Counted in UTF-16 units: a name of 220 passes, one of 221 is refused.
constexpr size_t kMaxPrinterName = 220;

// Ignores letter case. The length is tested first, so a text shorter than the prefix never
// matches.
bool startsWith(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && text::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// A backslash parts server from printer in opOpenPrinter, and a comma opens the ",XcvMonitor " and
// ",XcvPort " names and parts the fields of a connection key. A printer name holding either could
// be read as something else.
bool validPrinterName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxPrinterName) return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u',' || c < 0x20) return false;
    return true;
}

// The settings a level 2 PRINTER_INFO gives a printer record, with its
// driver, print processor and datatype as the request resolved them.
void takeSettings(PrinterRecord& rec, const PrinterInfo& info, const std::u16string& driver,
                  const std::u16string& processor, const std::u16string& datatype) {
    rec.shareName = info.pShareName.str();
    rec.portName = info.pPortName.str();
    rec.driverName = driver;
    rec.comment = info.pComment.str();
    rec.location = info.pLocation.str();
    rec.sepFile = info.pSepFile.str();
    rec.printProcessor = processor;
    rec.datatype = datatype;
    rec.parameters = info.pParameters.str();
    // The local bit is never taken into the record; printerInfo adds it to each answer instead.
    rec.attributes = info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL;
    // A priority of 0 becomes 1, while a default priority of 0 is kept: opStartDoc reads it as
    // "not set" and uses DEF_PRIORITY.
    rec.priority = info.Priority ? info.Priority : 1;
    rec.defaultPriority = info.DefaultPriority;
    rec.startTime = info.StartTime;
    rec.untilTime = info.UntilTime;
    // Settings without a device mode leave the record's present one in place. For a new printer
    // opAddPrinter then fills in the built-in default.
    if (info.pDevMode) rec.defaultDevMode = info.pDevMode;
}

// Copies every value and sub-key of `from` into `to`.
uint32_t copyTree(const Key& from, Key& to) {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; from.enumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
        // The first value that cannot be written ends the copy and leaves the target partly
        // filled. renamePrinter answers that by deleting the target.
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
    // The last fallback for a printer's device mode. Only the printer's name varies; the settings
    // are the same for every driver.
    DevMode d;
    d.setDeviceName(printer);
    d.dmDriverVersion = 0x0600;
    // dmFields tells a reader of the structure which members count, so a setting added below also
    // needs its bit here.
    d.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR |
                 DM_DUPLEX | DM_YRESOLUTION | DM_TTOPTION | DM_COLLATE | DM_FORMNAME;
    d.dmOrientation = DMORIENT_PORTRAIT;
    d.dmPaperSize = DMPAPER_A4;
    d.dmScale = 100;
    d.dmCopies = 1;
    d.dmDefaultSource = 7;  // DMBIN_AUTO
    // A positive print quality is a resolution in dots per inch; with dmYResolution this makes 600
    // by 600.
    d.dmPrintQuality = 600;
    d.dmColor = DMCOLOR_MONOCHROME;
    d.dmDuplex = DMDUP_SIMPLEX;
    d.dmYResolution = 600;
    d.dmTTOption = 1;
    d.dmCollate = DMCOLLATE_FALSE;
    d.setFormName(u"A4");
    return d;
}

// Reads the value named after the printer in the user's own registry key. A missing key, a missing
// value and bytes that do not decode all give nullopt, so the caller moves on to its next choice.
std::optional<DevMode> Spooler::userDevMode(uint32_t uid, std::u16string_view printer) {
    Key key;
    if (registry::openKey(Root::user(uid), kDevModePerUserKey, registry::KEY_READ, key) != ERROR_SUCCESS)
        return std::nullopt;
    auto bytes = readBinary(key, printer);
    DevMode d;
    if (!bytes || !DevMode::fromBytes(bytes->data(), bytes->size(), d)) return std::nullopt;
    return d;
}

// The user's own mode comes before the printer's default, and the built-in one comes last.
// opStartDoc asks only when the handle brought no mode of its own.
DevMode Spooler::effectiveDevMode(const Caller& c, const PrinterRecord& rec) {
    if (auto user = userDevMode(c.uid, rec.name)) return *user;
    if (rec.defaultDevMode) return *rec.defaultDevMode;
    return driverDefaultDevMode(rec.name);
}

// Builds the part of the answer that the levels share. Device mode and security descriptor are
// left to the callers, which add them for the levels that carry them. Call it without mu_ held, as
// it takes that lock for the status and the job count.
PrinterInfo Spooler::printerInfo(const PrinterRecord& rec, const Caller*) {
    PrinterInfo i;
    i.Flags = PRINTER_ENUM_ICON8;
    // Three parts joined by commas, such as "Office,DriverA,Room 2".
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
    // The pending deletion is worked out for each answer from pendingDelete_ and is not written
    // into rec.status.
    i.Status = rec.status | (pendingDelete_.count(upperKey(rec.name)) ? PRINTER_STATUS_PENDING_DELETION : 0);
    i.cJobs = jobCountLocked(rec.name);
    return i;
}

// jobsLocked tells emitPrinter whether the caller already holds mu_. The event goes out only once
// the key is gone.
uint32_t Spooler::deletePrinterNow(const std::u16string& name, bool jobsLocked) {
    const uint32_t rc = deletePrinterKey(name);
    if (rc != ERROR_SUCCESS) return rc;
    emitPrinter(name, PRINTER_CHANGE_DELETE_PRINTER, {}, jobsLocked);
    return ERROR_SUCCESS;
}

// Moves the registry key first, then everything that refers to the printer by name: its jobs,
// their count and its CUPS queue. A failure in the registry returns before any job has been
// touched.
uint32_t Spooler::renamePrinter(const std::u16string& from, const std::u16string& to) {
    Key src, dst;
    uint32_t rc;
    if (text::equalsIgnoreCase(from, to)) {
        // Both spellings name one key, which a copy and a delete would
        // remove: the key itself is renamed, and the kept names read again.
        rc = registry::renameKey(Root::localMachine(), printerKeyPath(from), to);
        if (rc == ERROR_SUCCESS)
            rc = registry::openKey(Root::localMachine(), printerKeyPath(to), registry::KEY_ALL_ACCESS, dst);
        // Renaming the key does not alter the Name value inside it, which has to follow
        // separately.
        if (rc == ERROR_SUCCESS) rc = writeString(dst, u"Name", to);
        // Comes before the test of rc, because the key may already have its new name when a later
        // step fails.
        forgetPrinters();
        if (rc != ERROR_SUCCESS) return rc;
    } else {
        rc = registry::openKey(Root::localMachine(), printerKeyPath(from), registry::KEY_READ, src);
        if (rc != ERROR_SUCCESS) return rc;
        // The copy is completed under the new name before the old key is deleted, so the settings
        // exist in full under one name at each step.
        rc = registry::createKey(Root::localMachine(), printerKeyPath(to), registry::KEY_ALL_ACCESS, dst);
        if (rc != ERROR_SUCCESS) return rc;
        // Either name stays whole: a step that fails takes the new key away again.
        if ((rc = copyTree(src, dst)) != ERROR_SUCCESS || (rc = writeString(dst, u"Name", to)) != ERROR_SUCCESS) {
            (void)deletePrinterKey(to);
            return rc;
        }
        src.close();
        // If the old key cannot be deleted the new one goes, or the printer would appear twice.
        if ((rc = deletePrinterKey(from)) != ERROR_SUCCESS) {
            (void)deletePrinterKey(to);
            return rc;
        }
    }
    std::lock_guard lock(mu_);
    // Jobs refer to their printer by name, so without this they would no longer be found under it.
    for (auto& [id, j] : jobs_) {
        if (text::equalsIgnoreCase(j->printer, from)) {
            j->printer = to;
            // A job still being spooled is not persisted here; opEndDoc writes its record, with
            // the new name, when the document ends.
            if (!j->spooling) records_.persist(*j);
        }
    }
    // Extracting first matters when only the letter case changes, as both names then give one key:
    // a count of 3 is taken out and added to a fresh 0. Adding in place would make it 6.
    if (auto count = jobCounts_.extract(upperKey(from))) jobCounts_[upperKey(to)] += count.mapped();
    cupsQueues_.changed(from);
    return ERROR_SUCCESS;
}

// --- printers ----------------------------------------------------------------------------------

uint32_t Spooler::opOpenPrinter(Connection& c, Reader& r, Writer& w) {
    // The name decides the kind of handle: empty is the server, ",XcvMonitor " or ",XcvPort "
    // opens a monitor's or port's control channel, and the rest is a printer. A leading server
    // part must name this machine and is cut off first.
    const WStr nameIn = r.text();
    PrinterDefaults def;
    getOptional(r, def);
    std::u16string name = nameIn.str();
    if (name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\') {
        const size_t slash = name.find(u'\\', 2);
        if (!isLocalServer(std::u16string_view(name).substr(2, slash == std::u16string::npos ? std::u16string::npos
                                                                                              : slash - 2)))
            return win::ERROR_INVALID_PRINTER_NAME;
        // For "\\host\Office" the search from index 2 finds the backslash at 6, so the server is
        // "host" and the name "Office". "\\host" alone leaves an empty name and opens the server.
        name = slash == std::u16string::npos ? std::u16string() : name.substr(slash + 1);
    }
    Handle h;
    uint32_t desired = def.DesiredAccess;
    uint32_t rc;
    static constexpr std::u16string_view kXcvMonitor = u",XcvMonitor ";
    static constexpr std::u16string_view kXcvPort = u",XcvPort ";
    if (name.empty()) {
        h.kind = HandleKind::Server;
        // A desired access of 0 asks for the ordinary right. What was granted is kept in the
        // handle, where later requests test it.
        rc = checkServerAccess(c.caller, desired ? desired : SERVER_ACCESS_ENUMERATE, &h.granted);
        if (rc != ERROR_SUCCESS) return rc;
    } else if (startsWith(name, kXcvMonitor) || startsWith(name, kXcvPort)) {
        const bool isPort = startsWith(name, kXcvPort);
        const std::u16string object = name.substr(isPort ? kXcvPort.size() : kXcvMonitor.size());
        h.kind = isPort ? HandleKind::XcvPort : HandleKind::XcvMonitor;
        // The rest after the prefix is a port name or a monitor name: ",XcvMonitor Local Port"
        // looks up the monitor "Local Port".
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
        // Kept beside h.xcv so that opXcvData and opClosePrinter can tell whether the host is
        // still the one that issued the number.
        h.xcvGeneration = h.host->generation();
    } else {
        const auto stored = resolvePrinter(name);
        if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
        PrinterRecord rec;
        if ((rc = loadPrinter(*stored, rec)) != ERROR_SUCCESS) return rc;
        rc = checkPrinterAccess(c.caller, rec.security, desired ? desired : PRINTER_ACCESS_USE, &h.granted);
        if (rc != ERROR_SUCCESS) return rc;
        // A default datatype is tested against the print processor at once, so the caller learns
        // of a wrong one here and not at its first document.
        if (!def.pDatatype.isNull() && !def.pDatatype.empty() &&
            !datatypeSupported(rec.printProcessor, def.pDatatype.view()))
            return win::ERROR_INVALID_DATATYPE;
        h.kind = HandleKind::Printer;
        // The resolved name is kept, not the one asked for, since later requests load the printer
        // and match its jobs by it.
        h.printer = *stored;
        h.devMode = def.pDevMode;
        h.datatype = def.pDatatype;
    }
    const uint32_t id = c.nextId++;
    // The handle enters the table only here, after every check, so a refused open leaves none
    // behind.
    c.handles[id] = std::move(h);
    w.u32(id);
    return ERROR_SUCCESS;
}

// Ends what the handle still has open, then drops it. The outcome of these steps is not reported:
// once the id is known, the close succeeds.
uint32_t Spooler::opClosePrinter(Connection& c, uint32_t id) {
    auto it = c.handles.find(id);
    if (it == c.handles.end()) return ERROR_INVALID_HANDLE;
    Handle& h = it->second;
    // A document without its EndDoc is aborted: its job is marked for deletion and not printed in
    // part.
    if (h.doc) opAbortDoc(h);
    // A host of another generation does not know this number, so it is not asked to close it.
    if ((h.kind == HandleKind::XcvMonitor || h.kind == HandleKind::XcvPort) && h.host &&
        h.host->generation() == h.xcvGeneration) {
        Writer x;
        x.u64(h.xcv);
        std::vector<uint8_t> reply;
        (void)h.host->call(HostOp::XcvClose, x, callTimeout_, reply, nullptr);
    }
    // Must come last, as h refers to the entry that is erased here.
    c.handles.erase(it);
    return ERROR_SUCCESS;
}

// Loads the record afresh for each call, so the handle sees changes made through other handles.
// printerInfo fills the shared part, and the switch adds what a level carries beyond it.
uint32_t Spooler::opGetPrinter(Connection& c, Handle& h, Reader& r, Writer& w) {
    const uint32_t level = r.u32();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    if (printerRecordFixedSize(level) == 0) return ERROR_INVALID_LEVEL;
    // Level 3 is the security descriptor alone, so it needs the right to read it and not just the
    // right to print.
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
        // The caller's own mode or nothing: unlike levels 2 and 8 there is no fallback, which
        // shows that the user has set none.
        case 9: info.pDevMode = userDevMode(c.caller.uid, rec.name); break;
        default: break;
    }
    wire::put(w, info);
    return ERROR_SUCCESS;
}

// Level 0 carries a command, level 9 the caller's own device mode, level 3 the security
// descriptor, and the others settings. Most paths load the record, change the copy and save it, so
// nothing is stored when a check on the way fails.
uint32_t Spooler::opSetPrinter(Connection& c, Handle& h, Reader& r) {
    const uint32_t level = r.u32();
    const uint32_t command = r.u32();
    PrinterInfo info;
    const bool hasInfo = getOptional(r, info);
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    // Held from load to save, so that two requests cannot both start from the same record and the
    // later save undo the earlier.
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
                // The jobs are gathered first because removeJobLocked may alter jobs_, which must
                // not happen while it is being walked.
                std::vector<std::shared_ptr<Job>> doomed;
                for (auto& [id, j] : jobs_)
                    if (text::equalsIgnoreCase(j->printer, rec.name)) doomed.push_back(j);
                // Answered "done" only when every cancel is on disk; a job
                // whose cancel is not stays, stopped, for a purge again.
                int failed = 0;
                for (auto& j : doomed) {
                    if (const int err = cancelJobLocked(*j)) {
                        // The first error is the one answered; the remaining jobs are still
                        // cancelled.
                        if (failed == 0) failed = err;
                        continue;
                    }
                    // A job being printed or spooled is still in use and stays for now. For one
                    // being spooled, opEndDoc or opAbortDoc removes it once it is not printing.
                    if (!j->printing && !j->spooling) removeJobLocked(j);
                }
                // Needed also after a failure, as some of the jobs may have been cancelled.
                wake();
                return failed == 0 ? ERROR_SUCCESS : JobRecords::diskError(failed);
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
    // Touches only the caller's own registry key, which is why no administer right is asked for.
    if (level == 9) {
        Key key;
        rc = registry::createKey(Root::user(c.caller.uid), kDevModePerUserKey, registry::KEY_ALL_ACCESS, key);
        if (rc != ERROR_SUCCESS) return rc;
        if (!info.pDevMode) {
            // An absent mode withdraws the user's setting. Withdrawing one that was never set
            // counts as success.
            rc = key.deleteValue(rec.name);
            return rc == win::ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
        }
        return writeBinary(key, rec.name, info.pDevMode->toBytes());
    }
    if (level == 7) return ERROR_NOT_SUPPORTED;
    if (level == 3) {
        if (!(h.granted & kWriteDac)) return ERROR_ACCESS_DENIED;
        if (info.pSecurityDescriptor.isNull()) return ERROR_INVALID_PARAMETER;
        // Checked before it is stored, so text that is not a valid descriptor never replaces the
        // present one.
        if ((rc = validateSddl(info.pSecurityDescriptor.str())) != ERROR_SUCCESS) return rc;
        rec.security = info.pSecurityDescriptor.str();
        return savePrinter(rec);
    }
    if (!administer) return ERROR_ACCESS_DENIED;
    // Kept apart from rec.name, because the settings are saved under the old name first and
    // renamePrinter then moves the whole key.
    std::u16string newName = rec.name;
    switch (level) {
        case 2: {
            if (!info.pPrinterName.empty()) newName = info.pPrinterName.str();
            if (!validPrinterName(newName)) return win::ERROR_INVALID_PRINTER_NAME;
            // A change of letter case alone, "office" to "Office", would find the printer itself
            // and is therefore let through.
            if (!text::equalsIgnoreCase(newName, rec.name) && findPrinter(newName))
                return win::ERROR_PRINTER_ALREADY_EXISTS;
            // A port name that is unchanged is not validated again, so the other settings can be
            // altered without it.
            if (info.pPortName.str() != rec.portName &&
                (rc = validatePorts(info.pPortName.view())) != ERROR_SUCCESS)
                return rc;
            if (!findDriver(info.pDriverName.view())) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
            // An empty processor keeps the present one, but an empty datatype below becomes RAW
            // whatever the record held.
            const std::u16string processor = info.pPrintProcessor.empty() ? rec.printProcessor
                                                                          : info.pPrintProcessor.str();
            if (!findProcessor(processor)) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
            const std::u16string datatype = info.pDatatype.empty() ? std::u16string(u"RAW") : info.pDatatype.str();
            if (!datatypeSupported(processor, datatype)) return win::ERROR_INVALID_DATATYPE;
            if (info.Priority > MAX_PRIORITY || info.DefaultPriority > MAX_PRIORITY) return ERROR_INVALID_PRIORITY;
            if (!info.pSecurityDescriptor.isNull()) {
                // Replacing the descriptor through level 2 needs the same right as through level
                // 3; the administer right alone is not enough.
                if (!(h.granted & kWriteDac)) return ERROR_ACCESS_DENIED;
                if ((rc = validateSddl(info.pSecurityDescriptor.str())) != ERROR_SUCCESS) return rc;
                rec.security = info.pSecurityDescriptor.str();
            }
            takeSettings(rec, info, *findDriver(info.pDriverName.view()), processor, datatype);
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
    // A command may accompany the settings. It changes the same copy, so the pause and the
    // settings are saved together, and an unknown command stops both.
    if (command != 0) {
        if (command == PRINTER_CONTROL_PAUSE)
            rec.status |= PRINTER_STATUS_PAUSED;
        else if (command == PRINTER_CONTROL_RESUME)
            rec.status &= ~PRINTER_STATUS_PAUSED;
        else if (command != PRINTER_CONTROL_SET_STATUS)
            return win::ERROR_INVALID_PRINTER_COMMAND;
    }
    if ((rc = savePrinter(rec)) != ERROR_SUCCESS) return rc;
    // Compared exactly, so that a change of letter case also reaches renamePrinter.
    if (newName != rec.name) {
        if ((rc = renamePrinter(rec.name, newName)) != ERROR_SUCCESS) return rc;
        // The handle follows the new name; the event below and later requests on this handle
        // depend on it.
        h.printer = newName;
    }
    emitPrinter(h.printer, PRINTER_CHANGE_SET_PRINTER,
                {PRINTER_NOTIFY_FIELD_PRINTER_NAME, PRINTER_NOTIFY_FIELD_SHARE_NAME, PRINTER_NOTIFY_FIELD_PORT_NAME,
                 PRINTER_NOTIFY_FIELD_DRIVER_NAME, PRINTER_NOTIFY_FIELD_COMMENT, PRINTER_NOTIFY_FIELD_LOCATION,
                 PRINTER_NOTIFY_FIELD_ATTRIBUTES, PRINTER_NOTIFY_FIELD_PRIORITY, PRINTER_NOTIFY_FIELD_STATUS});
    wake();
    return ERROR_SUCCESS;
}

// Checks everything the printer refers to (ports, driver, processor, datatype) before it writes
// anything. An empty processor means winprint and an empty datatype RAW.
uint32_t Spooler::opAddPrinter(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    PrinterInfo info;
    wire::get(r, info);
    const auto change =
        administerServer(c.caller, RequestChecks(server, win::ERROR_INVALID_PRINTER_NAME).level(level, {2}));
    if (change.rc != ERROR_SUCCESS) return change.rc;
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
    // Driver and processor are stored as the lookups returned them, not as the caller spelled
    // them.
    takeSettings(rec, info, *driver, processor->name, datatype);
    if (!info.pSecurityDescriptor.isNull()) {
        if ((rc = validateSddl(info.pSecurityDescriptor.str())) != ERROR_SUCCESS) return rc;
        rec.security = info.pSecurityDescriptor.str();
    } else {
        rec.security = defaultPrinterSddl();
    }
    // takeSettings has already taken over a mode that the request brought.
    if (!info.pDevMode) rec.defaultDevMode = driverDefaultDevMode(name);
    // A failed save may have left part of the key, which would otherwise look like an existing
    // printer.
    if ((rc = savePrinter(rec)) != ERROR_SUCCESS) {
        (void)deletePrinterKey(name);
        return rc;
    }
    emitPrinter(name, PRINTER_CHANGE_ADD_PRINTER, {});
    return ERROR_SUCCESS;
}

// Deletes at once only when the printer has no jobs. Otherwise it is marked, the caller is told of
// success, and the jobs already queued remain.
uint32_t Spooler::opDeletePrinter(Connection&, Handle& h) {
    if (const uint32_t rc = checkPrinterHandle(h, kDeleteRight); rc != ERROR_SUCCESS) return rc;
    std::lock_guard admin(adminMu_);
    if (!findPrinter(h.printer)) return win::ERROR_INVALID_PRINTER_NAME;
    {
        std::lock_guard lock(mu_);
        if (jobCountLocked(h.printer) > 0) {
            // From here on opStartDoc refuses new documents with ERROR_PRINTER_DELETED, so the
            // queue can only get shorter.
            pendingDelete_.insert(upperKey(h.printer));
            emitPrinter(h.printer, PRINTER_CHANGE_SET_PRINTER, {PRINTER_NOTIFY_FIELD_STATUS}, true);
            return ERROR_SUCCESS;
        }
    }
    // Reached with mu_ released again, hence false.
    return deletePrinterNow(h.printer, false);
}

// Gathers the default printer, the local printers and the user's connections, as the flags ask, in
// that order into one list. Printers whose record cannot be loaded are left out and do not fail
// the call.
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
        // opGetDefaultPrinter writes its answer in wire form, so it is given a writer of its own
        // and read back here.
        Writer dw;
        if (opGetDefaultPrinter(c, dw) == ERROR_SUCCESS) {
            Reader dr(dw.bytes());
            PrinterRecord rec;
            if (loadPrinter(dr.str(), rec) == ERROR_SUCCESS) add(rec);
        }
    }
    // Naming this machine's server has the same effect as asking for the local printers. Any other
    // server name fails the whole call below.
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
                // In ",,srv,Office" the search from index 2 finds the comma at 5, giving the
                // server "srv" and the printer "Office".
                const size_t comma = k.find(u',', 2);
                if (comma == std::u16string::npos) continue;
                const std::u16string server = k.substr(2, comma - 2), printer = k.substr(comma + 1);
                const std::u16string full = u"\\\\" + server + u"\\" + printer;
                PrinterInfo info;
                PrinterRecord rec;
                // Only a connection to this machine can be looked up; one to another server takes
                // the branch without a record.
                const auto resolved = isLocalServer(server) ? resolvePrinter(printer) : std::nullopt;
                if (resolved && loadPrinter(*resolved, rec) == ERROR_SUCCESS) {
                    info = printerInfo(rec, &c.caller);
                    if (level == 2) {
                        info.pDevMode = rec.defaultDevMode ? *rec.defaultDevMode : driverDefaultDevMode(rec.name);
                        info.pSecurityDescriptor = rec.security;
                    }
                    // The same printer is shown as a network one here, because it is reached
                    // through a connection.
                    info.Attributes = (info.Attributes & ~PRINTER_ATTRIBUTE_LOCAL) | PRINTER_ATTRIBUTE_NETWORK;
                } else {
                    info.Attributes = PRINTER_ATTRIBUTE_NETWORK;
                    info.Status = 0x00800000;  // PRINTER_STATUS_SERVER_UNKNOWN
                }
                info.pServerName = u"\\\\" + server;
                info.pPrinterName = full;
                info.pName = full;
                // Rebuilt because the name has changed to the full one. Without a record the
                // driver and location are empty: "\\srv\Office,,".
                info.pDescription = full + u"," + info.pDriverName.str() + u"," + info.pLocation.str();
                out.push_back(std::move(info));
            }
        }
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
