/*
 * Prepares a fixed record of folder, name parts, limits and time offset in the constructor, then
 * relies on it when the process crashes to name, create and fill a dump file. The crash handler
 * calls CreateDumpFile, which first runs the free-space check, deleting old dumps one at a time if
 * needed, and then tries numbered names until one can be created. These steps read the single
 * gState, so a MiniDumper must have been constructed before CreateDumpFile has a folder and name
 * to work with. The handler reports the outcome through the log function and exits.
 */
#include "service/common/MiniDumper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/debug/Debug.h"
#include "platform/system/System.h"
#include "platform/text/Text.h"

namespace client {

namespace fs = std::filesystem;

namespace {

// Everything the crash handler needs, prepared outside signal context.
struct DumperState {
    char folder[1024] = {};  // ends in '/'
    char appPart[512] = {};  // "<application>(<version>)"
    uint32_t dumpType = 0;
    double minimumFreeShare = 0;
    uint32_t largestDumpIndex = 1;
    long utcOffsetSeconds = 0;
    MiniDumper::LogFunction log;
};
// Replaced as a whole by each constructor call and read by the crash handler, which is why the
// last MiniDumper constructed decides folder, name and limits.
DumperState gState;

constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorDiskFull = 112;

// Only the file-exists code makes CreateDumpFile go on to the next number; every other code ends
// its search at once.
uint32_t windowsError(int err) {
    switch (err) {
    case EEXIST:
        return kErrorFileExists;
    case ENOENT:
    case ENOTDIR:
        return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case ENOSPC:
        return kErrorDiskFull;
    default:
        return 31;  // ERROR_GEN_FAILURE
    }
}

void report(const char* function, const char* text) {
    if (gState.log) gState.log(2, "mdump", function, 0, text);
}

// Civil date of a day count since 1970-01-01 (no library calls, so it is
// safe in the crash handler).
void civilFromDays(long z, int& y, unsigned& m, unsigned& d) {
    // Shifts day 0 to 1 March of year 0, so that a leap day falls at the end of a counted year.
    // For day 0 of 1970, z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, giving 1
    // January; the last line then raises 1969 to 1970.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

void timeText(char* out, size_t size) {
    // Uses the offset stored at construction instead of asking for the time zone during a crash,
    // so a later clock change for summer time is not followed.
    const long now = static_cast<long>(::time(nullptr)) + gState.utcOffsetSeconds;
    long days = now / 86400;
    long secs = now % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing
    // one day brings it back into 0 to 86399.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::snprintf(out, size, "(%d-%.2u-%.2u)(%.2ld.%.2ld.%.2ld)", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
}

// The creation time of a file (birth time when the file system keeps it).
bool creationTime(int dirFd, const char* name, int64_t& out) {
    struct statx sx {};
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &sx) != 0) return false;
    // Links are not followed above, so a symbolic link fails this check just as a folder does and
    // is never chosen for deletion.
    if (!S_ISREG(sx.stx_mode)) return false;
    out = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    return true;
}

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};


[[noreturn]] void endProcess() { ::_exit(1); }

void crashHandler(const platform::debug::CrashInfo& crash, void*) {
    // CreateDumpFile fills in the name on failure too, so the message can show which path was
    // tried. When disk space is short it reports that itself and ends the process without
    // returning here.
    std::string fileName;
    uint32_t error = 0;
    const int fd = MiniDumper::CreateDumpFile(fileName, error);
    char message[1400];
    if (fd < 0) {
        std::snprintf(message, sizeof message, "Unhandled exception - Failed to create dump file '%s' (error %lu)",
                      fileName.c_str(), static_cast<unsigned long>(error));
        report("MiniDumper::TopLevelFilter", message);
        endProcess();
    }
    const bool ok = platform::debug::writeCrashReport(fd, &crash, crash.context, gState.dumpType);
    std::snprintf(
        message, sizeof message, "%s%s",
        ok ? "Unhandled exception - wrote memory dump to " : "Unhandled exception - failed to write memory dump to ",
        fileName.c_str());
    report("MiniDumper::TopLevelFilter", message);
    ::close(fd);
    endProcess();
}

}  // namespace

double freeSharePercent(uint64_t freeBytes, uint64_t totalBytes) {
    const uint64_t totalGiB = totalBytes >> 30;
    // Whole GiB are compared otherwise: 10.9 GiB free of 100.5 GiB counts as 10 of 100, or 10 per
    // cent. A total below 1 GiB would round to zero and divide by it, so bytes are used; an empty
    // total gives 0.
    if (totalGiB == 0) return totalBytes == 0 ? 0.0 : static_cast<double>(freeBytes) / totalBytes * 100.0;
    return static_cast<double>(freeBytes >> 30) / static_cast<double>(totalGiB) * 100.0;
}

bool deleteOldestDump(const fs::path& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    char oldest[256] = {};
    int64_t oldestTime = 0;
    bool found = false;
    alignas(8) char buffer[4096];
    const size_t prefixLength = std::strlen(kDumpNamePrefix);
    for (;;) {
        // One call fills the buffer with several records of varying length, and d_reclen leads to
        // the next one. Zero means the end of the folder; an error also stops the scan, and the
        // oldest file found so far is still deleted.
        const long n = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long pos = 0; pos < n;) {
            auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + pos);
            pos += entry->d_reclen;
            if (std::strncmp(entry->d_name, kDumpNamePrefix, prefixLength) != 0) continue;
            int64_t created = 0;
            if (!creationTime(dirFd, entry->d_name, created)) continue;  // folders and unreadable entries
            // Passes over files created in the current second or dated in the future, so a dump
            // just made is not removed to make room.
            if (created >= now) continue;
            if (found && created >= oldestTime) continue;
            const size_t length = std::strlen(entry->d_name);
            if (length >= sizeof oldest) continue;
            std::memcpy(oldest, entry->d_name, length + 1);
            oldestTime = created;
            found = true;
        }
    }
    // Crash dumps, not kept state.
    const bool deleted = found && ::unlinkat(dirFd, oldest, 0) == 0;
    ::close(dirFd);
    return deleted;
}

bool hasEnoughFreeSpace(const fs::path& folder, double minimumFreeShare) {
    // Each round either returns or has deleted one file, so the loop ends once no matching dump
    // remains. A minimum of 0 passes at the first measurement without deleting.
    for (;;) {
        struct statvfs vfs {};
        if (::statvfs(".", &vfs) != 0) return false;
        const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        const uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
        if (freeSharePercent(free, total) >= minimumFreeShare) return true;
        if (!deleteOldestDump(folder)) return false;
    }
}

MiniDumper::MiniDumper(const std::u16string& eventLogSource, const std::u16string& appName,
                       const std::u16string& appVersion, uint32_t dumpType, double minimumFreeShare,
                       uint32_t largestDumpIndex, LogFunction log) {
    // Checked before anything global changes, so a throw leaves an earlier writer installed and
    // its state intact.
    if (eventLogSource.empty()) throw std::invalid_argument("MiniDumper::MiniDumper eventLogSource was empty");
    DumperState state;
    std::string folder = dumpFolder().string();
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    std::snprintf(state.folder, sizeof state.folder, "%s", folder.c_str());
    std::snprintf(state.appPart, sizeof state.appPart, "%s(%s)",
                  platform::text::toUtf8(appName, platform::text::substitute).c_str(),
                  platform::text::toUtf8(appVersion, platform::text::substitute).c_str());
    state.dumpType = dumpType;
    state.minimumFreeShare = minimumFreeShare;
    // Numbering starts at 1, so a limit of 0 is raised to allow one name.
    state.largestDumpIndex = largestDumpIndex == 0 ? 1 : largestDumpIndex;
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) state.utcOffsetSeconds = local.tm_gmtoff;
    state.log = std::move(log);
    // The old handler is taken out before gState is replaced, so that a crash during the move does
    // not run it on a half-moved state.
    platform::debug::removeCrashHandler();
    gState = std::move(state);
    if (!platform::debug::installCrashHandler(&crashHandler, nullptr))
        report("MiniDumper::MiniDumper", "The crash handler could not be installed: no memory dump is written");
}

MiniDumper::MiniDumper(const std::u16string& eventLogSource, const std::u16string& appName,
                       const std::u16string& appVersion, uint32_t dumpType, LogFunction log)
    : MiniDumper(eventLogSource, appName, appVersion, dumpType, 0.0, 1, std::move(log)) {}

fs::path MiniDumper::dumpFolder() {
    try {
        fs::path temp = platform::system::tempPath();
        if (!temp.empty()) return temp;
    } catch (const std::exception&) {
        // No temporary folder known: dumps go to the fixed one below.
    }
    return "/tmp";
}

int MiniDumper::CreateDumpFile(std::string& fileName, uint32_t& error) {
    fileName.clear();
    if (!hasEnoughFreeSpace(gState.folder, gState.minimumFreeShare)) {
        report("MiniDumper::CreateDumpFile", "Create Dump file failed! No enough disk space available on host machine");
        endProcess();
    }
    char when[64];
    timeText(when, sizeof when);
    char name[1800];
    // O_EXCL makes creation fail when the name is taken, so an existing dump is never overwritten.
    // With a largest index of 3, names (1), (2) and (3) are tried, and a clash on the third
    // returns -1 with error 80.
    for (uint32_t n = 1;; ++n) {
        std::snprintf(name, sizeof name, "%s%s%s(%u).dmp", gState.folder, gState.appPart, when, n);
        // A crash dump, not kept state.
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            fileName = name;
            return fd;
        }
        error = windowsError(errno);
        if (error != kErrorFileExists || n + 1 > gState.largestDumpIndex) {
            fileName = name;
            return -1;
        }
    }
}

}  // namespace client
