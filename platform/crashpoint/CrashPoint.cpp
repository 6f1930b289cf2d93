#include "platform/crashpoint/CrashPoint.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace platform::crashpoint {

namespace detail {

// Each module's own: a monitor library's steps reach the program's step().
namespace {
std::atomic<bool> watching{false};
}  // namespace

void pass(const char* what, std::string_view detail);

// One state per process: a monitor library linked with its own copy of this
// file binds to the program's (the program exports its symbols), so these
// have external linkage and the start is done once.
struct State {
    std::mutex mu;
    bool started = false;
    std::string program;
    std::string target;    // the program whose step kills, empty: none
    unsigned long killAt = 0;
    unsigned long count = 0;
    std::string kind;      // the point counts steps of this kind only (empty: all)
    std::string ending;    // ... whose detail ends so
    unsigned long kinds = 0;
    int fd = -1;           // the steps file, append only
    std::string stepsFile;
    bool power = false;    // the point is a power cut
    bool hold = false;     // the point stops the thread that reaches it
    std::atomic<bool> pending{false};  // power && this process may die at it
    void (*undo)() = nullptr;

    void update() { pending.store(power && !target.empty() && program == target, std::memory_order_relaxed); }
};

State& state() {
    static State* s = new State;  // never destroyed: steps may come from late threads
    return *s;
}

}  // namespace detail

namespace {

using detail::State;
using detail::state;

bool fileSaysKilled(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    ::close(fd);
    return text.find("\tkilled\n") != std::string::npos;
}

void writeAll(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

bool initialise() {
    const char* steps = std::getenv("QUORVEL_CRASH_STEPS");
    const char* point = std::getenv("QUORVEL_CRASH_POINT");
    if ((!steps || !*steps) && (!point || !*point)) return false;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.started) return true;
    s.started = true;
    const char* name = std::getenv("QUORVEL_CRASH_PROGRAM");
    s.program = name && *name ? name : program_invocation_short_name;
    if (steps && *steps) {
        s.stepsFile = steps;
        s.fd = ::open(steps, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    if (point && *point && !(steps && *steps && fileSaysKilled(steps))) {
        const char* colon = std::strchr(point, ':');
        if (colon && colon != point) {
            s.target.assign(point, size_t(colon - point));
            std::string_view at(colon + 1);
            const size_t hash = at.rfind('#');
            if (at.starts_with('@') && hash != std::string_view::npos) {
                const std::string_view kind = at.substr(1, hash - 1);
                const size_t end = kind.find(':');
                s.kind.assign(kind.substr(0, end));
                if (end != std::string_view::npos) s.ending.assign(kind.substr(end + 1));
                at.remove_prefix(hash + 1);
            }
            s.killAt = std::strtoul(std::string(at).c_str(), nullptr, 10);
        }
    }
    const char* mode = std::getenv("QUORVEL_CRASH_MODE");
    s.power = mode && std::strcmp(mode, "power") == 0;
    s.hold = mode && std::strcmp(mode, "hold") == 0;
    s.update();
    detail::watching.store(true, std::memory_order_relaxed);
    return true;
}

[[maybe_unused]] const bool initialised = initialise();

}  // namespace

void step(const char* what, std::string_view info) {
    if (detail::watching.load(std::memory_order_relaxed)) [[unlikely]]
        detail::pass(what, info);
}

void setProgram(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.program.assign(name);
    s.update();
}

bool powerLossPending() {
    return detail::watching.load(std::memory_order_relaxed) && state().pending.load(std::memory_order_relaxed);
}

void onPowerLoss(void (*undo)()) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.undo = undo;
}

void detail::pass(const char* what, std::string_view detail) {
    State& s = state();
    std::unique_lock lock(s.mu);
    const unsigned long n = ++s.count;
    // A point of a kind counts only the steps of that kind.
    bool counted = true;
    if (!s.kind.empty()) {
        counted = s.kind == what && detail.ends_with(s.ending);
        if (counted) ++s.kinds;
    }
    // Another process of the program may have taken the point meanwhile.
    const bool kill = counted && (s.kind.empty() ? n : s.kinds) == s.killAt && s.program == s.target &&
                      (s.stepsFile.empty() || !fileSaysKilled(s.stepsFile.c_str()));
    if (s.fd >= 0) {
        std::string line = s.program + "\t" + std::to_string(::getpid()) + "\t" + std::to_string(n) + "\t" + what +
                           "\t";
        // Of a path, the file's own name.
        if (const size_t slash = detail.find_last_of('/'); slash != std::string_view::npos && slash + 1 < detail.size())
            detail.remove_prefix(slash + 1);
        for (char c : detail) line += (c == '\t' || c == '\n') ? ' ' : c;
        line += kill ? "\tkilled\n" : "\n";
        writeAll(s.fd, line);
    }
    if (kill && s.hold) {
        // The other threads go on, steps included, until the process is killed.
        lock.unlock();
        for (;;) ::pause();
    }
    if (kill) {
        if (s.power && s.undo) s.undo();
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);
    }
}

}  // namespace platform::crashpoint
