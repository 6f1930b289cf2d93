#include "service/core/jobs/JobFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "foundation/src/logging/EventLog.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"

namespace client {

namespace fs = std::filesystem;

void jobEventLog(int32_t level, const char* function, int line, const std::string& text) noexcept {
    try {
        quorvel::logging::logToEventLog(level, "CQVLService", function, line, text);
    } catch (...) {
        // Nowhere left to report to; the job work goes on without the line.
    }
}

std::u16string joinWindowsPath(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty()) return name;
    const char16_t last = folder.back();
    if (last == u'\\' || last == u'/') return folder + name;
    return folder + u"\\" + name;
}

std::optional<fs::path> nativeJobPath(const std::u16string& windowsPath) {
    if (windowsPath.empty()) return std::nullopt;
    return platform::paths::toNative(std::u16string_view(windowsPath));
}

std::optional<fs::path> nativeJobPath(const std::string& windowsPathUtf8) {
    if (windowsPathUtf8.empty()) return std::nullopt;
    return platform::paths::toNative(std::string_view(windowsPathUtf8));
}

namespace {

bool syncPath(const fs::path& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    platform::crashpoint::step("sync", path.c_str());
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

namespace {

// Renames a regular file (never a link: it would carry its target's data
// under the job's name). The error of the rename in `ec`; false also for
// paths that cannot be used.
bool renameRegularFile(const std::optional<fs::path>& source, const std::optional<fs::path>& target,
                       std::error_code& ec) {
    ec.clear();
    if (!source || !target) return false;
    if (fs::symlink_status(*source, ec).type() != fs::file_type::regular) return false;
    platform::crashpoint::step("rename", target->c_str());
    fs::rename(*source, *target, ec);
    return !ec;
}

}  // namespace

void syncMovedJobFiles(const std::vector<fs::path>& targets) {
    // The job's data is on disk before the job is taken.
    std::vector<fs::path> folders;
    for (const fs::path& target : targets) {
        syncPath(target, false);
        if (std::find(folders.begin(), folders.end(), target.parent_path()) == folders.end())
            folders.push_back(target.parent_path());
    }
    for (const fs::path& folder : folders) syncPath(folder, true);
}

void syncMovedJobFile(const fs::path& target) { syncMovedJobFiles({target}); }

std::optional<fs::path> renameJobFile(const std::u16string& from, const std::u16string& to) {
    const auto target = nativeJobPath(to);
    std::error_code ec;
    if (!renameRegularFile(nativeJobPath(from), target, ec)) return std::nullopt;
    return target;
}

bool moveJobFile(const std::u16string& from, const std::u16string& to, bool allowCopy,
                 std::optional<fs::path>* unsynced) {
    const auto source = nativeJobPath(from);
    const auto target = nativeJobPath(to);
    std::error_code ec;
    if (!renameRegularFile(source, target, ec)) {
        if (!ec || !allowCopy || ec != std::errc::cross_device_link) return false;
        // The copy gets the job's name only once it is whole and on disk.
        fs::path part = *target;
        part += ".part";
        if (!fs::copy_file(*source, part, fs::copy_options::overwrite_existing, ec) || !syncPath(part, false)) {
            fs::remove(part, ec);
            return false;
        }
        fs::rename(part, *target, ec);
        if (ec) {
            fs::remove(part, ec);
            return false;
        }
        fs::remove(*source, ec);
        syncPath(target->parent_path(), true);
        return true;
    }
    if (unsynced)
        *unsynced = *target;
    else
        syncMovedJobFile(*target);
    return true;
}

bool deleteJobFile(const std::u16string& windowsPath) {
    const auto path = nativeJobPath(windowsPath);
    if (!path) return false;
    std::error_code ec;
    platform::crashpoint::step("remove", path->c_str());
    fs::remove(*path, ec);
    return !fs::exists(*path, ec);
}

uint64_t jobFileSize(const std::u16string& windowsPath) {
    const auto path = nativeJobPath(windowsPath);
    if (!path) return 0;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    return ec ? 0 : uint64_t(size);
}

bool writeFileAtomically(const fs::path& target, const std::vector<uint8_t>& bytes) {
    return writeFileDurably(target, bytes.data(), bytes.size(), true, nullptr);
}

namespace {

bool failWith(std::string* error, const char* step, const fs::path& path, int code) {
    if (error) *error = std::string(step) + " " + path.string() + ": " + std::strerror(code);
    return false;
}

}  // namespace

bool syncFolder(const fs::path& folder, std::string* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failWith(error, "open", folder, errno);
    platform::crashpoint::step("sync", folder.c_str());
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return failWith(error, "flush", folder, code);
    }
    ::close(fd);
    return true;
}

FileWriteStep writeFileFrom(const fs::path& target, bool exclusive, const uint8_t* data, size_t size,
                            const fs::path* source, std::string* error) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    const int out = ::open(target.c_str(), flags, 0644);
    if (out < 0) {
        failWith(error, "create", target, errno);
        return FileWriteStep::create;
    }
    int in = -1;
    if (source && (in = ::open(source->c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        failWith(error, "open", *source, errno);
        ::close(out);
        ::unlink(target.c_str());
        return FileWriteStep::source;
    }
    platform::crashpoint::step("write", target.c_str());
    bool ok = writeAll(out, data, size);
    char chunk[65536];
    while (ok && in >= 0) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = writeAll(out, reinterpret_cast<const uint8_t*>(chunk), size_t(n));
    }
    int code = errno;
    if (ok) platform::crashpoint::step("sync", target.c_str());
    if (ok && ::fsync(out) != 0) {
        ok = false;
        code = errno;
    }
    if (::close(out) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (in >= 0) ::close(in);
    if (ok) return FileWriteStep::done;
    failWith(error, "write", target, code);
    ::unlink(target.c_str());
    return FileWriteStep::write;
}

bool writeFilesDurably(const std::vector<DurableFile>& files, const std::vector<fs::path>& movedFirst) {
    struct Written {
        const DurableFile* file;
        fs::path temp;
        int fd;
    };
    std::vector<Written> written;
    bool ok = true;
    for (const DurableFile& f : files) {
        fs::path temp = f.target;
        temp += ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            ok = failWith(f.error, "create", temp, errno);
            continue;
        }
        platform::crashpoint::step("write", temp.c_str());
        if (!writeAll(fd, f.data, f.size)) {
            const int code = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            ok = failWith(f.error, "write", temp, code);
            continue;
        }
        written.push_back({&f, std::move(temp), fd});
    }
    std::vector<int> fds;
    for (const Written& w : written) fds.push_back(w.fd);
    // The moved files and their folders: failures are left to the next flush.
    std::vector<bool> whole(fds.size(), false);
    std::vector<fs::path> folders;
    for (const fs::path& moved : movedFirst)
        if (std::find(folders.begin(), folders.end(), moved.parent_path()) == folders.end())
            folders.push_back(moved.parent_path());
    const size_t ownFds = fds.size();
    for (const fs::path& moved : movedFirst) fds.push_back(::open(moved.c_str(), O_RDONLY | O_CLOEXEC));
    for (const fs::path& folder : folders) fds.push_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    whole.resize(fds.size(), true);
    const std::vector<int> synced = platform::files::syncAllOf(fds, whole);
    for (size_t i = ownFds; i < fds.size(); ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    for (size_t i = 0; i < written.size(); ++i) {
        const Written& w = written[i];
        int code = synced[i];
        const char* step = code != 0 ? "flush" : nullptr;
        if (::close(w.fd) != 0 && !step) {
            code = errno;
            step = "close";
        }
        if (!step) platform::crashpoint::step("rename", w.file->target.c_str());
        if (!step && ::rename(w.temp.c_str(), w.file->target.c_str()) != 0) {
            code = errno;
            step = "rename";
        }
        if (step) {
            ::unlink(w.temp.c_str());
            ok = failWith(w.file->error, step, w.temp, code);
        }
    }
    return ok;
}

bool writeFileDurably(const fs::path& target, const uint8_t* data, size_t size, bool syncTheFolder,
                      std::string* error) {
    if (!writeFilesDurably({DurableFile{target, data, size, error}})) return false;
    return !syncTheFolder || syncFolder(target.parent_path(), error);
}

}  // namespace client
