/*
 * Two jobs share one entry, told apart by the number of arguments alone. The configuration job
 * loads the whole file into memory and hands it to restorePrinterSettings in one call; any failure
 * before that leaves the printer untouched. The command job starts a program and reports only
 * whether it started.
 */
#include "tools/quorvelconfig/ConfigHelper.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PrinterSettingsRestore.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

bool looksLikeWindowsPath(const std::string& path) {
    // "C:\cfg\q.bin" matches by its colon and "\cfg\q.bin" by its backslash; "/tmp/q.bin" matches
    // neither and is used as it stands.
    return (path.size() >= 2 && path[1] == ':') || (!path.empty() && path[0] == '\\');
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int applyConfigurationFile(const std::string& file, const std::u16string& printerName, bool perUser) {
    fs::path path = file;
    if (looksLikeWindowsPath(file)) {
        auto native = platform::paths::toNative(std::string_view(file));
        if (!native) return kConfigFailed;
        path = *native;
    }
    std::error_code ec;
    // A folder gives size 0. A failing file_size returns the largest uintmax_t, so ec has to be
    // checked before the size is used.
    const uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec || size == 0) return kConfigFailed;
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
    if (!in) return kConfigFailed;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        return kConfigFailed;
    }
    // A file that shrank since it was measured gives a short read, and nothing of it is applied.
    if (std::fread(buffer.data(), 1, buffer.size(), in.get()) != buffer.size()) return kConfigFailed;
    in.reset();
    return restorePrinterSettings(printerName, buffer.data(), buffer.size(), perUser) == kRestoreApplied
               ? kConfigApplied
               : kConfigFailed;
}

int runCommandAndWait(const std::vector<std::string>& argv) {
    platform::process::Process process;
    if (platform::process::startProcess(argv, platform::process::StartOptions{}, process) !=
        platform::win::ERROR_SUCCESS)
        return kCommandNotStarted;
    (void)process.wait();
    // The program's own exit code is dropped: one that ends with 3 still gives 1 here.
    return kCommandRanToEnd;
}

int runConfigHelper(const std::vector<std::string>& args) {
    if (args.size() == 4)
        return applyConfigurationFile(args[1], platform::text::toUtf16(args[2], platform::text::substitute),
                                      args[3] == "1");
    if (args.size() >= 5) return runCommandAndWait(std::vector<std::string>(args.begin() + 1, args.end()));
    return kConfigFailed;
}

}  // namespace tools
