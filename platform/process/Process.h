#pragma once
// Processes, command lines and loadable modules.
//
// Command lines follow the Windows rules (the CommandLineToArgvW rules), so a
// command line from configuration or the wire splits here exactly as it
// would there. Programs are started with posix_spawn and an argv: no shell
// ever sees a command line.
//
// Exit codes: a process that exits normally gives its exit status (0..255).
// While it runs its exit code is STILL_ACTIVE (259). A process ended by a
// signal gives kSignalExitBase + the signal number (SIGSEGV: 0xC000000B),
// except after Process::terminate(code), which gives `code` as
// TerminateProcess does.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

namespace platform::process {

namespace fs = std::filesystem;

using win::STILL_ACTIVE;
using win::WAIT_FAILED;
using win::WAIT_OBJECT_0;
using win::WAIT_TIMEOUT;
// Exit code of a process ended by signal N: kSignalExitBase + N.
constexpr uint32_t kSignalExitBase = 0xC0000000;
constexpr uint32_t kSignalExitMask = 0xFFFFFF80;
// The signal that ended a process with this exit code, or 0.
int signalFromExitCode(uint32_t exitCode);

// ---------------------------------------------------------------------------
// Command lines

// Splits a command line as CommandLineToArgvW does:
// - argument 0 is the program: from an opening '"' up to the next '"'
//   (backslashes are plain characters there), else up to the first space or
//   tab; the next argument starts right after it, blanks skipped;
// - other arguments are separated by spaces and tabs outside quotes;
// - 2n backslashes before '"' give n backslashes and the '"' opens or closes
//   quoting; 2n+1 backslashes before '"' give n backslashes and a literal '"';
//   backslashes not before '"' are plain characters;
// - inside quotes, '""' gives a literal '"' and ends the quoting;
// - an empty command line gives the own executable's path.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);
std::vector<std::string> splitCommandLine(std::string_view commandLineUtf8);

// Builds the command line that splits back into `argv`. Arguments with
// blanks or quotes, and empty ones, are quoted; backslashes are doubled
// where they precede a quote. nullopt when argv is empty or argument 0 holds
// a '"' (the first-argument rule cannot express it).
std::optional<std::u16string> buildCommandLine(const std::vector<std::u16string>& argv);
std::optional<std::string> buildCommandLine(const std::vector<std::string>& argvUtf8);
// Quotes one argument (not argument 0) by the rules above.
std::u16string quoteArgument(std::u16string_view arg);

// ---------------------------------------------------------------------------
// Starting processes

struct StartOptions {
    // Working directory of the new process; the caller's when unset.
    std::optional<fs::path> currentDirectory;
    // The whole environment ("NAME=value" each); the caller's when unset.
    std::optional<std::vector<std::string>> environment;
    // New session, no controlling terminal; the process is reaped in the
    // background and may outlive the caller (DETACHED_PROCESS).
    bool detached = false;
    // Accepted for the callers' sake (SW_HIDE, CREATE_NO_WINDOW); there is
    // no window to hide here.
    bool hideWindow = false;
    // Keep the caller's other open descriptors in the child (bInheritHandles).
    // Standard input, output and error are always passed on.
    bool inheritHandles = false;
    // Descriptors to use as the child's standard input/output/error.
    std::optional<int> stdinFd;
    std::optional<int> stdoutFd;
    std::optional<int> stderrFd;
};

// A started process. Destroying it neither waits for nor ends the process;
// an unreaped child is then reaped in the background.
class Process {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool valid() const { return pid_ > 0; }
    pid_t id() const { return pid_; }

    // Waits until the process ends or `timeout` passes: WAIT_OBJECT_0,
    // WAIT_TIMEOUT or WAIT_FAILED. A negative timeout waits forever.
    [[nodiscard]] uint32_t wait(std::chrono::milliseconds timeout);
    [[nodiscard]] uint32_t wait() { return wait(std::chrono::milliseconds(-1)); }
    // STILL_ACTIVE while running, else the exit code (see the top of this file).
    uint32_t exitCode();
    bool running() { return exitCode() == STILL_ACTIVE && !exited_; }
    // Ends the process (SIGKILL); its exit code becomes `exitCode`.
    [[nodiscard]] bool terminate(uint32_t exitCode);

private:
    friend uint32_t startProcess(const std::vector<std::string>&, const StartOptions&, Process&);
    bool reap(bool block);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool exited_ = false;
    uint32_t exitCode_ = STILL_ACTIVE;
    std::optional<uint32_t> terminatedWith_;
};

// Starts argv[0] with the arguments argv[1..]. argv[0] is taken as follows:
// - a Windows path ("C:\...", "\...") is mapped below the system root;
// - a path with '/' is used as is (relative to the current directory);
// - a bare name is looked up in the install folder, then in PATH;
// a Windows-style ".exe" suffix is dropped when the name without it exists
// and the name with it does not. Errors: ERROR_FILE_NOT_FOUND (no such
// program), ERROR_INVALID_PARAMETER (empty argv, NUL in an argument), and
// posix_spawn's failures (a missing working directory, no permission)
// mapped from errno.
[[nodiscard]] uint32_t startProcess(const std::vector<std::string>& argvUtf8, const StartOptions& options,
                                    Process& out);
// Splits `commandLine` (splitCommandLine) and starts it; the command line is
// never given to a shell.
[[nodiscard]] uint32_t startProcess(std::u16string_view commandLine, const StartOptions& options, Process& out);

// Starts a process that runs on its own (detached); nothing to wait for.
[[nodiscard]] uint32_t startDetached(const std::vector<std::string>& argvUtf8, const StartOptions& options = {});

// The program that would run for argv[0] (rules of startProcess), or nullopt.
std::optional<fs::path> resolveProgram(std::string_view program);

// The running executable's full path (/proc/self/exe).
fs::path ownExecutablePath();

// ---------------------------------------------------------------------------
// Loadable modules

// A shared library loaded with dlopen. Only absolute paths are accepted: a
// bare name or a relative path would be searched for in places the caller
// does not control, so it is refused with ERROR_MOD_NOT_FOUND (126).
class Module {
public:
    Module() = default;
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // LoadLibrary: ERROR_SUCCESS, ERROR_BAD_EXE_FORMAT (a file that is no
    // shared object), ERROR_MOD_NOT_FOUND (not absolute, missing, or not
    // loadable otherwise; lastErrorText() tells why).
    [[nodiscard]] static uint32_t load(const fs::path& absolutePath, Module& out);

    bool loaded() const { return handle_ != nullptr; }
    const fs::path& path() const { return path_; }
    // GetProcAddress: the symbol's address, or nullptr with *error set to
    // ERROR_PROC_NOT_FOUND (127).
    void* symbol(const std::string& name, uint32_t* error = nullptr) const;
    template <typename F>
    F function(const std::string& name, uint32_t* error = nullptr) const {
        return reinterpret_cast<F>(symbol(name, error));
    }
    // FreeLibrary.
    void free();

private:
    void* handle_ = nullptr;
    fs::path path_;
};

// The reason of the last failed load or lookup on this thread.
std::string lastErrorText();

}  // namespace platform::process
