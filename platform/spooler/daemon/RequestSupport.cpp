/*
 * Answers what request handlers ask before they act: whether the server, environment, level and
 * handle are acceptable, and which printer or print processor a name means. RequestChecks carries
 * the first failure along its chain, and administerServer turns a clean result into the held
 * administration lock. The lookups go through the stored records anew at each call and keep
 * nothing between calls.
 */
#include "platform/spooler/daemon/RequestSupport.h"

#include <algorithm>

#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

namespace fs = std::filesystem;

bool isLocalServer(std::u16string_view server) {
    if (server.empty()) return true;
    if (server.size() >= 2 && server[0] == u'\\' && server[1] == u'\\') server.remove_prefix(2);
    return text::equalsIgnoreCase(server, computerName()) || text::equalsIgnoreCase(server, u"localhost") ||
           server == u"127.0.0.1";
}

bool sameEnvironment(std::u16string_view env) { return env.empty() || text::equalsIgnoreCase(env, kEnvironment); }

RequestChecks& RequestChecks::environment(std::u16string_view env) {
    if (rc_ == ERROR_SUCCESS && !sameEnvironment(env)) rc_ = ERROR_INVALID_ENVIRONMENT;
    return *this;
}

RequestChecks& RequestChecks::level(uint32_t level, std::initializer_list<uint32_t> known) {
    if (rc_ == ERROR_SUCCESS && std::find(known.begin(), known.end(), level) == known.end())
        rc_ = ERROR_INVALID_LEVEL;
    return *this;
}

// The order decides the answer: a caller without rights who also names a bad level gets the level
// error. The lock is taken only on success and moves to the caller, who holds adminMu_ for as long
// as the returned object keeps it.
Spooler::ServerChange Spooler::administerServer(const Caller& c, const RequestChecks& checks) {
    if (checks.result() != ERROR_SUCCESS) return {checks.result(), {}};
    if (!mayAdministerServer(c)) return {ERROR_ACCESS_DENIED, {}};
    return {ERROR_SUCCESS, std::unique_lock(adminMu_)};
}

// The kind is tested first, so a handle of another kind is invalid whatever it was granted. Pass
// one right at a time, as a single shared bit satisfies the test.
uint32_t checkPrinterHandle(const Handle& h, uint32_t right) {
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    return (h.granted & right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Finds a local printer by name or share name.
std::optional<std::u16string> resolvePrinter(std::u16string_view name) {
    // A printer's name takes precedence over another printer's share name. Below, unreadable
    // records and empty share names are skipped, so an empty name cannot match an unshared
    // printer.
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

// An empty path means there is no native counterpart; test for it before use.
fs::path nativeOf(const std::u16string& windowsPath) {
    auto p = paths::toNative(windowsPath);
    return p ? *p : fs::path();
}

// Both separators count: C:\a\b.dll and /a/b.dll give b.dll. A path without one comes back whole,
// and one ending in a separator gives an empty name.
std::u16string fileNameOf(std::u16string_view path) {
    const size_t cut = path.find_last_of(u"\\/");
    return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

bool anyPrinter(const std::function<bool(const PrinterRecord&)>& uses) {
    for (const auto& p : listPrinters()) {
        PrinterRecord rec;
        if (loadPrinter(p, rec) == ERROR_SUCCESS && uses(rec)) return true;
    }
    return false;
}

}  // namespace platform::spooler::daemon
