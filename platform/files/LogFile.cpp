/*
 * Opens log files for appending and writes text to them. The file is opened first and then checked
 * through its descriptor, so the checks and the changes of group and mode hit the very file that
 * gets written, even if its name is moved meanwhile. Failures come back as -1 or false with the
 * cause in errno.
 */
#include "platform/files/LogFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/paths/Paths.h"

namespace platform::files {
namespace {

gid_t admGroup() {
    // Looked up once per process; a failed lookup is kept as -1 too.
    static const gid_t gid = [] {
        group gr{};
        group* found = nullptr;
        std::vector<char> buf(4096);
        // ERANGE means the entry did not fit: the buffer doubles from 4096 and the last try has 1
        // MiB.
        while (::getgrnam_r("adm", &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        return found ? found->gr_gid : gid_t(-1);
    }();
    return gid;
}

int failWith(int fd, int err) {
    if (fd >= 0) ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

gid_t logFileGroup() { return ::geteuid() == 0 ? admGroup() : gid_t(-1); }

int openLogFile(const std::filesystem::path& file) {
    const gid_t group = logFileGroup();
    const mode_t wanted = group != gid_t(-1) ? 0640 : 0600;
    int fd;
    do {
        // O_NONBLOCK: a FIFO planted under the name does not hold the open.
        // A log, not kept state: never synced.
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, wanted);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failWith(fd, errno);
    if (!S_ISREG(st.st_mode)) return failWith(fd, EINVAL);
    if (st.st_nlink != 1) return failWith(fd, EMLINK);
    // Root also writes the logs of the root folder's owner (a root of one's own).
    if (st.st_uid != ::geteuid() && !(::geteuid() == 0 && platform::paths::isTrustedOwner(st.st_uid)))
        return failWith(fd, EPERM);
    // Group before mode, so that going from 0600 to 0640 never lets the old group read.
    if (group != gid_t(-1) && st.st_gid != group && ::fchown(fd, uid_t(-1), group) != 0) return failWith(fd, errno);
    // Also undoes the umask: under 077 a new 0640 file starts as 0600.
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) return failWith(fd, errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool writeWhole(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno.
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool appendLogFile(const std::filesystem::path& file, std::string_view text) {
    const int fd = openLogFile(file);
    if (fd < 0) return false;
    const bool ok = writeWhole(fd, text);
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    errno = ok ? 0 : err;
    return ok;
}

}  // namespace platform::files
