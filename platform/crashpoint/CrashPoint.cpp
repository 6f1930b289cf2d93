#include "platform/crashpoint/CrashPoint.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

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
    unsigned round = 0;    // the kills in the steps file when the process started
    unsigned long kinds = 0;
    int fd = -1;           // the steps file, append only
    std::string stepsFile;
    bool power = false;    // the point is a power cut
    bool machine = false;  // ... of every process of the machine
    bool hold = false;     // the point stops the thread that reaches it
    std::atomic<bool> pending{false};  // power && this process may die at it
    void (*undo)() = nullptr;
    bool seeded = false;
    unsigned long long seed = 0;
    // Set at the cut: the process's own, or in machine mode a word of a
    // page that every process of the machine maps.
    std::atomic<uint32_t> ownCut{0};
    std::atomic<uint32_t>* cut = &ownCut;
    std::string pidsFile;   // machine mode: "PID START" of each process
    bool watching = false;  // machine mode: this process's watcher runs

    void update() {
        pending.store(power && !target.empty() && (machine || program == target), std::memory_order_relaxed);
    }
};

State& state() {
    static State* s = new State;  // never destroyed: steps may come from late threads
    return *s;
}

}  // namespace detail

namespace {

using detail::State;
using detail::state;

// How many steps of the file killed their process.
unsigned kills(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    ::close(fd);
    unsigned count = 0;
    for (size_t at = text.find("\tkilled\n"); at != std::string::npos; at = text.find("\tkilled\n", at + 1)) ++count;
    return count;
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

// Machine mode: the cut flag on a page beside the steps file that every
// process of the machine maps, so that one store stops them all.
void shareTheCut(State& s) {
    const char* name = std::getenv("QUORVEL_CRASH_MACHINE");
    // A second point's cut is a page of its own: the first one's stays set.
    const std::string machine = (name && *name ? std::string("-") + name : std::string()) +
                                (s.round > 0 ? "." + std::to_string(s.round) : std::string());
    s.pidsFile = s.stepsFile + ".machine" + machine;
    const int fd = ::open((s.stepsFile + ".cut" + machine).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        s.machine = false;
        return;
    }
    void* page = ::ftruncate(fd, 4096) == 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                            : MAP_FAILED;
    ::close(fd);
    if (page == MAP_FAILED) {
        s.machine = false;
        return;
    }
    s.cut = static_cast<std::atomic<uint32_t>*>(page);
}

// Of /proc/PID/stat: the process's state letter and its start time, empty
// when it is gone.
std::pair<char, std::string> processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return {};
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return {};
    std::istringstream fields(text.substr(paren + 2));
    std::string field, start;
    char state = 0;
    fields >> state;
    for (int i = 4; i <= 22 && fields >> field; ++i) start = field;  // field 22: the start time
    return {state, start};
}

[[noreturn]] void stopForGood() {
    for (;;) ::pause();
}

// Whether a zombie's threads have all ended: its first thread turns zombie
// as soon as it exits, while the others may still be on their way out, and
// until they are its parent cannot reap it (a harness would take it for
// running and not restart it).
bool threadsEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8) <= 1;
    return true;
}

// Whether the process listed as `pid` started at `start` is still alive.
bool stillAlive(pid_t pid, const std::string& start) {
    const auto [state, now] = processState(pid);
    return now == start && state != 'X' && !(state == 'Z' && threadsEnded(pid));
}

// The other processes of the machine, each undoing and then dying: until
// every one listed is gone (or a zombie whose threads all ended), at most
// 20 s.
void waitForTheMachine(const State& s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::ifstream in(s.pidsFile);
    for (std::string pid, start; in >> pid >> start;) {
        const pid_t p = pid_t(std::atol(pid.c_str()));
        if (p == ::getpid()) continue;
        while (stillAlive(p, start) && std::chrono::steady_clock::now() <= until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Machine mode, once a process passes its first step: a thread that waits
// for the cut, then undoes this process's writes and kills it.
void watchForTheCut(State& s) {
    s.watching = true;
    const std::string line = std::to_string(::getpid()) + " " + processState(::getpid()).second + "\n";
    const int fd = ::open(s.pidsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    std::thread([&s] {
        while (s.cut->load() == 0)
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(s.cut), FUTEX_WAIT, 0, nullptr, nullptr, 0);
        void (*undo)();
        {
            std::lock_guard lock(s.mu);
            undo = s.undo;
        }
        if (undo) undo();
        ::kill(::getpid(), SIGKILL);
    }).detach();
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
    // After the first point's kill, the restarts take the second point
    // (QUORVEL_CRASH_THEN); after that, none.
    s.round = steps && *steps ? kills(steps) : 0;
    if (s.round == 1) point = std::getenv("QUORVEL_CRASH_THEN");
    if (point && *point && s.round < 2) {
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
    s.machine = mode && std::strcmp(mode, "machine") == 0 && !s.target.empty() && !s.stepsFile.empty();
    s.power = mode && (std::strcmp(mode, "power") == 0 || std::strcmp(mode, "machine") == 0);
    s.hold = mode && std::strcmp(mode, "hold") == 0;
    if (const char* seed = std::getenv("QUORVEL_CRASH_SEED"); seed && *seed) {
        s.seeded = true;
        s.seed = std::strtoull(seed, nullptr, 10);
    }
    if (s.machine) shareTheCut(s);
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

bool active() { return detail::watching.load(std::memory_order_relaxed); }

bool powerCut() { return state().cut->load() != 0; }

bool machineCutUnderWay(const std::string& stepsFile) {
    // Each point's cut: a second point's has files of its own.
    for (unsigned round = 0;; ++round) {
        const std::string files = round > 0 ? "." + std::to_string(round) : std::string();
        uint32_t cut = 0;
        const int fd = ::open((stepsFile + ".cut" + files).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool read = ::read(fd, &cut, sizeof cut) == ssize_t(sizeof cut);
        ::close(fd);
        if (!read || cut == 0) continue;
        std::ifstream in(stepsFile + ".machine" + files);
        for (std::string pid, start; in >> pid >> start;)
            if (stillAlive(pid_t(std::atol(pid.c_str())), start)) return true;
    }
}

void stopIfCut() {
    if (powerCut()) stopForGood();
}

// Without the lock: the cut calls it with the lock held (the seed is set at
// the start, the name before the first step).
bool powerSeed(unsigned long long* seed) {
    const State& s = state();
    if (!s.seeded) return false;
    // FNV-1a of the program's name, mixed in.
    unsigned long long h = 14695981039346656037ull;
    for (const char c : s.program) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    *seed = s.seed ^ h;
    return true;
}

void detail::pass(const char* what, std::string_view detail) {
    State& s = state();
    stopIfCut();  // nothing is done or told after a cut
    std::unique_lock lock(s.mu);
    if (s.machine && !s.watching && s.pending.load(std::memory_order_relaxed)) watchForTheCut(s);
    const unsigned long n = ++s.count;
    // A point of a kind counts only the steps of that kind.
    bool counted = true;
    if (!s.kind.empty()) {
        counted = s.kind == what && detail.ends_with(s.ending);
        if (counted) ++s.kinds;
    }
    // Another process of the program may have taken the point meanwhile.
    const bool kill = counted && (s.kind.empty() ? n : s.kinds) == s.killAt && s.program == s.target &&
                      (s.stepsFile.empty() || kills(s.stepsFile.c_str()) == s.round);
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
        if (s.power) {
            // Every process of the machine (this one's other threads too)
            // stops at its next durable step; then each undoes its own.
            s.cut->store(1);
            if (s.machine)
                ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(s.cut), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
            if (s.undo) s.undo();
            if (s.machine) waitForTheMachine(s);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);
    }
}

}  // namespace platform::crashpoint
