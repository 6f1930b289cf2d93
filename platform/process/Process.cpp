// Starting and waiting for processes; loadable modules.
#include "platform/process/Process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/PollTime.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

extern char** environ;

namespace platform::process {

namespace {

// Each thread sees only the text of its own last failure. startProcess, Module::load and
// Module::symbol set it, and lastErrorText() hands out a copy.
thread_local std::string tlsLastError;

// Gives a descriptor that becomes readable when the process ends, or -1 where the system has none;
// Process::wait then polls with short sleeps instead.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// An exit with 3 gives 3, and a death by signal 9 gives kSignalExitBase + 9, which
// signalFromExitCode turns back into 9.
uint32_t codeFromStatus(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return kSignalExitBase + static_cast<uint32_t>(WTERMSIG(status));
    return STILL_ACTIVE;
}

// Reaps a child nobody waits for any more.
void reapInBackground(pid_t pid) {
    // The thread has its own copy of the pid, so it may outlive the Process object. Without the
    // waitpid the ended child would stay a zombie as long as this process runs.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool isExecutableFile(const fs::path& p) {
    struct stat st {};
    // Folders usually carry execute permission too, so access alone would accept them.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool endsWithExe(std::string_view name) {
    if (name.size() < 4) return false;
    auto tail = name.substr(name.size() - 4);
    return text::equalsIgnoreCase(text::toUtf16(tail, text::substitute), u".exe");
}

// The candidate itself, or the candidate without ".exe" when only that exists.
std::optional<fs::path> withExeRule(const fs::path& candidate) {
    if (isExecutableFile(candidate)) return candidate;
    const std::string s = candidate.string();
    if (endsWithExe(s)) {
        // For "tool.exe" the file "tool" is tried, but only after "tool.exe" itself was not
        // usable.
        fs::path stripped = s.substr(0, s.size() - 4);
        if (isExecutableFile(stripped)) return stripped;
    }
    return std::nullopt;
}

// A drive letter or a single backslash is enough. A relative name such as a\b therefore goes to
// toNative, which refuses it, and is not looked up in PATH.
bool looksLikeWindowsPath(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        return true;
    return p.find('\\') != std::string_view::npos;
}

}  // namespace

// Returns 0 for a code that stands for no signal.
int signalFromExitCode(uint32_t exitCode) {
    if ((exitCode & kSignalExitMask) != kSignalExitBase) return 0;
    return static_cast<int>(exitCode - kSignalExitBase);
}

std::string lastErrorText() { return tlsLastError; }

fs::path ownExecutablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// The form of the name decides where to look: Windows paths are mapped below the root, names with
// a slash are used as they are, and bare names are sought in the install folder and then in PATH.
// Every branch ends in withExeRule.
std::optional<fs::path> resolveProgram(std::string_view program) {
    if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
    if (looksLikeWindowsPath(program)) {
        auto native = paths::toNative(program);
        if (!native) return std::nullopt;
        return withExeRule(*native);
    }
    if (program.find('/') != std::string_view::npos) return withExeRule(fs::path(program));

    // The system's own programs come first, so a program of the same name in PATH does not replace
    // them.
    if (auto p = withExeRule(paths::installDir() / std::string(program))) return p;
    const char* pathEnv = std::getenv("PATH");
    // The fallback list serves only when PATH is unset; a PATH that is set but empty searches
    // nothing.
    std::string_view dirs = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir[0] != '/') continue;  // never the current directory
        if (auto p = withExeRule(fs::path(dir) / std::string(program))) return p;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Process

Process::~Process() { release(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The present child and descriptor must be given up before their fields are overwritten,
        // or the child would not be reaped and the descriptor would leak.
        release();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        exited_ = other.exited_;
        exitCode_ = other.exitCode_;
        terminatedWith_ = other.terminatedWith_;
        // The source is emptied so that its destructor neither closes the descriptor nor reaps the
        // child that now belong to this object.
        other.pid_ = -1;
        other.pidfd_ = -1;
        other.exited_ = false;
        other.exitCode_ = STILL_ACTIVE;
        other.terminatedWith_.reset();
    }
    return *this;
}

// Lets go of the child without ending it: a child still running is left to a background thread to
// reap.
void Process::release() {
    if (pid_ > 0 && !exited_ && !reap(false)) reapInBackground(pid_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
}

// The one place where the child's status is collected. waitpid delivers it only once, so it is
// kept in exited_ and exitCode_, and later calls answer from there. Returns true when the child
// has ended.
bool Process::reap(bool block) {
    if (exited_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exited_ = true;
        exitCode_ = codeFromStatus(status);
        // After terminate() a death by SIGKILL is reported with the caller's code. A child that
        // managed to exit by itself first keeps its own code.
        if (terminatedWith_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) exitCode_ = *terminatedWith_;
        return true;
    }
    if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere: the code is lost; report a failure code, not "running".
        exited_ = true;
        exitCode_ = terminatedWith_.value_or(1);
        return true;
    }
    return false;
}

// A negative timeout waits without end, and 0 only looks.
uint32_t Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return WAIT_FAILED;
    if (reap(false)) return WAIT_OBJECT_0;
    if (timeout.count() == 0) return WAIT_TIMEOUT;

    const bool forever = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    if (pidfd_ >= 0) {
        for (;;) {
            int ms = -1;
            if (!forever) {
                const int left = platform::pollMilliseconds(deadline);
                // The child may have ended just as the time ran out, so one last look decides.
                if (left == 0) return reap(false) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
                // Long waits are cut into slices of at most an hour; the loop then works out the
                // rest again from the deadline.
                ms = std::min(left, 1000 * 60 * 60);
            }
            pollfd p{pidfd_, POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r < 0 && errno != EINTR) break;  // fall back to polling
            // A readable descriptor means that the child has ended, so the blocking reap returns
            // at once.
            if (r > 0) return reap(true) ? WAIT_OBJECT_0 : WAIT_FAILED;
            if (reap(false)) return WAIT_OBJECT_0;
        }
    }
    // The pause doubles from 1 ms (1, 2, 4, 8, 16, 32) and then stays at 50 ms, which notices
    // short-lived children quickly without keeping the processor busy for long ones.
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (reap(false)) return WAIT_OBJECT_0;
        auto now = std::chrono::steady_clock::now();
        if (!forever && now >= deadline) return WAIT_TIMEOUT;
        auto sleep = step;
        if (!forever) sleep = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        std::this_thread::sleep_for(sleep);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

uint32_t Process::exitCode() {
    // After release() there is no pid any more, but a code collected before is still given.
    if (pid_ <= 0) return exited_ ? exitCode_ : STILL_ACTIVE;
    reap(false);
    return exited_ ? exitCode_ : STILL_ACTIVE;
}

// Only sends the signal: the child may still be running on return, and wait() tells when it has
// ended. The code given here shows up through reap().
bool Process::terminate(uint32_t code) {
    if (pid_ <= 0) return false;
    if (reap(false)) return false;  // already gone, as TerminateProcess on an ended process
    terminatedWith_ = code;
    if (::kill(pid_, SIGKILL) != 0) {
        // Forgotten again, or a later SIGKILL from elsewhere would be reported with this code.
        terminatedWith_.reset();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Starting

uint32_t startProcess(const std::vector<std::string>& argv, const StartOptions& options, Process& out) {
    tlsLastError.clear();
    if (argv.empty() || argv[0].empty()) {
        tlsLastError = "no program given";
        return win::ERROR_INVALID_PARAMETER;
    }
    for (const auto& a : argv) {
        // The arguments are passed on as C strings, which would silently end at the NUL.
        if (a.find('\0') != std::string::npos) {
            tlsLastError = "argument holds a NUL character";
            return win::ERROR_INVALID_PARAMETER;
        }
    }
    auto program = resolveProgram(argv[0]);
    if (!program) {
        tlsLastError = "program not found: " + argv[0];
        return win::ERROR_FILE_NOT_FOUND;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    // A new program inherits blocked and ignored signals. Clearing the mask and restoring the
    // defaults keeps this process's own settings, such as an ignored SIGPIPE, out of the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // In a session of its own the child does not get the signals of this process's terminal.
    if (options.detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    // These actions run in the child in the order they are added. The copies onto 0, 1 and 2 must
    // come before the closing from 3 on, since the given descriptors are usually 3 or above.
    if (options.stdinFd) posix_spawn_file_actions_adddup2(&actions, *options.stdinFd, 0);
    if (options.stdoutFd) posix_spawn_file_actions_adddup2(&actions, *options.stdoutFd, 1);
    if (options.stderrFd) posix_spawn_file_actions_adddup2(&actions, *options.stderrFd, 2);
    if (!options.inheritHandles) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.currentDirectory) posix_spawn_file_actions_addchdir_np(&actions, options.currentDirectory->c_str());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The strings are only read. The pointers lead into argv, which must stay unchanged until
    // posix_spawn returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> env;
    // Without an environment in the options the child gets this process's; an empty list gives it
    // an empty one.
    char** envp = environ;
    if (options.environment) {
        for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        envp = env.data();
    }

    pid_t pid = -1;
    // The resolved path is what runs, while the child sees argv[0] as the caller wrote it. The
    // error comes back as the result, not in errno.
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        tlsLastError = "cannot start " + program->string() + ": " + std::strerror(rc);
        return win::fromErrno(rc);
    }

    Process p;
    p.pid_ = pid;
    p.pidfd_ = openPidfd(pid);
    // Reached only on success, so a failed start leaves `out` as it was. A child that `out` held
    // before is released here.
    out = std::move(p);
    return win::ERROR_SUCCESS;
}

uint32_t startProcess(std::u16string_view commandLine, const StartOptions& options, Process& out) {
    if (commandLine.empty()) {
        tlsLastError = "empty command line";
        return win::ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> argv;
    // Splitting first puts command lines under the same checks and program search as argument
    // lists.
    for (const auto& a : splitCommandLine(commandLine)) argv.push_back(text::toUtf8(a, text::substitute));
    return startProcess(argv, options, out);
}

uint32_t startDetached(const std::vector<std::string>& argv, const StartOptions& options) {
    StartOptions o = options;
    o.detached = true;
    Process p;
    uint32_t rc = startProcess(argv, o, p);
    // Destroying the handle reaps the child in the background.
    return rc;
}

// ---------------------------------------------------------------------------
// Modules

Module::~Module() { free(); }

Module::Module(Module&& other) noexcept { *this = std::move(other); }

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        // The module held so far is unloaded first, and the source is emptied below so that the
        // handle is closed only once.
        free();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = nullptr;
        other.path_.clear();
    }
    return *this;
}

namespace {
// False for a path that is there but is no ELF file (a text file, a
// folder): a file that is no library at all, not one that is missing.
bool isElfFile(const fs::path& path) {
    std::error_code ec;
    // Missing or unopenable files count as true, so that load() reports them as not found and not
    // as a bad format.
    if (!fs::exists(path, ec)) return true;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    char magic[4] = {};
    const ssize_t n = ::read(fd, magic, sizeof(magic));
    ::close(fd);
    // A folder fails the read and a file under four bytes reads short, so both give false.
    return n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}
}  // namespace

uint32_t Module::load(const fs::path& absolutePath, Module& out) {
    tlsLastError.clear();
    // dlopen searches the library folders for a name without a slash; asking for an absolute path
    // rules that out.
    if (absolutePath.empty() || !absolutePath.is_absolute()) {
        tlsLastError = "module path is not absolute: " + absolutePath.string();
        return win::ERROR_MOD_NOT_FOUND;
    }
    // RTLD_NOW makes unresolved functions fail here and not at their first call. RTLD_LOCAL keeps
    // the module's symbols from serving modules loaded later.
    void* h = ::dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        tlsLastError = e ? e : ("cannot load " + absolutePath.string());
        // A real ELF file can fail too, for instance when a library it needs is missing; that
        // counts as not found.
        return isElfFile(absolutePath) ? win::ERROR_MOD_NOT_FOUND : win::ERROR_BAD_EXE_FORMAT;
    }
    Module m;
    m.handle_ = h;
    m.path_ = absolutePath;
    out = std::move(m);
    return win::ERROR_SUCCESS;
}

void* Module::symbol(const std::string& name, uint32_t* error) const {
    if (!handle_) {
        if (error) *error = win::ERROR_INVALID_HANDLE;
        return nullptr;
    }
    ::dlerror();
    void* p = ::dlsym(handle_, name.c_str());
    // A symbol whose address is null is treated as missing. The dlerror call before dlsym drops
    // any older message, so the text belongs to this lookup.
    if (!p) {
        const char* e = ::dlerror();
        tlsLastError = e ? e : ("symbol not found: " + name);
        if (error) *error = win::ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    if (error) *error = win::ERROR_SUCCESS;
    return p;
}

// May be called again without harm, as the handle is cleared. Pointers obtained from symbol() must
// not be used once the module is unloaded.
void Module::free() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
}

}  // namespace platform::process
