#include "service/core/jobs/JobFiles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <ctime>
#include <memory>
#include <system_error>

#include "foundation/src/logging/EventLog.h"
#include "platform/checksum/DataSum.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/files/Durable.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CaptureKeys.h"

namespace client {

namespace fs = std::filesystem;

void jobEventLog(int32_t level, const char* function, int line, const std::string& text) noexcept {
    try {
        quorvel::logging::logToEventLog(level, "CQVLService", function, line, text);
    } catch (const std::exception&) {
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

bool deleteJobFile(const std::u16string& windowsPath, std::string* error) {
    const auto path = nativeJobPath(windowsPath);
    if (!path) {
        if (error) *error = "the path leaves the system root";
        return false;
    }
    std::error_code ec;
    platform::crashpoint::step("remove", path->c_str());
    fs::remove(*path, ec);
    std::error_code exists;
    if (!fs::exists(*path, exists)) return true;
    if (error) *error = "remove " + path->string() + ": " + (ec ? ec.message() : std::string("still there"));
    return false;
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

namespace {

std::string sizeText(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Opens a regular file for reading (never through a link); -1 with the
// cause, `missing` set when there is nothing at the name.
int openRegular(const fs::path& path, struct stat& st, std::string& cause, bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        missing = code == ENOENT;
        cause = code == ELOOP ? "it is a symbolic link" : std::string("it cannot be opened: ") + std::strerror(code);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        cause = std::string("it cannot be examined: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        cause = S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

StateFileRead readStateFile(const fs::path& path, uint64_t maxBytes) {
    StateFileRead read;
    struct stat st{};
    bool missing = false;
    const int fd = openRegular(path, st, read.cause, missing);
    if (fd < 0) {
        read.result = missing ? StateFileRead::missing : StateFileRead::unusable;
        if (missing) read.cause.clear();
        return read;
    }
    read.result = StateFileRead::unusable;
    if (uint64_t(st.st_size) > maxBytes) {
        read.cause = "it is " + sizeText(uint64_t(st.st_size)) + ", more than the " + sizeText(maxBytes) +
                     " such a file can have";
        ::close(fd);
        return read;
    }
    read.bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < read.bytes.size()) {
        const ssize_t n = ::read(fd, read.bytes.data() + done, read.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            read.cause = n < 0 ? std::string("read failure: ") + std::strerror(errno)
                               : "it ended after " + sizeText(done) + " of " + sizeText(read.bytes.size());
            ::close(fd);
            read.bytes.clear();
            return read;
        }
        done += size_t(n);
    }
    ::close(fd);
    read.result = StateFileRead::ok;
    return read;
}

std::optional<fs::path> setStateFileAside(const fs::path& path, const std::string& cause, const std::string& lost,
                                          const fs::path& folder) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const fs::path into = folder.empty() ? path.parent_path() : folder;
    fs::path aside = into / (path.filename().string() + ".unusable-" + stamp);
    std::error_code ec;
    for (int i = 2; fs::exists(fs::symlink_status(aside, ec)) && i < 100; ++i)
        aside = into / (path.filename().string() + ".unusable-" + stamp + "-" + std::to_string(i));
    const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
    const int code = errno;
    if (moved) {
        syncFolder(into);
        if (into != path.parent_path()) syncFolder(path.parent_path());
    }
    jobEventLog(2, "client::CQVLService::loadJobs", __LINE__,
                path.string() + " cannot be used: " + cause + "; " +
                    (moved ? "it is set aside as " + aside.string()
                           : std::string("it could not be set aside: ") + std::strerror(code)) +
                    ". " + lost);
    if (!moved) return std::nullopt;
    return aside;
}

namespace {

// The SHA-256 of `size` bytes of the open file from its start (records of
// earlier programs); false with the cause.
bool sha256Matches(int fd, uint64_t size, const std::vector<uint8_t>& digest, std::string& cause) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        cause = "no SHA-256 to be had";
        return false;
    }
    std::vector<uint8_t> chunk(1u << 20);
    uint64_t total = 0;
    while (total < size) {
        const size_t want = size_t(std::min<uint64_t>(chunk.size(), size - total));
        const ssize_t n = ::pread(fd, chunk.data(), want, off_t(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            cause = n < 0 ? std::string("read failure: ") + std::strerror(errno) : "it changed while it was checked";
            return false;
        }
        EVP_DigestUpdate(ctx.get(), chunk.data(), size_t(n));
        total += uint64_t(n);
    }
    unsigned int length = 0;
    std::vector<uint8_t> now(EVP_MAX_MD_SIZE, 0);
    EVP_DigestFinal_ex(ctx.get(), now.data(), &length);
    now.resize(length);
    return now == digest;
}

}  // namespace

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool HeldFile::open(const std::u16string& windowsPath, uint64_t size, const std::vector<uint8_t>& digest,
                    std::string& cause) {
    const auto path = nativeJobPath(windowsPath);
    if (!path) {
        cause = "its path cannot be used";
        return false;
    }
    struct stat st{};
    bool missing = false;
    const int fd = openRegular(*path, st, cause, missing);
    if (fd < 0) {
        if (missing) cause = "it is gone";
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // Reads of the file wait for the disk, as any file's.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = size;
    digest_ = digest;
    if (size == 0 && digest.empty()) return true;  // nothing was taken of it
    if (uint64_t(st.st_size) != size) {
        cause = "it has " + sizeText(uint64_t(st.st_size)) + " where " + sizeText(size) + " were taken in";
        return false;
    }
    return true;
}

bool HeldFile::verify(std::string& cause) const {
    if (fd_ < 0) {
        cause = "it is not open";
        return false;
    }
    if (digest_.size() == kDigestSha256Size) {
        if (!sha256Matches(fd_, size_, digest_, cause)) {
            if (cause.empty()) cause = "its data is not the data taken in (its checksum differs)";
            return false;
        }
        return true;
    }
    // A checksum of no known kind is not compared; the size was.
    if (digest_.size() != platform::checksum::kSumSize) return true;
    int error = 0;
    const auto sum = platform::checksum::sumOfFile(fd_, size_, platform::checksum::threadsFor(size_), &error);
    if (!sum) {
        cause = error == ENODATA ? "it changed while it was checked"
                                 : std::string("read failure: ") + std::strerror(error);
        return false;
    }
    if (!std::equal(sum->begin(), sum->end(), digest_.begin())) {
        cause = "its data is not the data taken in (its checksum differs)";
        return false;
    }
    return true;
}

bool jobFileDigest(const std::u16string& windowsPath, uint64_t& size, std::vector<uint8_t>& digest,
                   std::string* cause) {
    std::string why;
    auto fail = [&](std::string text) {
        if (cause) *cause = std::move(text);
        return false;
    };
    const auto path = nativeJobPath(windowsPath);
    if (!path) return fail("its path cannot be used");
    struct stat st{};
    bool missing = false;
    const int fd = openRegular(*path, st, why, missing);
    if (fd < 0) return fail(missing ? "it is gone" : why);
    // Read as far as the file goes now: what is there is what is taken.
    platform::checksum::DataSummer summer;
    std::vector<uint8_t> chunk(256u << 10);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail(std::string("read failure: ") + std::strerror(code));
        }
        if (n == 0) break;
        summer.add(chunk.data(), size_t(n));
    }
    ::close(fd);
    const platform::checksum::DataSum sum = summer.sum();
    digest.assign(sum.begin(), sum.end());
    size = summer.size();
    return true;
}

bool checkJobFile(const std::u16string& windowsPath, uint64_t size, const std::vector<uint8_t>& digest,
                  std::string& cause) {
    HeldFile file;
    return file.open(windowsPath, size, digest, cause) && file.verify(cause);
}

bool checkJobFileSize(const std::u16string& windowsPath, uint64_t size, const std::vector<uint8_t>& digest,
                      std::string& cause) {
    HeldFile file;
    return file.open(windowsPath, size, digest, cause);
}

bool removeEmptyCapture(const fs::path& spool) {
    const int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat open{}, named{};
    // Removed while locked, and only while the name is still this file: a
    // monitor that made it checks its name once it holds the lock.
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(open.st_mode) &&
                         open.st_size == 0 && ::stat(spool.c_str(), &named) == 0 && named.st_ino == open.st_ino &&
                         named.st_dev == open.st_dev && ::unlink(spool.c_str()) == 0;
    ::close(fd);
    return removed;
}

namespace sp = platform::spooler;

bool readSpoolerJob(sp::PrinterHandle printer, uint32_t id, sp::JobInfo& out) {
    uint32_t needed = 0;
    uint32_t rc = sp::getJob(printer, id, 2, &out, 64 * 1024, &needed);
    if (rc == sp::ERROR_INSUFFICIENT_BUFFER) rc = sp::getJob(printer, id, 2, &out, needed, &needed);
    return rc == sp::ERROR_SUCCESS;
}

namespace {

// The spooler job a spool file was marked with; false when it has no mark.
bool markedJob(const fs::path& spool, std::u16string& printer, uint32_t& jobId) {
    char value[1024];
    const ssize_t n = ::getxattr(spool.c_str(), kSpoolFileJobAttribute, value, sizeof value);
    if (n <= 0) return false;
    const std::string text(value, size_t(n));
    const size_t space = text.find(' ');
    if (space == 0 || space == std::string::npos || space > 10) return false;
    uint64_t id = 0;
    for (size_t i = 0; i < space; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        id = id * 10 + uint64_t(text[i] - '0');
    }
    if (id == 0 || id > 0xFFFFFFFFu) return false;
    jobId = uint32_t(id);
    printer = platform::text::toUtf16(text.substr(space + 1), platform::text::substitute);
    return !printer.empty();
}

// The capture key of a marked spool file; empty without the time its job
// was taken (kSpoolFileSubmittedAttribute).
CaptureKey markedKey(const fs::path& spool, const std::u16string& printer, uint32_t jobId) {
    char value[128];
    const ssize_t n = ::getxattr(spool.c_str(), kSpoolFileSubmittedAttribute, value, sizeof value - 1);
    if (n <= 0) return {};
    value[n] = 0;
    uint16_t t[8];
    const char* p = value;
    for (uint16_t& v : t) {
        char* end = nullptr;
        errno = 0;
        const unsigned long number = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || number > 0xFFFF || (*end != ' ' && *end != 0)) return {};
        v = uint16_t(number);
        p = end;
    }
    if (*p != 0) return {};
    return captureKeyOf(printer, jobId, {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]});
}

// The spooler's job, when it still holds it to be sent.
bool spoolerHolds(const std::u16string& printerName, uint32_t jobId, sp::JobInfo& info) {
    sp::ScopedPrinter printer;
    if (sp::openPrinter(printerName, printer.put()) != sp::ERROR_SUCCESS) return false;
    if (!readSpoolerJob(printer.get(), jobId, info)) return false;
    constexpr uint32_t done = sp::JOB_STATUS_PRINTED | sp::JOB_STATUS_DELETED | sp::JOB_STATUS_COMPLETE;
    return (info.Status & done) == 0;
}

}  // namespace

void settleLeftCapture(const fs::path& spool, uint64_t size, const CaptureKeys* taken) {
    const auto utf8 = [](const sp::WStr& text) {
        return platform::text::toUtf8(text.str(), platform::text::substitute);
    };
    std::u16string printer;
    uint32_t jobId = 0;
    const bool marked = markedJob(spool, printer, jobId);
    std::string what = "spool file " + spool.string() + " (" + std::to_string(size) + " bytes)";
    if (marked)
        what +=
            " of job " + std::to_string(jobId) + " on " + platform::text::toUtf8(printer, platform::text::substitute);
    what += " was left by a capture that was not handed over";
    sp::JobInfo info;
    if (marked && spoolerHolds(printer, jobId, info)) {
        const bool removed = ::unlink(spool.c_str()) == 0;
        jobEventLog(1, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
                    what + ": document \"" + utf8(info.pDocument) + "\" of " + utf8(info.pUserName) +
                        "; the spooler still holds the job and sends it again, so this copy " +
                        (removed ? "is removed" : std::string("could not be removed: ") + std::strerror(errno)));
        return;
    }
    if (const CaptureKey key = marked ? markedKey(spool, printer, jobId) : CaptureKey{};
        taken && !key.empty() && taken->known(key)) {
        const bool removed = ::unlink(spool.c_str()) == 0;
        jobEventLog(0, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
                    what + "; the spooler sent the job again and that capture of it (capture " + captureKeyText(key) +
                        ") was taken in, so this copy " +
                        (removed ? "is removed" : std::string("could not be removed: ") + std::strerror(errno)));
        return;
    }
    // Ended in the spooler unprinted: deleted (by its user, or by a monitor
    // after another capture of it), or dropped unfinished at a restart of
    // the spooler (its submitter was not told it was taken).
    if (uint32_t outcome = 0; marked && sp::jobOutcome(jobId, &outcome) == sp::ERROR_SUCCESS &&
                              (outcome == sp::JOB_OUTCOME_DELETED || outcome == sp::JOB_OUTCOME_DROPPED)) {
        const bool removed = ::unlink(spool.c_str()) == 0;
        jobEventLog(0, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
                    what +
                        (outcome == sp::JOB_OUTCOME_DELETED
                             ? "; the job was deleted in the spooler"
                             : "; the spooler dropped the job at its start, as it never finished spooling") +
                        ", so it is not printed and this copy " +
                        (removed ? "is removed" : std::string("could not be removed: ") + std::strerror(errno)));
        return;
    }
    fs::path kept = spool;
    kept += ".left";
    const bool renamed = ::rename(spool.c_str(), kept.c_str()) == 0;
    jobEventLog(
        1, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
        what + (marked ? "; the spooler no longer holds that job" : "; its job is not known") +
            ", so its data may exist only here: it is not printed and " +
            (renamed ? "kept as " + kept.string() : std::string("could not be set aside: ") + std::strerror(errno)));
}

}  // namespace client
