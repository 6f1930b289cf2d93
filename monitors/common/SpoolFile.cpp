#include "monitors/common/SpoolFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "monitors/common/MonitorPipes.h"

namespace quorvel::monitors {

namespace {

std::atomic<uint32_t> gCounter{0};

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

bool SpoolFile::create(const std::u16string& folder) {
    close();
    path_.clear();
    const auto nativeFolder = nativePathOf(folder);
    if (!nativeFolder || folder.empty() || folder.size() > 259 - 13) return false;
    const bool windows = folder[0] != u'/';
    const std::u16string sep = windows ? u"\\" : u"/";
    std::u16string base = folder;
    if (base.back() == sep[0]) base.pop_back();
    // GetTempFileName: start from the clock, then count up through the
    // 65535 names of the prefix.
    const uint32_t start =
        uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) + gCounter.fetch_add(1) * 7919;
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        const uint32_t unique = (start + i) % 0xFFFF + 1;
        char name[16];
        std::snprintf(name, sizeof name, "Quo%X.tmp", unique);
        const std::string native = *nativeFolder + "/" + name;
        const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        ::flock(fd, LOCK_EX | LOCK_NB);
        fd_ = fd;
        path_ = base + sep + widen(name);
        return true;
    }
    return false;
}

bool SpoolFile::write(const uint8_t* data, size_t size) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool SpoolFile::close() {
    if (fd_ < 0) return true;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
}

void SpoolFile::remove() {
    close();
    if (path_.empty()) return;
    if (const auto native = nativePathOf(path_)) ::unlink(native->c_str());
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
