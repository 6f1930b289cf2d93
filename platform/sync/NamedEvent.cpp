/*
 * Turns an event name into a file path and uses inotify on that file as the wake-up channel.
 * create and open both end in watch, which gives the object its own inotify descriptor. pulse
 * opens and closes the file, and the kernel queues that close on the watching descriptors until
 * wait drains them. An object without a descriptor refuses both pulse and wait.
 */
#include "platform/sync/NamedEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/PollTime.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"

namespace platform::sync {

namespace fs = std::filesystem;

// Only a to z are folded, so other letters stay case-sensitive. Each UTF-16 unit enters the hash
// as two bytes, low byte first; processes must compute this alike to meet at the same file.
fs::path eventPath(std::u16string_view name) {
    uint64_t h = 1469598103934665603ull;
    for (char16_t c : name) {
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        h = (h ^ uint8_t(c)) * 1099511628211ull;
        h = (h ^ uint8_t(c >> 8)) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return paths::runDir() / "event" / hex;
}

NamedEvent::~NamedEvent() { close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept : file_(std::move(other.file_)), watch_(other.watch_) {
    other.watch_ = -1;
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::move(other.file_);
        watch_ = other.watch_;
        other.watch_ = -1;
    }
    return *this;
}

uint32_t NamedEvent::watch(const fs::path& file) {
    // Non-blocking, so that wait can read until the queue is empty without hanging on the last
    // read.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return win::fromErrno(errno);
    if (::inotify_add_watch(fd, file.c_str(), IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF) < 0) {
        const int err = errno;
        ::close(fd);
        return err == ENOENT ? win::ERROR_FILE_NOT_FOUND : win::fromErrno(err);
    }
    // The old watch is dropped only once the new one stands, so a failed call leaves the object as
    // it was.
    close();
    file_ = file;
    watch_ = fd;
    return win::ERROR_SUCCESS;
}

uint32_t NamedEvent::create(std::u16string_view name, NamedEvent& out) {
    const fs::path file = eventPath(name);
    if (!paths::ensureDir(file.parent_path())) return win::ERROR_PATH_NOT_FOUND;
    // An event's file for waiters, not kept state.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return win::fromErrno(errno);
    ::fchmod(fd, 0644);
    ::close(fd);
    // Watching starts after the close above, so making the event does not count as a pulse to its
    // maker.
    return out.watch(file);
}

uint32_t NamedEvent::open(std::u16string_view name, NamedEvent& out) { return out.watch(eventPath(name)); }

uint32_t NamedEvent::pulse() {
    if (!isOpen()) return win::ERROR_INVALID_HANDLE;
    // Without O_CREAT a pulse fails when the file has gone, rather than making a new one that
    // nobody watches.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return win::fromErrno(errno);
    ::close(fd);
    return win::ERROR_SUCCESS;
}

uint32_t NamedEvent::wait(std::chrono::milliseconds timeout) {
    if (!isOpen()) return win::ERROR_INVALID_HANDLE;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int ms = -1;
        // Taken from the fixed deadline on each turn, so a signal does not start the timeout
        // afresh.
        if (timeout.count() >= 0) ms = platform::pollMilliseconds(deadline);
        pollfd p{watch_, POLLIN, 0};
        const int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return win::fromErrno(errno);
        if (rc == 0) return win::WAIT_TIMEOUT;
        // Take every queued notification: one wake-up for all of them.
        alignas(inotify_event) char buf[4096];
        bool pulsed = false;
        for (;;) {
            const ssize_t n = ::read(watch_, buf, sizeof buf);
            if (n <= 0) break;
            pulsed = true;
        }
        if (pulsed) return WAIT_OBJECT_0;
    }
}

void NamedEvent::close() {
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
}

}  // namespace platform::sync
