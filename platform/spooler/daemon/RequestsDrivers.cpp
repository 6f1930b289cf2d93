// The spooler's driver and print processor requests, with the folders
// they keep their files in.
#include "platform/spooler/daemon/RequestSupport.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
namespace fs = std::filesystem;

// Installs a driver in a fixed order: check the request, copy the files into the version folder,
// rewrite the paths to point there, save the record, tell watchers. The record comes after the
// files so that a failed copy returns before a driver with missing files is registered.
uint32_t Spooler::opAddDriver(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const uint32_t level = r.u32();
    DriverInfo info;
    wire::get(r, info);
    const uint32_t flags = r.u32();
    const auto change = administerServer(c.caller, RequestChecks(server).level(level, {2, 3, 4, 6, 8}));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    // These are the bounds of a registry key name: at most 255 characters, and no backslash, which
    // would split it into two levels.
    if (info.pName.empty() || info.pName.size() > 255 || info.pName.view().find(u'\\') != std::u16string_view::npos)
        return ERROR_INVALID_PARAMETER;
    if (!sameEnvironment(info.pEnvironment.view())) return ERROR_INVALID_ENVIRONMENT;
    if (info.pDriverPath.empty() || info.pDataFile.empty() || info.pConfigFile.empty())
        return ERROR_INVALID_PARAMETER;
    const fs::path driverDir = nativeOf(driverDirectoryWindows());
    // The same "3" is part of the Windows path that `place` stores, so the two must change
    // together.
    const fs::path versionDir = driverDir / "3";
    std::error_code ec;
    // An error is not returned at this point; if the folder could not be made, the copy in `place`
    // fails and reports it.
    fs::create_directories(versionDir, ec);
    // Every file: found, then copied into the version folder.
    auto place = [&](const std::u16string& given, std::u16string& stored) -> uint32_t {
        fs::path source;
        const std::u16string file = fileNameOf(given);
        // The name is joined to the version folder below, so it must be one plain element that
        // can't lead out of that folder.
        if (file.empty() || !paths::isSinglePathElement(file)) return ERROR_INVALID_PARAMETER;
        // A bare file name is looked for in the driver folder first and then in the version
        // folder. Anything with a path is used as given, after conversion to a native path.
        if (given == file) {
            for (const fs::path& dir : {driverDir, versionDir}) {
                const fs::path p = dir / text::toUtf8(file, text::substitute);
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
        const fs::path target = versionDir / text::toUtf8(file, text::substitute);
        // A file already lying in the version folder is its own target, and copy_file reports an
        // error when both sides are the same file.
        if (fs::weakly_canonical(source, ec) != fs::weakly_canonical(target, ec)) {
            // An older source does not replace a newer target unless APD_COPY_ALL_FILES is set;
            // equal times do copy. When the copy is skipped the call still succeeds and the driver
            // uses the file that is already there.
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
    // Members that the caller's level does not have are blanked, so stray values in the message
    // are not saved. Level 3 loses the previous names, the date, version and maker details but
    // keeps its help and dependent files; level 2 loses those too.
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
        // In practice this skips a missing help file: the other three were checked to be non-empty
        // above.
        if (f->empty()) continue;
        if ((rc = place(f->str(), stored)) != ERROR_SUCCESS) return rc;
        *f = stored;
    }
    for (auto& f : d.pDependentFiles) {
        if ((rc = place(f, stored)) != ERROR_SUCCESS) return rc;
        f = stored;
    }
    // Adding a driver that is already there updates its record under the name as first stored.
    if (auto existing = findDriver(d.pName.view())) d.pName = *existing;
    if ((rc = saveDriver(d)) != ERROR_SUCCESS) return rc;
    emitServer(PRINTER_CHANGE_ADD_PRINTER_DRIVER);
    return ERROR_SUCCESS;
}

// An environment other than this machine's gives an empty list and success, not an error. "all" is
// accepted in any case.
uint32_t Spooler::opEnumDrivers(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    if (const uint32_t rc = RequestChecks(server).result(); rc != ERROR_SUCCESS) return rc;
    std::vector<DriverInfo> out;
    if (sameEnvironment(env) || text::equalsIgnoreCase(env, u"all")) {
        for (const auto& name : listDrivers()) {
            DriverInfo d;
            // A driver whose record can't be read is left out, so one bad entry does not spoil the
            // whole list.
            if (loadDriver(name, d) == ERROR_SUCCESS) out.push_back(std::move(d));
        }
    }
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

// Follows the handle's printer to its record, and from there the driver name to the driver.
// Another environment is answered as an unknown driver, since drivers are kept for this one alone.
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
    // The last field of the message is read but has no influence on the deletion.
    r.u32();
    const auto change = administerServer(c.caller, RequestChecks(server).environment(env));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    const auto stored = findDriver(name);
    if (!stored) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
    // Checked before anything is removed, so a driver that a printer still names stays whole.
    if (anyPrinter([&](const PrinterRecord& rec) { return text::equalsIgnoreCase(rec.driverName, *stored); }))
        return win::ERROR_PRINTER_DRIVER_IN_USE;
    // Must be read before the key is deleted, as the file names are needed afterwards and are
    // stored in that record.
    DriverInfo gone;
    (void)loadDriver(*stored, gone);  // unreadable: its files stay
    const uint32_t rc = deleteDriverKey(*stored);
    if (rc != ERROR_SUCCESS) return rc;
    // Both flags act alike here: a file that another driver names is kept even with
    // DPD_DELETE_ALL_FILES. The key is already gone, so listDrivers no longer returns this driver
    // and its own files do not count as used.
    if (flags & (DPD_DELETE_UNUSED_FILES | DPD_DELETE_ALL_FILES)) {
        // Files no other driver names.
        std::set<std::u16string> used;
        for (const auto& other : listDrivers()) {
            DriverInfo d;
            if (loadDriver(other, d) != ERROR_SUCCESS) continue;
            // Compared through upperKey on both sides, so paths that differ only in case count as
            // the same file.
            for (const WStr* f : {&d.pDriverPath, &d.pDataFile, &d.pConfigFile, &d.pHelpFile})
                used.insert(upperKey(f->view()));
            for (const auto& f : d.pDependentFiles) used.insert(upperKey(f));
        }
        std::vector<std::u16string> files = {gone.pDriverPath.str(), gone.pDataFile.str(), gone.pConfigFile.str(),
                                             gone.pHelpFile.str()};
        files.insert(files.end(), gone.pDependentFiles.begin(), gone.pDependentFiles.end());
        std::error_code ec;
        // Removal is best effort: the driver is already unregistered, so a file that can't be
        // deleted does not turn the result into an error.
        for (const auto& f : files)
            // Driver files no driver uses any more; one left by a crash is unused.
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
    if (const uint32_t rc = RequestChecks(server).environment(env).result(); rc != ERROR_SUCCESS) return rc;
    std::error_code ec;
    // A failure to make the folder is not reported; the caller gets the path either way. The reply
    // holds the Windows form of the path, and the native one is used just for creating it.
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

// Registers a print processor whose file is already in place. Unlike opAddDriver it copies
// nothing.
uint32_t Spooler::opAddPrintProcessor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string path = r.str();
    const std::u16string name = r.str();
    const auto change = administerServer(c.caller, RequestChecks(server).environment(env));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    if (name.empty() || path.empty() || !paths::isSinglePathElement(name)) return ERROR_INVALID_PARAMETER;
    if (findProcessor(name)) return win::ERROR_PRINT_PROCESSOR_ALREADY_INSTALLED;
    // Only the last part of the path counts: for "C:\temp\proc.dll" the file looked for is
    // proc.dll in the print processor folder, and that bare name is what gets saved.
    const std::u16string file = fileNameOf(path);
    if (!paths::isSinglePathElement(file)) return ERROR_INVALID_PARAMETER;
    std::error_code ec;
    if (!fs::is_regular_file(nativeOf(printProcessorDirectoryWindows()) / text::toUtf8(file, text::substitute), ec))
        return ERROR_FILE_NOT_FOUND;
    const uint32_t rc = savePrintProcessor({name, file});
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_ADD_PRINT_PROCESSOR);
    return rc;
}

// Removes the registration and leaves the processor's file in its folder. A processor that a
// printer still names is refused with ERROR_BUSY.
uint32_t Spooler::opDeletePrintProcessor(Connection& c, Reader& r) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    const std::u16string name = r.str();
    const auto change = administerServer(c.caller, RequestChecks(server).environment(env));
    if (change.rc != ERROR_SUCCESS) return change.rc;
    const auto p = findProcessor(name);
    if (!p) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
    if (anyPrinter([&](const PrinterRecord& rec) { return text::equalsIgnoreCase(rec.printProcessor, p->name); }))
        return ERROR_BUSY;
    // Uses the stored spelling, which may differ from the name in the request.
    const uint32_t rc = deletePrintProcessorKey(p->name);
    if (rc == ERROR_SUCCESS) emitServer(PRINTER_CHANGE_DELETE_PRINT_PROCESSOR);
    return rc;
}

uint32_t Spooler::opEnumPrintProcessors(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const std::u16string env = r.str();
    if (const uint32_t rc = RequestChecks(server).environment(env).result(); rc != ERROR_SUCCESS) return rc;
    std::vector<NameInfo> out;
    for (const auto& p : listPrintProcessors()) out.push_back(NameInfo{WStr(p.name)});
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

// The message carries no environment, so the server name is all there is to check before the
// processor is looked up.
uint32_t Spooler::opEnumDatatypes(Reader& r, Writer& w) {
    const std::u16string server = r.str();
    const std::u16string name = r.str();
    if (const uint32_t rc = RequestChecks(server).result(); rc != ERROR_SUCCESS) return rc;
    const auto p = findProcessor(name);
    if (!p) return win::ERROR_UNKNOWN_PRINTPROCESSOR;
    std::vector<NameInfo> out;
    for (const auto& d : datatypesOf(p->name)) out.push_back(NameInfo{WStr(d)});
    wire::putList(w, out);
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
