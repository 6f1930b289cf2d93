#include "monitors/common/SpoolFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/src/pipe/CaptureTicket.h"
#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "monitors/common/MonitorPipes.h"
#include "platform/checksum/DataSum.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/files/Durable.h"
#include "platform/text/Text.h"
#include "platform/sync/KeptThreads.h"

namespace quorvel::monitors {

namespace {

std::atomic<uint32_t> gCounter{0};

// GetTempFileName's free names: start from the clock, then count up through
// the 65535 names of the prefix.
class MonitorNames {
public:
    static constexpr uint32_t kCount = 0xFFFF;
    MonitorNames()
        : start_(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 gCounter.fetch_add(1) * 7919) {}
    // The i-th name to try, i < kCount.
    std::string operator[](uint32_t i) const {
        return client::spoolfolder::monitorFileName((start_ + i) % kCount + 1);
    }

private:
    uint32_t start_;
};
constexpr size_t kGather = 1u << 20;
constexpr uint64_t kWritebackStep = 8u << 20;

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A new file in `folder`, open and locked; `native` its native path.
struct Made {
    int fd = -1;
    std::u16string path;
    std::string native;
    int error = 0;
};

// Whether `fd` is still the file at `native` (a start-up scan may have
// removed an empty, unlocked one between its creation and its lock).
bool stillNamed(int fd, const std::string& native) {
    struct stat open{}, named{};
    return ::fstat(fd, &open) == 0 && ::stat(native.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// A descriptor of its own for reading the file `fd` at `native` (which is
// open for writing only); -1 when none can be had.
int openReader(int fd, const std::string& native) {
    const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) return reader;
    const int named = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (named >= 0 && stillNamed(fd, native)) return named;
    if (named >= 0) ::close(named);
    return -1;
}

// The file of a job a monitor that ended without its clean-up (killed, or
// gone with the spooler) had not written yet stays empty and unheld, as does
// one it made ahead where a file cannot be made without a name: the first
// file this process makes in a folder removes them. A file another monitor
// holds, or one with its ticket, stays.
void removeFilesMadeAhead(const std::string& nativeFolder) {
    static std::mutex mu;
    static std::vector<std::string> swept;
    {
        std::lock_guard lock(mu);
        if (std::find(swept.begin(), swept.end(), nativeFolder) != swept.end()) return;
        swept.push_back(nativeFolder);
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(nativeFolder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!client::spoolfolder::isMonitorFileName(name)) continue;
        std::error_code e;
        if (std::filesystem::exists(it->path().string() + std::string(client::kCaptureTicketSuffix), e)) continue;
        // One in use or not empty stays.
        (void)platform::files::removeUnheldEmptyFile(it->path());
    }
}

// Names the unnamed file `made` in `folder`, or, where it cannot be named
// (no /proc), makes a named one instead.
Made nameFile(Made made, const std::u16string& folder) {
    const auto nativeFolder = nativePathOf(folder);
    if (!nativeFolder || folder.empty() || folder.size() > 259 - 13) {
        if (made.fd >= 0) ::close(made.fd);
        return {};
    }
    const bool windows = folder[0] != u'/';
    const std::u16string sep = windows ? u"\\" : u"/";
    std::u16string base = folder;
    if (base.back() == sep[0]) base.pop_back();
    // The file is made without a name and locked, then given its name: the
    // start-up scan, which removes empty files nobody holds, never sees it
    // unlocked. Where the file system cannot do that, the lock follows the
    // creation and the name is checked to be still ours.
    // Unnamed until it is linked below through Durable.h, which then keeps its account.
    int unnamed = made.fd;
    const std::string self = unnamed >= 0 ? "/proc/self/fd/" + std::to_string(unnamed) : std::string();
    made = {};
    const MonitorNames names;
    for (uint32_t i = 0; i < MonitorNames::kCount; ++i) {
        const std::string name = names[i];
        std::string native = *nativeFolder + "/" + name;
        int fd = -1;
        if (unnamed >= 0) {
            platform::files::DurableFile named;
            named.adopt(unnamed, native);  // its bytes are in the account from now on
            const int linked = platform::files::linkAt(AT_FDCWD, self.c_str(), AT_FDCWD, native.c_str(),
                                                       AT_SYMLINK_FOLLOW);
            (void)named.release();  // `unnamed` still holds it
            if (linked == 0) {
                fd = unnamed;
                unnamed = -1;
            } else if (linked == EEXIST) {
                continue;
            } else {
                // No way to name it here (no /proc): made the plain way.
                ::close(unnamed);
                unnamed = -1;
            }
        }
        if (fd < 0) {
            platform::files::DurableFile plain;
            if (const int code = plain.open(native, O_EXCL, 0600)) {
                if (code == EEXIST) continue;
                made.error = code;
                return made;
            }
            fd = plain.release();
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd, native)) {
                // Another holds it or took it away: not ours to use.
                ::close(fd);
                continue;
            }
        }
        made.fd = fd;
        made.path = base + sep + widen(name);
        made.native = std::move(native);
        return made;
    }
    if (unnamed >= 0) ::close(unnamed);
    made.error = EEXIST;
    return made;
}

// A new file in `folder` without a name yet, open and locked (Made::native
// empty); where the file system cannot make one, a named one.
Made makeUnnamed(const std::u16string& folder) {
    const auto nativeFolder = nativePathOf(folder);
    if (!nativeFolder || folder.empty() || folder.size() > 259 - 13) return {};
    removeFilesMadeAhead(*nativeFolder);
    Made made;
    made.fd = ::open(nativeFolder->c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (made.fd >= 0 && ::flock(made.fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(made.fd);
        made.fd = -1;
    }
    return made.fd >= 0 ? made : nameFile(made, folder);
}

Made makeFile(const std::u16string& folder) {
    Made made = makeUnnamed(folder);
    return made.fd >= 0 && made.native.empty() ? nameFile(made, folder) : made;
}

}  // namespace

struct SpoolFile::Ahead {
    std::u16string folder;
    platform::sync::Pending<Made> made;
};

void SpoolFile::prepare(const std::u16string& folder) {
    if (ahead_) return;
    auto ahead = std::make_unique<Ahead>();
    ahead->folder = folder;
    ahead->made = platform::sync::Pending<Made>::start(platform::sync::helperThreads(),
                                                        [folder] { return makeUnnamed(folder); });
    // Without a thread to be had, create() makes the file itself.
    if (ahead->made.started()) ahead_ = std::move(ahead);
}

void SpoolFile::dropAhead() {
    if (!ahead_) return;
    const Made made = ahead_->made.take();
    ahead_.reset();
    if (made.fd < 0) return;
    ::close(made.fd);
    // An empty one that stays goes at the service's next start.
    if (!made.native.empty()) (void)platform::files::removeFile(made.native, false);
}

bool SpoolFile::create(const std::u16string& folder) {
    discard();
    path_.clear();
    size_ = written_ = writebackTo_ = 0;
    kernelCopy_ = true;
    error_ = 0;
    Made made;
    if (ahead_ && ahead_->folder == folder) {
        made = ahead_->made.take();
        ahead_.reset();
    }
    dropAhead();
    // Named only now: a monitor that ends before its next job (killed, or
    // gone with the spooler) leaves no file made for that job behind.
    if (made.fd >= 0 && made.native.empty()) made = nameFile(made, folder);
    // A file made ahead that failed is tried again here: the cause may be gone.
    if (made.fd < 0) made = makeFile(folder);
    if (made.fd < 0) {
        error_ = made.error;
        return false;
    }
    fd_ = made.fd;
    path_ = std::move(made.path);
    native_ = made.native;
    jobMark_.clear();
    submittedMark_.clear();
    sum_.reset();
    // Without a reader the file goes without its checksum: the service takes it.
    if (const int reader = openReader(fd_, made.native); reader >= 0)
        summing_ = std::make_unique<platform::checksum::GrowingFileSum>(reader);
    return true;
}

bool SpoolFile::fail(int error) {
    if (error_ == 0) error_ = error ? error : EIO;
    return false;
}

bool SpoolFile::writeOut(const uint8_t* data, size_t size) {
    if (const int code = platform::files::writeFd(fd_, data, size, "spool file")) return fail(code);
    written_ += size;
    startWriteback();
    return true;
}

void SpoolFile::startWriteback() {
    // Large files go to the disk while they grow, so that the fsync at the
    // end has little left to wait for; their checksum is taken meanwhile.
    if (summing_) summing_->grown(written_);
    if (written_ - writebackTo_ < kWritebackStep) return;
    ::sync_file_range(fd_, off_t(writebackTo_), off_t(written_ - writebackTo_), SYNC_FILE_RANGE_WRITE);
    writebackTo_ = written_;
}


bool SpoolFile::flush() {
    if (gatheredSize_ == 0) return true;
    const size_t n = gatheredSize_;
    gatheredSize_ = 0;
    return writeOut(gathered_.get(), n);
}

bool SpoolFile::write(const uint8_t* data, size_t size) {
    if (fd_ < 0 || error_) return false;
    if (size == 0) return true;
    if (source_ >= 0 && !unfollow()) return false;
    size_ += size;
    if (gatheredSize_ + size > kGather && !flush()) return false;
    if (size >= kGather) return writeOut(data, size);
    if (!gathered_) gathered_.reset(new uint8_t[kGather]);
    std::memcpy(gathered_.get() + gatheredSize_, data, size);
    gatheredSize_ += size;
    return true;
}

bool SpoolFile::copyFrom(int fd, uint64_t offset, size_t size) {
    if (fd_ < 0 || error_) return false;
    if (size == 0) return true;
    if (source_ >= 0) {
        struct stat st{};
        if (offset == size_ && ::fstat(fd, &st) == 0 && st.st_dev == sourceDev_ && st.st_ino == sourceIno_) {
            // The followed file's next bytes: only their checksum is taken now.
            size_ += size;
            if (summing_) summing_->grown(size_);
            return true;
        }
        if (!unfollow()) return false;
    }
    size_ += size;
    if (!flush()) return false;
    return copyIn(fd, offset, size);
}

bool SpoolFile::copyIn(int fd, uint64_t offset, size_t size) {
    off_t from = off_t(offset);
    size_t left = size;
    while (left > 0 && kernelCopy_) {
        // Into a file of platform/files/Durable.h's account (made by it).
        platform::crashpoint::step("write", "spool file");
        const ssize_t n = ::copy_file_range(fd, &from, fd_, nullptr, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // Between these file systems the bytes go through memory.
            kernelCopy_ = false;
            break;
        }
        if (n < 0) return fail(errno);
        if (n == 0) return fail(EIO);  // the file ends before the bytes offered
        left -= size_t(n);
        written_ += uint64_t(n);
        startWriteback();
    }
    if (left == 0) return true;
    if (!gathered_) gathered_.reset(new uint8_t[kGather]);
    while (left > 0) {
        const ssize_t n = ::pread(fd, gathered_.get(), std::min(left, kGather), from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) return fail(EIO);
        if (!writeOut(gathered_.get(), size_t(n))) return false;
        from += n;
        left -= size_t(n);
    }
    return true;
}

struct SpoolFile::Flushing {
    platform::files::SyncInFlight sync;
};

SpoolFile::SpoolFile() = default;
SpoolFile::~SpoolFile() {
    discard();
    dropAhead();
}

bool SpoolFile::close() { return finishClose(); }

bool SpoolFile::follow(int fd) {
    if (fd_ < 0 || error_ || size_ != 0 || source_ >= 0) return false;
    struct stat own{}, st{};
    if (::fstat(fd_, &own) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != own.st_dev)
        return false;
    const int source = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int reader = source >= 0 ? ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (reader < 0) {
        if (source >= 0) ::close(source);
        return false;
    }
    source_ = source;
    sourceDev_ = st.st_dev;
    sourceIno_ = st.st_ino;
    // The checksum is taken from the followed file as it grows.
    summing_ = std::make_unique<platform::checksum::GrowingFileSum>(reader);
    return true;
}

bool SpoolFile::unfollow() {
    // The bytes taken from the followed file so far are copied in after all.
    const int source = source_;
    source_ = -1;
    summing_.reset();
    if (const int reader = openReader(fd_, native_); reader >= 0)
        summing_ = std::make_unique<platform::checksum::GrowingFileSum>(reader);
    const bool ok = copyIn(source, 0, size_);
    ::close(source);
    return ok;
}

bool SpoolFile::nameSource() {
    // The followed file must hold the bytes appended and no more: the writer
    // is done with it.
    struct stat st{};
    if (::fstat(source_, &st) != 0 || uint64_t(st.st_size) != size_ || native_.empty()) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(source_);
    // A description of its own, locked as the file made at create() is.
    const int held = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0) return false;
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
        ::close(held);
        return false;
    }
    // Linked under a free name of the monitor's beside this file, then
    // renamed over it: the name made at create() stays the job's, and a
    // crash between the two leaves an unmarked monitor file without ticket
    // beside the job's empty one, which the service's start removes as it
    // removes what a crash while writing leaves. The names are made durable
    // with the capture ticket.
    const std::string folder = native_.substr(0, native_.find_last_of('/') + 1);
    const MonitorNames names;
    for (uint32_t i = 0; i < MonitorNames::kCount; ++i) {
        const std::string temp = folder + names[i];
        const int linked = platform::files::linkAt(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
        if (linked == EEXIST) continue;
        if (linked != 0) break;
        if (platform::files::renameAt(AT_FDCWD, temp.c_str(), AT_FDCWD, native_.c_str()) != 0) {
            // A name left is an empty monitor file without ticket, which the
            // service's start removes.
            (void)platform::files::removeFile(temp, false);
            break;
        }
        // The job's marks go with its name (synced with the file below).
        if (!jobMark_.empty()) mark(held, client::kSpoolFileJobAttribute, jobMark_);
        if (!submittedMark_.empty()) mark(held, client::kSpoolFileSubmittedAttribute, submittedMark_);
        // The empty file made at create() has no name any more.
        ::close(fd_);
        fd_ = held;
        written_ = size_;
        ::close(source_);
        source_ = -1;
        return true;
    }
    ::close(held);
    return false;
}

bool SpoolFile::settle() { return source_ < 0 || nameSource() || unfollow(); }

void SpoolFile::startClose() {
    if (fd_ < 0 || flushing_ || error_ != 0) return;
    if (!settle() || !flush()) return;
    auto flushing = std::make_unique<Flushing>();
    flushing->sync = platform::files::startSync(fd_);
    // Without a thread to be had, finishClose() flushes on this one.
    if (flushing->sync.started()) flushing_ = std::move(flushing);
    // The rest of the checksum is taken while the disk flushes.
    if (summing_) summing_->finish(written_);
}

bool SpoolFile::finishClose() {
    if (fd_ < 0) return error_ == 0;
    bool ok = error_ == 0;
    if (flushing_) {
        const int error = flushing_->sync.wait();
        flushing_.reset();
        if (ok && error != 0) ok = fail(error);
    } else if (ok && (!settle() || !flush())) {
        ok = false;
    } else if (ok) {
        if (summing_) summing_->finish(written_);
        if (const int error = platform::files::syncFd(fd_, true, "spool file")) ok = fail(error);
    }
    if (ok && summing_) sum_ = summing_->take();
    summing_.reset();
    if (::close(fd_) != 0 && ok) ok = fail(errno);
    fd_ = -1;
    return ok;
}

void SpoolFile::discard() {
    gatheredSize_ = 0;
    summing_.reset();   // waits for its threads
    flushing_.reset();  // waits: the flush still uses the descriptor
    if (source_ >= 0) ::close(source_);
    source_ = -1;
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

void SpoolFile::remove() {
    discard();
    if (path_.empty()) return;
    // One that stays the service's next start settles, as a capture without ticket.
    if (const auto native = nativePathOf(path_)) (void)platform::files::removeFile(*native, false);
}

void SpoolFile::markJob(const std::u16string& printer, uint32_t jobId) {
    if (fd_ < 0) return;
    const std::string value =
        std::to_string(jobId) + " " + platform::text::toUtf8(printer, platform::text::substitute);
    mark(fd_, client::kSpoolFileJobAttribute, value);
    jobMark_ = value;
}

void SpoolFile::markSubmitted(const platform::spooler::SystemTime& t) {
    if (fd_ < 0) return;
    std::string value;
    for (uint16_t v : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds})
        value += (value.empty() ? "" : " ") + std::to_string(v);
    mark(fd_, client::kSpoolFileSubmittedAttribute, value);
    submittedMark_ = value;
}

void SpoolFile::mark(int fd, const char* attribute, const std::string& value) {
    // Best effort: a file system without user attributes leaves the file unmarked.
    (void)::fsetxattr(fd, attribute, value.data(), value.size(), 0);
}

bool fileIsReadable(const std::u16string& path) {
    const auto native = nativePathOf(path);
    if (!native) return false;
    const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace quorvel::monitors
