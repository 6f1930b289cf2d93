// Restoring saved printer configurations: driver-data hive files and printer
// settings records.
#include "service/queues/printers/PrinterSettingsRestore.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/common/ServiceLog.h"
#include "service/queues/printers/PrinterSecurity.h"
#include "service/queues/printers/SettingsRecord.h"
#include "service/queues/printers/SpoolerCalls.h"

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace reg = platform::registry;
using client::CregistryClient;

namespace {

// Puts a saved printer configuration back, from a hive file or from a settings record. For a hive
// file, the layout found in its head gives the offsets; each hive is copied to a temporary file
// and loaded into the printer's registry key, and the device mode goes to the registry and then to
// the spooler. A settings record is parsed first, then either handed to printui as a temporary
// file or applied step by step through registry and spooler calls. Steps that succeeded are not
// rolled back when a later one fails, which is why parsing and name checks come first.
constexpr size_t kMaxCommandLineUnits = 520;

// A path given as a Windows path ("C:\...") or as a native one ("/...").
std::optional<fs::path> nativePath(const std::u16string& path) {
    // The empty check comes first so that path[0] is not read from an empty string. Callers must
    // test the result, since the conversion of a Windows path can yield nothing.
    if (!path.empty() && path[0] == u'/') return fs::path(platform::text::toUtf8(path, platform::text::substitute));
    return platform::paths::toNative(path);
}

// The printer's key, or nothing for a name that is no single key name.
std::optional<std::u16string> printerKey(const std::u16string& printerName) {
    // The name becomes the last part of a registry path, and one holding a backslash would address
    // some other key. Code that builds paths from the name relies on this check.
    if (!regIsKeyNameElement(printerName)) return std::nullopt;
    return std::u16string(kPrinterKeyPrefix) + printerName;
}

// Removes a temporary file when it goes out of scope.
class TempFile {
public:
    // When no file could be made, path_ stays empty: ok() then reports false and the destructor
    // has nothing to remove.
    TempFile() : path_(createQuorvelTempFile()) {}
    ~TempFile() {
        // Temporary files of one restore, not kept state.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would unlink the same path, possibly while the other object still needs the file.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void logNotRestored(const std::string& why) {
    client::sharedEventLog().writeEventLog("Printer settings not restored: " + why, 0, client::kServiceLogError);
}

// Copies `size` bytes from `in` (at its position) to the temporary file;
// false on a short read or (logged) a failed write.
bool copyBytes(std::ifstream& in, uint64_t size, const std::string& to) {
    platform::files::DurableFile out;
    std::string why;
    std::vector<char> block(64 << 10);
    int code = out.open(to, O_TRUNC, 0600, &why);
    // Copies in blocks of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. A size of 0
    // skips the loop and leaves an empty file. Any failed step sets `code`, which ends the loop
    // and skips the close.
    while (code == 0 && size > 0) {
        const size_t n = size_t(std::min<uint64_t>(size, block.size()));
        // A source shorter than the layout claims ends here with a partial temporary file, which
        // the caller's TempFile removes.
        if (!in.read(block.data(), std::streamsize(n))) return false;
        code = out.write(block.data(), n, &why);
        size -= n;
    }
    // Read at once and removed: no flush.
    if (code == 0) code = out.close(&why);
    if (code != 0) logNotRestored(why);
    return code == 0;
}

// Restores one hive of the file into the printer's key.
bool restoreHivePart(std::ifstream& in, uint64_t offset, uint32_t size, const std::u16string& printerName,
                     bool driverData) {
    // Declared first so that the file outlives the restore in the return statement and is removed
    // on each way out.
    TempFile temp;
    if (!temp.ok()) return false;
    // A failed read on an earlier part leaves the stream in a failed state, in which seekg would
    // fail too.
    in.clear();
    if (!in.seekg(std::streamoff(offset))) return false;
    if (!copyBytes(in, size, temp.path())) return false;
    return restoreRegistryHive(platform::text::toUtf16(temp.path(), platform::text::substitute), printerName,
                               driverData);
}

}  // namespace

std::string createQuorvelTempFile() {
    const fs::path dir = platform::paths::knownFolder(platform::paths::KnownFolder::Temp);
    if (!platform::paths::ensureDir(dir)) return {};
    std::string pattern = (dir / "QuoXXXXXX").string();
    // mkstemp creates the file and replaces the six X characters in place, so `pattern` holds the
    // real path afterwards. The caller has to remove the file.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return {};
    ::close(fd);
    return pattern;
}

bool writeQuorvelTempFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
    platform::files::DurableFile out;
    // The steps are chained through `code`: the first one that fails skips the rest, so `why`
    // keeps the cause of that failure.
    int code = out.open(path, O_TRUNC, 0600, &why);
    if (code == 0) code = out.write(bytes.data(), bytes.size(), &why);
    // Read at once and removed: no flush.
    if (code == 0) code = out.close(&why);
    return code == 0;
}

bool restorePrinterDriverDataHive(const std::u16string& hiveFilePath, const std::u16string& printerName,
                                  bool preferencesOnly) {
    const auto file = nativePath(hiveFilePath);
    if (!file || !printerKey(printerName)) return false;
    std::error_code ec;
    // The error_code overload makes a missing file an ordinary false instead of an exception. The
    // size also lets the layout be checked against the real end of the file.
    const uint64_t fileSize = fs::file_size(*file, ec);
    if (ec) return false;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return false;
    // Reads the marker window and eight bytes beyond it, or the whole file if that is shorter, so
    // a small file does not fail as a short read.
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(fileSize, queues::kHiveMarkerWindow + 8)));
    if (!in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()))) return false;
    queues::HiveFileLayout layout;
    if (!queues::parseHiveFileLayout(head.data(), head.size(), fileSize, layout)) return false;

    bool result = true;
    if (!preferencesOnly) {
        // The call stands left of && on purpose: were `result` first, a failed hive A would keep
        // hive B from being tried. The device mode below follows the same pattern, so one failure
        // is remembered without stopping the rest.
        result = restoreHivePart(in, layout.hiveAOffset, layout.hiveASize, printerName, true) && result;
        result = restoreHivePart(in, layout.hiveBOffset, layout.hiveBSize, printerName, false) && result;
    }
    // Runs with preferencesOnly too, as the device mode holds the printing preferences. A length
    // of 0 means the file carries none, which is no failure.
    if (layout.devModeSize > 0) {
        std::vector<uint8_t> devMode(layout.devModeSize);
        in.clear();
        if (!in.seekg(std::streamoff(layout.devModeOffset)) ||
            !in.read(reinterpret_cast<char*>(devMode.data()), std::streamsize(devMode.size())))
            return false;
        result = restoreDefaultDevMode(devMode.data(), printerName, devMode.size()) && result;
    }
    return result;
}

bool restoreRegistryHive(const std::u16string& hiveFilePath, const std::u16string& printerName, bool driverData) {
    const auto key = printerKey(printerName);
    // Both path forms are needed, since restoreHivePart passes the native path of its temporary
    // file.
    const auto file = nativePath(hiveFilePath);
    if (!key || !file) return false;
    const platform::security::Token token(platform::security::currentIdentity());
    setTokenPrivilege(token, u"SeRestorePrivilege", true);
    reg::Key opened;
    const std::u16string path = *key + (driverData ? u"\\PrinterDriverData" : u"\\DsDriver");
    // A printer without this key has nothing to replace, so this counts as success and
    // restorePrinterDriverDataHive goes on with its other parts.
    if (regOpenKey(HKEY_LOCAL_MACHINE, path, reg::KEY_ALL_ACCESS, opened) != platform::win::ERROR_SUCCESS) return true;
    return reg::restoreKeyFromHive(opened, file->string()) == platform::win::ERROR_SUCCESS;
}

bool restoreDefaultDevMode(const uint8_t* devMode, const std::u16string& printerName, size_t size) {
    const auto key = printerKey(printerName);
    sp::DevMode parsed;
    // A block the spooler could not read would silently leave the old device mode.
    if (!key || !devMode || size > queues::kMaxRestoredDevModeBytes || !sp::DevMode::fromBytes(devMode, size, parsed))
        return false;
    reg::Key opened;
    // The registry gets the bytes exactly as saved, before the spooler is asked to take over the
    // parsed form.
    if (regOpenKey(HKEY_LOCAL_MACHINE, *key, reg::KEY_ALL_ACCESS, opened) != platform::win::ERROR_SUCCESS) return false;
    if (opened.setValue(u"Default DevMode", reg::REG_BINARY, devMode, uint32_t(size)) != platform::win::ERROR_SUCCESS)
        return false;
    opened.close();
    // The spooler keeps printer records and reads a changed key a moment
    // later: the device mode is also set through it, in its own form, so a
    // record it still holds cannot write the old one back.
    sp::ScopedPrinter h;
    // Gives the spooler time to know the printer: 50 attempts with 200 ms after each failed one,
    // about 10 seconds of waiting. If none succeeds, `h` stays empty and the check below reports
    // the failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (queues::detail::openPrinterAllAccess(printerName, h) == sp::ERROR_SUCCESS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!h) return false;
    sp::PrinterInfo info;
    if (queues::detail::readPrinter(h.get(), 8, info) != sp::ERROR_SUCCESS) return false;
    info.pDevMode = parsed;
    return sp::setPrinter(h.get(), 8, &info, 0) == sp::ERROR_SUCCESS;
}

bool applyDevMode(const std::u16string& printerName, const sp::DevMode& devMode) {
    sp::ScopedPrinter h;
    if (queues::detail::openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    sp::DevMode merged;
    // The saved device mode goes in and the complete one comes out in `merged`, so the printer's
    // driver has its say before anything is set. Unlike restoreDefaultDevMode, this does not write
    // the registry itself and opens the printer only once.
    if (sp::documentProperties(nullptr, h.get(), printerName, &merged, &devMode,
                               sp::DM_IN_BUFFER | sp::DM_OUT_BUFFER) != sp::IDOK)
        return false;
    // Level 8 carries nothing but the device mode, so a fresh structure with that one field is
    // enough.
    sp::PrinterInfo info;
    info.pDevMode = merged;
    // There are no top-level windows here to tell about the change.
    return sp::setPrinter(h.get(), 8, &info, 0) == sp::ERROR_SUCCESS;
}

bool setPrinterDataFromBlob(const std::u16string& printerName, const uint8_t* blob, size_t size) {
    std::vector<queues::PrinterDataKey> keys;
    // The whole blob is parsed before the printer is opened, so a broken one changes nothing.
    if (!queues::parsePrinterDataBlob(blob, size, keys)) return false;
    sp::ScopedPrinter h;
    if (queues::detail::openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    // Turns false at the first refused value and stays so. The spooler call stands left of && in
    // the loop, so the remaining values are still written.
    bool all = true;
    for (const queues::PrinterDataKey& key : keys)
        for (const queues::PrinterDataValue& v : key.values)
            all = sp::setPrinterDataEx(h.get(), key.name, v.name, v.type, v.data.data(), uint32_t(v.data.size())) ==
                      sp::ERROR_SUCCESS &&
                  all;
    return all;
}

bool setSeparatorFile(const std::u16string& printerName, const std::u16string& separatorPath) {
    std::u16string path = separatorPath;
    // A path that does not exist here may come from another machine, so only its file name is
    // kept: D:\forms\page.sep is looked for as page.sep in the system folder. A missing file given
    // without any backslash fails at once.
    if (!client::fileExistsW(path)) {
        const size_t slash = path.rfind(u'\\');
        if (slash == std::u16string::npos) return false;
        const std::u16string name = path.substr(slash + 1);
        // Keeps the last part from leading out of the system folder when it is joined to it.
        if (!platform::paths::isSinglePathElement(name)) return false;
        path = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::System) + u"\\" + name;
        if (!client::fileExistsW(path)) return false;
    }
    sp::ScopedPrinter h;
    if (queues::detail::openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    sp::PrinterInfo info;
    if (queues::detail::readPrinter(h.get(), 2, info) != sp::ERROR_SUCCESS) return false;
    // Level 2 also carries the security descriptor; a null one tells the spooler to leave the
    // printer's access rules as they are.
    info.pSecurityDescriptor = nullptr;
    info.pSepFile = path;
    return sp::setPrinter(h.get(), 2, &info, 0) == sp::ERROR_SUCCESS;
}

namespace {

int restorePrintUiSettings(const std::u16string& printerName, const std::vector<uint8_t>& file,
                           bool preferencesOnly) {
    // Must live until printui has finished, because the command line names this file. The wait in
    // the return statement ensures that.
    TempFile temp;
    if (!temp.ok()) return kRestoreFailed;
    if (std::string why; !writeQuorvelTempFile(temp.path(), file, why)) {
        logNotRestored(why);
        return kRestoreFailed;
    }
    // printui is a Windows program and needs the path in Windows form.
    const auto windowsPath = platform::paths::toWindows(temp.path());
    if (!windowsPath) return kRestoreFailed;
    // Each text is one argument of its own, whatever quotes it holds.
    std::vector<std::u16string> argv = {u"rundll32", u"printui.dll,PrintUIEntry", u"/q", u"/Sr", u"/n",
                                        printerName,  u"/a",                     *windowsPath, u"g"};
    // printui restores only the groups named after the file: the global device mode (g) each time,
    // the printer data (d) only in a full restore.
    if (!preferencesOnly) argv.push_back(u"d");
    argv.insert(argv.end(), {u"r", u"p"});
    const auto commandLine = platform::process::buildCommandLine(argv);
    // The longest command line accepted is 519 units. A longer one is refused, since a cut one
    // would name the wrong file or drop options.
    if (!commandLine || commandLine->size() >= kMaxCommandLineUnits) return kRestoreFailed;
    // Applied only when printui says so: a refusal, a start failure or a
    // run past the time limit leaves the settings as they were.
    return quorvel::os::runProcessAndWait(*commandLine, 15) == 0 ? kRestoreApplied : kRestoreFailed;
}

// Deletes one of the printer's data keys and writes the blob's values in its place.
bool replacePrinterDataKey(const std::u16string& printerName, const std::u16string& keyName,
                           const std::vector<uint8_t>& blob) {
    // The old key goes first so that values missing from the blob do not survive. Its result is
    // not looked at, as the key may not exist. Dereferencing printerKey relies on
    // restorePrinterSettings having checked the name.
    regDeleteKey(HKEY_LOCAL_MACHINE, *printerKey(printerName) + u"\\" + keyName);
    return setPrinterDataFromBlob(printerName, blob.data(), blob.size());
}

}  // namespace

int restorePrinterSettings(const std::u16string& printerName, const uint8_t* record, size_t size,
                           bool preferencesOnly) {
    queues::PrinterSettingsRecord r;
    switch (queues::parsePrinterSettingsRecord(record, size, r)) {
        case queues::SettingsParse::Ok: break;
        case queues::SettingsParse::OldFormat: return kRestoreOldFormat;
        case queues::SettingsParse::LengthPastEnd: return kRestoreLengthPastEnd;
        default: return kRestoreFailed;
    }
    // Has to precede both branches: replacePrinterDataKey uses the key name without testing it
    // again.
    if (!printerKey(printerName)) return kRestoreFailed;
    if (r.kind == queues::kSettingsKindPrintUi)
        return restorePrintUiSettings(printerName, r.printUiFile, preferencesOnly);

    // Everything is checked before anything changes.
    sp::DevMode devMode;
    const bool hasDevMode = !r.devMode.empty();
    // Parsed now although it is applied near the end, so an unreadable device mode is refused
    // while the printer is still unchanged.
    if (hasDevMode && !sp::DevMode::fromBytes(r.devMode.data(), r.devMode.size(), devMode)) return kRestoreFailed;

    const std::u16string queue = CregistryClient::regReadPrinterQueueUuid(printerName);
    const std::u16string queueKey = u"SOFTWARE\\Quorvel\\Queues\\" + queue;
    // A printer whose queue id cannot serve as a key name has no queue record to update; its own
    // settings are restored all the same.
    const bool haveQueue = regIsKeyNameElement(queue);
    if (haveQueue)
        regWriteBinary(HKEY_LOCAL_MACHINE, queueKey, u"devmode", r.devMode.data(), uint32_t(r.devMode.size()));
    // Full restores only. An empty blob leaves the existing key alone instead of clearing it, and
    // a failure here stops before the device mode is touched.
    if (!r.dsDriverBlob.empty() && !preferencesOnly && !replacePrinterDataKey(printerName, u"DsDriver", r.dsDriverBlob))
        return kRestoreFailed;
    if (!r.driverDataBlob.empty() && !preferencesOnly &&
        !replacePrinterDataKey(printerName, u"PrinterDriverData", r.driverDataBlob))
        return kRestoreFailed;
    if (hasDevMode && !applyDevMode(printerName, devMode)) return kRestoreFailed;
    // Set only after the device mode was accepted; an earlier failure returns first and leaves the
    // old value.
    if (haveQueue) regWriteDword(HKEY_LOCAL_MACHINE, queueKey, u"ApplyPerUserDevmode", r.applyPerUserDevmode);
    // Not tied to preferencesOnly. A failure here reports the whole restore as failed, though the
    // steps before it stay applied.
    if (!r.separatorFile.empty())
        return setSeparatorFile(printerName, r.separatorFile) ? kRestoreApplied : kRestoreFailed;
    return kRestoreApplied;
}
