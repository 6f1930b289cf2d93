/*
 * Checks stack capture, module and symbol lookup, demangling and crash reports, mostly against the
 * test program itself, whose own function names are the expected values. Marker functions kept out
 * of line give the captured stacks known frames, and small helpers turn program counters into
 * readable names. The signal test gets its frames back through a global that the handler fills.
 * Real crashes happen in a forked child, which writes its report to a temporary file that the
 * parent reads once the child has ended.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/debug/Debug.h"
#include "testing/Files.h"

using quorvel::testing::readFile;

using namespace platform::debug;

namespace {

std::string nameAt(uint64_t pc) {
    auto sym = findSymbol(pc);
    return sym ? demangle(sym->name) : std::string("<none>");
}

// Matches a part of the name, since demangled names also carry the namespace and the parameter
// list.
bool anyFrameNamed(const std::vector<uint64_t>& frames, const std::string& part) {
    for (uint64_t pc : frames) {
        if (nameAt(pc).find(part) != std::string::npos) return true;
    }
    return false;
}

// captureStack leaves out its own frame, so frames[0] lies in this function as long as it isn't
// inlined.
[[gnu::noinline]] std::vector<uint64_t> captureInMarkerFunction() {
    auto frames = captureStack();
    asm volatile("" ::: "memory");  // keeps this a real call, not a tail call
    return frames;
}

std::vector<uint64_t> gSignalFrames;

void recordingHandler(int, siginfo_t*, void* uc) {
    // With SA_SIGINFO the third argument is the interrupted thread's ucontext, so the walk starts
    // there and not in the handler.
    gSignalFrames = captureStack(*static_cast<Context*>(uc), true);
}

[[gnu::noinline]] void raiseInMarkerFunction() {
    ::raise(SIGUSR1);
    asm volatile("" ::: "memory");
}

// The process id keeps test programs that run at the same time from sharing a file.
std::string tempFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

// `user` points to the report's descriptor. The dump type asks for memory so that the report gets
// a stack-memory part.
void writeReportHandler(const CrashInfo& crash, void* user) {
    (void)writeCrashReport(*static_cast<int*>(user), &crash, crash.context, kDumpWithDataSegs);
}

[[gnu::noinline]] void crashByBadWrite() {
    // Address 16 shows up in the report as fault address 0x10. Being volatile, it can't be folded
    // into a known bad write by the compiler.
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

// Volatile, so the compiler must assume that the recursion can end and can't treat it as infinite.
volatile bool gStopRecursion = false;

[[gnu::noinline]] int recurseForever(int depth) {
    if (gStopRecursion) return 0;
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    // Adding pad[0] after the call leaves work to do on return, which keeps this from becoming a
    // loop that uses no stack. The 512-byte pad makes the stack run out sooner.
    return recurseForever(depth + 1) + pad[0];
}

// Runs `crash` in a child with the crash handler installed; returns the
// report and the signal that ended the child.
std::string crashInChild(void (*crash)(), int& endSignal) {
    // Built before the fork: the name contains the process id, so the child would otherwise write
    // to a different file from the one the parent reads.
    const std::string path = tempFile("crash-report");
    pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps the intended crash from leaving a core file.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        static int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        // Code 90 means that the setup failed and 91 that `crash` returned. _exit skips the exit
        // handlers and stream buffers inherited from the parent.
        if (fd < 0 || !installCrashHandler(writeReportHandler, &fd)) ::_exit(90);
        crash();
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit becomes a negative number, such as -91, so it can't be mistaken for a signal.
    endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    std::string report = readFile(path);
    std::filesystem::remove(path);
    return report;
}

}  // namespace

TEST(Debug, StackCaptureNamesTheCallingFunctions) {
    auto frames = captureInMarkerFunction();
    // At least the marker function, the test body and one caller of the test.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NE(nameAt(frames[0]).find("captureInMarkerFunction"), std::string::npos) << nameAt(frames[0]);
    EXPECT_TRUE(anyFrameNamed(frames, "StackCaptureNamesTheCallingFunctions")) << describeAddress(frames[1]);
    EXPECT_TRUE(anyFrameNamed(frames, "main"));
    EXPECT_LE(captureStack(0, 2).size(), 2u);
}

TEST(Debug, SignalContextCaptureStartsAtTheInterruptedCode) {
    struct sigaction sa {}, old {};
    sa.sa_sigaction = recordingHandler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    // Frames left from an earlier run could otherwise satisfy the checks.
    gSignalFrames.clear();
    raiseInMarkerFunction();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_FALSE(gSignalFrames.empty());
    EXPECT_TRUE(anyFrameNamed(gSignalFrames, "raiseInMarkerFunction"));
    EXPECT_TRUE(anyFrameNamed(gSignalFrames, "SignalContextCaptureStartsAtTheInterruptedCode"));
}

TEST(Debug, ModulesAndSymbols) {
    auto self = findModule(reinterpret_cast<uint64_t>(&captureInMarkerFunction));
    ASSERT_TRUE(self);
    EXPECT_EQ(std::filesystem::path(self->path), std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_LE(self->base, reinterpret_cast<uint64_t>(&captureInMarkerFunction));

    auto libc = findModule(reinterpret_cast<uint64_t>(&::getpid));
    ASSERT_TRUE(libc);
    EXPECT_NE(libc->path.find("libc.so"), std::string::npos) << libc->path;
    auto sym = findSymbol(reinterpret_cast<uint64_t>(&::getpid));
    ASSERT_TRUE(sym);
    // Holds only if the load bias was added back to the file address from libc's symbol table.
    EXPECT_EQ(sym->address, reinterpret_cast<uint64_t>(&::getpid));

    // An address at a function's start has no distance; one inside has.
    const auto start = reinterpret_cast<uint64_t>(&captureInMarkerFunction);
    EXPECT_EQ(describeAddress(start), self->path + "!(anonymous namespace)::captureInMarkerFunction()");
    EXPECT_EQ(describeAddress(start + 3), self->path + "!(anonymous namespace)::captureInMarkerFunction() + 3 bytes");

    // Neither 0 nor 16 lies in a loaded segment, so both placeholders appear in the description.
    EXPECT_FALSE(findModule(0));
    EXPECT_EQ(describeAddress(16), "<no module>!<no symbol>");

    auto modules = loadedModules();
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules[0].path, self->path);
}

TEST(Debug, Demangling) {
    EXPECT_EQ(demangle("_ZN7quorvel7logging7DbgHelp8instanceEv"), "quorvel::logging::DbgHelp::instance()");
    EXPECT_EQ(demangle("main"), "main");
    // Has the "_Z" prefix and so reaches the demangler, whose failure must give back the input;
    // "main" is returned before that.
    EXPECT_EQ(demangle("_Znot valid"), "_Znot valid");
    EXPECT_EQ(demangle(""), "");
}

TEST(Debug, SymbolTableRefusesNonElfFiles) {
    const std::string path = tempFile("not-elf");
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // reads it. Its 10 bytes are fewer than an ELF header, so the size check already refuses it.
    std::ofstream(path) << "plain text";
    EXPECT_EQ(SymbolTable::load(path), nullptr);
    EXPECT_EQ(SymbolTable::load("/nonexistent/file"), nullptr);
    std::filesystem::remove(path);
}

TEST(Debug, CrashHandlerWritesAReportAndTheProcessStillDies) {
    int sig = 0;
    std::string report = crashInChild(crashByBadWrite, sig);
    // Dying from the same signal shows that the default action still ran after the handler
    // returned.
    EXPECT_EQ(sig, SIGSEGV);
    EXPECT_EQ(report.rfind("QUORVEL-CRASH-REPORT 1\n", 0), 0u) << report;
    EXPECT_NE(report.find("\nsignal: 11 SIGSEGV\n"), std::string::npos);
    EXPECT_NE(report.find("\nfault-address: 0x0000000000000010\n"), std::string::npos);
    EXPECT_NE(report.find("\nrip 0x"), std::string::npos);
    EXPECT_NE(report.find("crashByBadWrite"), std::string::npos) << report;
    EXPECT_NE(report.find("\nstack-memory: 0x"), std::string::npos);
    EXPECT_NE(report.find("libc.so"), std::string::npos);
    // The end marker is the last line, so finding it shows that the report wasn't cut off.
    EXPECT_TRUE(report.ends_with("\nend\n"));
}

TEST(Debug, AbortAndStackOverflowAreReportedToo) {
    int sig = 0;
    std::string report = crashInChild([] { std::abort(); }, sig);
    EXPECT_EQ(sig, SIGABRT);
    EXPECT_NE(report.find("\nsignal: 6 SIGABRT\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\nend\n"));

    // Here the thread's own stack is used up, so the report can only be written because the
    // handler runs on the alternate stack.
    report = crashInChild([] { recurseForever(0); }, sig);
    EXPECT_EQ(sig, SIGSEGV);
    EXPECT_NE(report.find("\nsignal: 11 SIGSEGV\n"), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("recurseForever"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\nend\n"));
}

TEST(Debug, ReportOfTheCallingThreadWithoutACrash) {
    const std::string path = tempFile("report");
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeCrashReport(fd, nullptr, nullptr, 0));
    ::close(fd);
    std::string report = readFile(path);
    std::filesystem::remove(path);
    // Without a crash there is no signal part, and dump type 0 leaves out the stack bytes.
    EXPECT_EQ(report.find("signal:"), std::string::npos);
    EXPECT_EQ(report.find("stack-memory:"), std::string::npos);
    EXPECT_NE(report.find("ReportOfTheCallingThreadWithoutACrash"), std::string::npos) << report;
    // Writing to descriptor -1 fails, and that failure must reach the caller.
    EXPECT_FALSE(writeCrashReport(-1, nullptr, nullptr, 0));
}
