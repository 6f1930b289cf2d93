/*
 * Moves, checks, hands over and cleans up the files of held jobs, first mapping stored Windows
 * paths to native ones. A move is a rename, with a copy as the fallback across file systems, and
 * data is flushed before the folder entries that name it. State files, digests and HeldFile all
 * open through openRegular, which lets through regular files and no links; HeldFile needs open()
 * before verify(), since verify() works on the descriptor, size and digest that open() stored.
 * Left spool files carry extended attributes naming their spooler job, and settleLeftCapture uses
 * these to choose between removing and keeping them.
 */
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
#include "platform/files/Durable.h"
#include "foundation/src/pipe/CaptureTicket.h"
#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CaptureKeys.h"

namespace client {

namespace fs = std::filesystem;

// Callers in this file report here after the file work is done, so a log that cannot be written
// must not change their result: moveJobFile still returns true when its flush warning is lost.
void jobEventLog(int32_t level, const char* function, int line, const std::string& text) noexcept {
    try {
        quorvel::logging::logToEventLog(level, "CQVLService", function, line, text);
    } catch (const std::exception&) {
        // Nowhere left to report to; the job work goes on without the line.
    }
}

std::u16string joinWindowsPath(const std::u16string& folder, const std::u16string& name) {
    // With no folder the name comes back as it is; a separator put in front would turn a relative
    // name into a rooted one.
    if (folder.empty()) return name;
    const char16_t last = folder.back();
    if (last == u'\\' || last == u'/') return folder + name;
    return folder + u"\\" + name;
}

std::optional<fs::path> nativeJobPath(const std::u16string& windowsPath) {
    // An empty stored path is refused here, before the mapping, so that a record without a path is
    // never taken for the root folder itself. The UTF-8 overload keeps the same rule.
    if (windowsPath.empty()) return std::nullopt;
    return platform::paths::toNative(std::u16string_view(windowsPath));
}

std::optional<fs::path> nativeJobPath(const std::string& windowsPathUtf8) {
    if (windowsPathUtf8.empty()) return std::nullopt;
    return platform::paths::toNative(std::string_view(windowsPathUtf8));
}

namespace files = platform::files;

namespace {

// Renames a regular file (never a link: it would carry its target's data
// under the job's name). The error of the rename in `ec`; false also for
// paths that cannot be used.
bool renameRegularFile(const std::optional<fs::path>& source, const std::optional<fs::path>& target,
                       std::error_code& ec) {
    // A false with `ec` still clear means the paths were unusable or the source is something other
    // than a regular file. moveJobFile relies on that difference: it tries a copy only when `ec`
    // holds a real rename error.
    ec.clear();
    if (!source || !target) return false;
    if (fs::symlink_status(*source, ec).type() != fs::file_type::regular) return false;
    if (const int code = files::renameFile(*source, *target, false)) ec.assign(code, std::generic_category());
    return !ec;
}

}  // namespace

// Files are flushed before folders, so that a name does not reach the disk ahead of the data it
// stands for. For A/1, A/2 and B/3 that is three file flushes and then two folder flushes. If A/2
// fails, its errno is kept and the other flushes are still tried. An empty list gives 0.
int syncMovedJobFiles(const std::vector<fs::path>& targets, std::string* why) {
    // The job's data is on disk before the job is taken.
    int first = 0;
    std::vector<fs::path> folders;
    for (const fs::path& target : targets) {
        // `why` is passed on only until the first failure, so the text and the returned errno
        // describe the same step.
        if (const int code = files::syncFile(target, first ? nullptr : why)) first = first ? first : code;
        if (std::find(folders.begin(), folders.end(), target.parent_path()) == folders.end())
            folders.push_back(target.parent_path());
    }
    for (const fs::path& folder : folders)
        if (const int code = files::syncFolder(folder, first ? nullptr : why)) first = first ? first : code;
    return first;
}

int syncMovedJobFile(const fs::path& target, std::string* why) { return syncMovedJobFiles({target}, why); }

std::optional<fs::path> renameJobFile(const std::u16string& from, const std::u16string& to) {
    const auto target = nativeJobPath(to);
    std::error_code ec;
    // A path that cannot be mapped, a source that is no regular file and a failed rename all end
    // as nullopt; the error code is not handed on.
    if (!renameRegularFile(nativeJobPath(from), target, ec)) return std::nullopt;
    return target;
}

namespace {

// A copy of a held job's file, private to the service, whole on disk.
bool copyJobFile(const fs::path& source, const fs::path& target) {
    // O_NOFOLLOW repeats the rule of renameRegularFile for the copy: the name could have become a
    // link since that check.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    files::DurableFile out;
    bool ok = out.open(target, O_TRUNC, 0600) == 0;
    char chunk[65536];
    while (ok) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Only a read of 0 bytes, the end of the file, leaves `ok` true; a read error ends the
            // loop as a failure, so a partial copy is not reported as whole.
            ok = n == 0;
            break;
        }
        ok = out.write(chunk, size_t(n)) == 0;
    }
    ::close(in);
    // The steps run in this order and stop at the first failure, so the result is true only when
    // every chunk was written, flushed and closed without an error. The caller gives the copy its
    // final name on the strength of that.
    ok = ok && out.sync(true) == 0 && out.close() == 0;
    // Not whole: what stays is taken for no job's copy (its name is a copy's).
    if (!ok && out.path() == target) (void)files::removeFile(target, false);
    return ok;
}

}  // namespace

// Tries the rename first and copies only when it fails because the two paths are on different file
// systems. On a false return the source has not been removed; on true the data stands under the
// target's name.
bool moveJobFile(const std::u16string& from, const std::u16string& to, bool allowCopy,
                 std::optional<fs::path>* unsynced) {
    const auto source = nativeJobPath(from);
    const auto target = nativeJobPath(to);
    std::error_code ec;
    if (!renameRegularFile(source, target, ec)) {
        // Only the cross-device error leads to a copy. Other rename errors, such as a missing
        // source or a denied folder, would not be cured by one.
        if (!ec || !allowCopy || ec != std::errc::cross_device_link) return false;
        // The copy gets the job's name only once it is whole and on disk.
        fs::path part = *target;
        part += spoolfolder::kCopySuffix;
        if (!copyJobFile(*source, part)) return false;
        if (files::renameFile(part, *target, true) != 0) {
            (void)files::removeFile(part, false);  // a copy's leftover, never read
            return false;
        }
        // The job is whole at its new name; a source that stays is one the
        // caller finds there again.
        (void)files::removeFile(*source, true);
        // `unsynced` is left untouched on this path: the copy was flushed before its rename, so
        // the caller gets no target to flush. A caller that batches flushes has to expect an empty
        // optional together with true.
        return true;
    }
    if (unsynced) {
        *unsynced = *target;
        return true;
    }
    std::string why;
    // A failed flush is logged and not returned, because the file already stands at its new name;
    // a false would send the caller back to the old one.
    if (syncMovedJobFile(*target, &why) != 0)
        jobEventLog(2, "client::CQVLService::moveJobFile", __LINE__,
                    "the move of " + target->string() + " may not be on disk: " + why);
    return true;
}

bool deleteJobFile(const std::u16string& windowsPath, std::string* error) {
    const auto path = nativeJobPath(windowsPath);
    if (!path) {
        if (error) *error = "the path leaves the system root";
        return false;
    }
    std::error_code ec;
    std::string why;
    // Synced: a job deleted stays deleted after a power cut.
    const int code = files::removeFile(*path, true, &why);
    // The answer depends on whether the name is gone and not on the removal's code, so a file that
    // was never there counts as deleted.
    if (!fs::exists(*path, ec)) return true;
    if (error) *error = code ? why : "remove " + path->string() + ": still there";
    return false;
}

// Puts the origin record in the job file's own folder, named after the job's id. A file name
// without a recognised id is used whole, so the record still gets a name of its own.
fs::path handOverOriginPath(const fs::path& jobFile) {
    // `name` is a local and not a temporary because `id` is a view and may point into it until the
    // path is built.
    const std::string name = jobFile.filename().string();
    const std::string_view id = spoolfolder::heldJobId(name);
    return jobFile.parent_path() /
           (std::string(id.empty() ? std::string_view(name) : id) + std::string(spoolfolder::kHandOverOriginSuffix));
}

// The format is two lines, address and port, each ended by a newline. The address must hold no
// newline itself: readHandOverOrigin would then find a third one and drop the record.
int writeHandOverOrigin(const fs::path& jobFile, const HandOverOrigin& origin, std::string* why) {
    const fs::path path = handOverOriginPath(jobFile);
    // Mostly none is there; one that stays makes writeNew fail (EEXIST).
    (void)files::removeFile(path, false);
    // Its data and name in one flush; one cut short is not read.
    return files::writeNew(path, origin.serverAddress + "\n" + std::to_string(origin.serverPort) + "\n", why);
}

// Accepts exactly what writeHandOverOrigin writes. For "print1\n9100\n", 12 bytes long, `first` is
// 6 and the second newline is at 11, the last byte; the port is the 12 - 6 - 2 = 4 characters from
// 7 on, "9100". An empty file stops at the first test, before text.back() is called.
std::optional<HandOverOrigin> readHandOverOrigin(const fs::path& jobFile) {
    const StateFileRead read = readStateFile(handOverOriginPath(jobFile), 1024);
    if (read.result != StateFileRead::ok) return std::nullopt;
    const std::string text(read.bytes.begin(), read.bytes.end());
    const size_t first = text.find('\n');
    // Two lines, the last one whole: one cut short is not read.
    if (first == std::string::npos || text.back() != '\n' || text.find('\n', first + 1) != text.size() - 1)
        return std::nullopt;
    const std::string port = text.substr(first + 1, text.size() - first - 2);
    // At most five digits get through, so std::stoul can neither throw nor overflow; 65536 to
    // 99999 are then turned away by the range check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(port);
    if (value > 65535) return std::nullopt;
    HandOverOrigin origin;
    origin.serverAddress = text.substr(0, first);
    origin.serverPort = uint16_t(value);
    return origin;
}

// Writes in a fixed order: the target is opened first, then the source, then `data` goes in ahead
// of the source's bytes. Without a source `in` stays -1 and the copy loop is skipped.
FileWriteStep writeFileFrom(const fs::path& target, bool exclusive, const uint8_t* data, size_t size,
                            const fs::path* source, std::string* error) {
    files::DurableFile out;
    // Nothing is removed on this return: with `exclusive` the failure may mean that somebody
    // else's file is there, and it has to stay.
    if (out.open(target, exclusive ? O_EXCL : O_TRUNC, 0644, error) != 0) return FileWriteStep::create;
    int in = -1;
    if (source && (in = ::open(source->c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        if (error) *error = "open " + source->string() + ": " + std::strerror(errno);
        // Failed already: what stays is an empty file of the caller's name.
        (void)out.close();
        (void)files::removeFile(target, false);
        return FileWriteStep::source;
    }
    bool ok = out.write(data, size, error) == 0;
    char chunk[65536];
    while (ok && in >= 0) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && error) *error = "read " + source->string() + ": " + std::strerror(errno);
            ok = n == 0;
            break;
        }
        ok = out.write(chunk, size_t(n), error) == 0;
    }
    // Flush and close count as part of the write, since a delayed disk error may show up only
    // there. The source is closed afterwards on either outcome.
    ok = ok && out.sync(true, error) == 0 && out.close(error) == 0;
    if (in >= 0) ::close(in);
    if (ok) return FileWriteStep::done;
    // Failed already: what stays is a file not whole, as without the removal.
    (void)out.close();
    (void)files::removeFile(target, false);
    return FileWriteStep::write;
}

namespace {

std::string sizeText(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Opens a regular file for reading (never through a link); -1 with the
// cause, `missing` set when there is nothing at the name.
int openRegular(const fs::path& path, struct stat& st, std::string& cause, bool& missing) {
    missing = false;
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; such a thing is then
    // refused by the S_ISREG test. O_NOFOLLOW makes a link at the last part of the path fail with
    // ELOOP.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved at once, since building the cause text may change it.
        const int code = errno;
        missing = code == ENOENT;
        cause = code == ELOOP ? "it is a symbolic link" : std::string("it cannot be opened: ") + std::strerror(code);
        return -1;
    }
    // The type is taken from the open descriptor and not from the path, so a file swapped in at
    // the name afterwards cannot pass for the one examined.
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

// An empty file is `ok` with no bytes, which callers must tell apart from `missing`. `bytes` is
// filled only with `ok`, and `cause` only with `unusable`.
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
    // Set ahead of the checks, so that each early return below already carries the right result;
    // only a complete read turns it into `ok`.
    read.result = StateFileRead::unusable;
    // Checked before the buffer is sized, so a huge file costs no memory. A file of exactly
    // `maxBytes` is accepted.
    if (uint64_t(st.st_size) > maxBytes) {
        read.cause = "it is " + sizeText(uint64_t(st.st_size)) + ", more than the " + sizeText(maxBytes) +
                     " such a file can have";
        ::close(fd);
        return read;
    }
    read.bytes.resize(size_t(st.st_size));
    size_t done = 0;
    // A read may return less than was asked, so it goes on until the size seen at the open is
    // filled. Reaching the end sooner means the file shrank, and the part read is thrown away.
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
    // The stamp counts whole seconds, so a second file set aside within the same second gets "-2",
    // the next one "-3". symlink_status makes a dangling link count as a taken name too.
    for (int i = 2; fs::exists(fs::symlink_status(aside, ec)) && i < 100; ++i)
        aside = into / (path.filename().string() + ".unusable-" + stamp + "-" + std::to_string(i));
    const int code = files::renameFile(path, aside, true);
    const bool moved = code == 0;
    // The entry is written whether or not the move worked, since `lost` has to be reported in both
    // cases.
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
        // Limits the last read to what is left: for 2,621,440 bytes the reads ask for 1,048,576
        // twice and then 524,288. Bytes past `size` are not hashed.
        const size_t want = size_t(std::min<uint64_t>(chunk.size(), size - total));
        // pread leaves the shared file offset alone, so a send from the same descriptor is not
        // disturbed.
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

// Once the new file is open it stays in this object even if the size check then fails; the
// destructor or the next successful open closes it. A failure before that leaves an earlier file
// in place.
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
    // O_NONBLOCK was needed only for the open in openRegular and is taken off again here, with the
    // other flags kept.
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
    // The digest's length selects the check: 32 bytes is SHA-256, kSumSize is the platform
    // checksum, and any other length, empty included, passes on the size that open() compared.
    if (digest_.size() == kDigestSha256Size) {
        if (!sha256Matches(fd_, size_, digest_, cause)) {
            if (cause.empty()) cause = "its data is not the data taken in (its checksum differs)";
            return false;
        }
        return true;
    }
    // A checksum of no known kind is not compared; the size was.
    if (!summable()) return true;
    int error = 0;
    const auto sum = platform::checksum::sumOfFile(fd_, size_, platform::checksum::threadsFor(size_), &error);
    if (!sum) {
        cause = error == ENODATA ? "it changed while it was checked"
                                 : std::string("read failure: ") + std::strerror(error);
        return false;
    }
    return matches(size_, *sum, cause);
}

bool HeldFile::matches(uint64_t size, const platform::checksum::DataSum& sum, std::string& cause) const {
    if (size != size_) {
        cause = "it changed while it was checked";
        return false;
    }
    // The length test comes first because std::equal reads as many bytes from `digest_` as `sum`
    // has; a shorter digest would be read past its end.
    if (!summable() || !std::equal(sum.begin(), sum.end(), digest_.begin())) {
        cause = "its data is not the data taken in (its checksum differs)";
        return false;
    }
    return true;
}

// `size` and `digest` are written only on success, so the caller's values survive a failure.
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
    // What is there now is what is taken.
    const uint64_t length = uint64_t(st.st_size);
    int error = 0;
    const auto sum = platform::checksum::sumOfFile(fd, length, platform::checksum::threadsFor(length), &error);
    ::close(fd);
    if (!sum)
        return fail(error == ENODATA ? "it changed while it was checked"
                                     : std::string("read failure: ") + std::strerror(error));
    digest.assign(sum->begin(), sum->end());
    size = length;
    return true;
}

bool checkJobFile(const std::u16string& windowsPath, uint64_t size, const std::vector<uint8_t>& digest,
                  std::string& cause) {
    // The file is held only for this check and closed on return; verify() is skipped when open()
    // already said no.
    HeldFile file;
    return file.open(windowsPath, size, digest, cause) && file.verify(cause);
}

bool removeEmptyCapture(const fs::path& spool) { return files::removeUnheldEmptyFile(spool); }

namespace sp = platform::spooler;

bool readSpoolerJob(sp::PrinterHandle printer, uint32_t id, sp::JobInfo& out) {
    uint32_t needed = 0;
    uint32_t rc = sp::getJob(printer, id, 2, &out, 64 * 1024, &needed);
    // One retry with the size the spooler asked for. If 100,000 bytes are needed, the first call
    // with 65,536 fails and the second passes 100,000; a job that grows again in between is
    // reported as not there.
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
    // Ten digits are enough for the largest 32-bit id, 4294967295, and cannot overflow the 64-bit
    // sum below; larger ten-digit values fail the range test after it.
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
    // One byte is held back for the terminator that strtoul needs, since an attribute's value does
    // not bring one.
    const ssize_t n = ::getxattr(spool.c_str(), kSpoolFileSubmittedAttribute, value, sizeof value - 1);
    if (n <= 0) return {};
    value[n] = 0;
    uint16_t t[8];
    const char* p = value;
    // Reads exactly eight numbers of at most 65535. strtoul skips the space in front of each; with
    // only seven, the eighth call finds no digits, so end == p and the key stays empty. A ninth is
    // caught by the test after the loop.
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
    // One of these bits is enough for the job to count as finished. A printer that cannot be
    // opened also gives false, so settleLeftCapture then goes on to its other checks and does not
    // remove the file on this ground.
    return (info.Status & done) == 0;
}

}  // namespace

// Tests in turn whether the spooler still holds the job, whether another capture of it was taken
// in, and whether the job was deleted or dropped; each of these removes the file. An unmarked file
// fails all three and is kept, as its data may exist nowhere else.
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
        const int code = files::removeFile(spool, true);
        const bool removed = code == 0;
        jobEventLog(1, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
                    what + ": document \"" + utf8(info.pDocument) + "\" of " + utf8(info.pUserName) +
                        "; the spooler still holds the job and sends it again, so this copy " +
                        (removed ? "is removed" : std::string("could not be removed: ") + std::strerror(code)));
        return;
    }
    // An empty key is never looked up: it means the submission time was absent or unreadable,
    // which says nothing about another capture. Without `taken` this step is skipped.
    if (const CaptureKey key = marked ? markedKey(spool, printer, jobId) : CaptureKey{};
        taken && !key.empty() && taken->known(key)) {
        const int code = files::removeFile(spool, true);
        const bool removed = code == 0;
        jobEventLog(0, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
                    what + "; the spooler sent the job again and that capture of it (capture " + captureKeyText(key) +
                        ") was taken in, so this copy " +
                        (removed ? "is removed" : std::string("could not be removed: ") + std::strerror(code)));
        return;
    }
    // Ended in the spooler unprinted: deleted (by its user, or by a monitor
    // after another capture of it), or dropped at a restart of the spooler
    // (unfinished, or its printer or its data there gone).
    if (uint32_t outcome = 0; marked && sp::jobOutcome(jobId, &outcome) == sp::ERROR_SUCCESS &&
                              (outcome == sp::JOB_OUTCOME_DELETED || outcome == sp::JOB_OUTCOME_DROPPED)) {
        // A deletion is logged as information, a drop by the spooler as a warning, since nobody
        // asked for the drop.
        const bool deleted = outcome == sp::JOB_OUTCOME_DELETED;
        const int code = files::removeFile(spool, true);
        const bool removed = code == 0;
        jobEventLog(deleted ? 0 : 1, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
                    what +
                        (deleted ? "; the job was deleted in the spooler"
                                 : "; the spooler dropped the job at its start (it had not finished spooling, or "
                                   "its printer or its data there was gone)") +
                        ", so it is not printed and this copy " +
                        (removed ? "is removed" : std::string("could not be removed: ") + std::strerror(code)));
        return;
    }
    fs::path kept = spool;
    // The suffix is added to the whole file name, extension included, so the original name can
    // still be read from the kept one.
    kept += spoolfolder::kLeftCaptureSuffix;
    const int code = files::renameFile(spool, kept, true);
    const bool renamed = code == 0;
    jobEventLog(
        1, "client::CQVLService::scanLeftoverSpoolFiles", __LINE__,
        what + (marked ? "; the spooler no longer holds that job" : "; its job is not known") +
            ", so its data may exist only here: it is not printed and " +
            (renamed ? "kept as " + kept.string() : std::string("could not be set aside: ") + std::strerror(code)));
}

}  // namespace client
