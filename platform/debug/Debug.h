#pragma once
// Debugging help: stack capture (libunwind), module and symbol names (the
// loader's module list and the modules' ELF symbol tables), demangling,
// fatal-signal handling and a crash report file of our own.
#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libunwind's unw_getcontext, named here so that libunwind.h stays out of
// this header on x86-64 (Debug.cpp includes both, so the compiler checks they
// agree). getcontext(3) fills the same registers, but g++ treats it as setjmp
// and will not inline it.
#if defined(__x86_64__)
extern "C" int _Ux86_64_getcontext(ucontext_t*);
#else
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

namespace platform::debug {

namespace detail {
[[gnu::always_inline]] inline int unwindGetContext(ucontext_t* ctx) {
#if defined(__x86_64__)
    return _Ux86_64_getcontext(ctx);
#else
    return unw_getcontext(ctx);
#endif
}
}  // namespace detail

// A processor context: the registers of one thread at one point.
// libunwind's context on this machine is the ucontext (Debug.cpp checks).
using Context = ucontext_t;

// Fills `ctx` with the registers of the calling function (RtlCaptureContext):
// always inlined, so the context describes the caller's own, live frame.
[[gnu::always_inline]] inline void captureContext(Context& ctx) { (void)detail::unwindGetContext(&ctx); }

uint64_t instructionPointer(const Context& ctx);
uint64_t stackPointer(const Context& ctx);
uint64_t framePointer(const Context& ctx);

// Walks the stack of the current thread from a context. The first frame is
// the context's own instruction pointer; each further one a return address.
// Not copyable or movable: libunwind's cursor points into the object.
class StackWalker {
public:
    // `signalFrame`: the context was handed to a signal handler (its
    // instruction pointer is the faulting one, not a return address).
    explicit StackWalker(const Context& ctx, bool signalFrame = false);
    StackWalker(const StackWalker&) = delete;
    StackWalker& operator=(const StackWalker&) = delete;

    // The next frame's program counter (and stack pointer); false at the end.
    bool next(uint64_t& pc, uint64_t* sp = nullptr);
    // The procedure name libunwind knows for the current frame (from the
    // module's symbol table; usable in a signal handler); false if none.
    bool procedureName(char* buffer, size_t size, uint64_t* offset) ;

private:
    // libunwind's cursor, kept here so a walk needs no allocation (signal
    // handlers walk); Debug.cpp checks its size and alignment.
    static constexpr size_t kCursorWords = 127;
    Context context_;
    alignas(8) uint64_t cursor_[kCursorWords];
    bool started_ = false;
    bool valid_ = false;
};

// Program counters of the calling thread, innermost first. The first entry
// is inside the caller of captureStack; `skip` leaves out further frames.
[[gnu::noinline]] std::vector<uint64_t> captureStack(size_t skip = 0, size_t maxFrames = 127);
// Program counters walked from a context.
std::vector<uint64_t> captureStack(const Context& ctx, bool signalFrame, size_t maxFrames = 127);

// ---------------------------------------------------------------------------
// Modules and symbols

struct ModuleInfo {
    uint64_t base = 0;      // lowest mapped address of the image
    uint64_t size = 0;      // bytes from base to the end of its last segment
    uint64_t loadBias = 0;  // run-time address minus the file's address
    std::string path;       // full path ("/proc/self/exe" resolved for the program)
};

// The loaded module that contains `address`.
std::optional<ModuleInfo> findModule(uint64_t address);
// Every loaded module, in the loader's order (the program first).
std::vector<ModuleInfo> loadedModules();

struct SymbolInfo {
    std::string name;      // as in the symbol table (mangled)
    uint64_t address = 0;  // run-time address of the first byte
    uint64_t size = 0;
};

// The function symbols of one ELF file (symtab and dynsym).
class SymbolTable {
public:
    // nullptr when the file cannot be read as ELF.
    static std::shared_ptr<const SymbolTable> load(const std::string& path);
    // The symbol containing a file address (run-time address minus load bias).
    std::optional<SymbolInfo> find(uint64_t fileAddress) const;
    size_t size() const { return symbols_.size(); }

private:
    struct Entry {
        uint64_t address;
        uint64_t size;
        uint32_t nameOffset;
        bool sized;  // the size came from the symbol table
    };
    std::vector<Entry> symbols_;
    std::string names_;
};

// Symbol lookups for run-time addresses, with one symbol table per module
// kept until the resolver is destroyed. Thread-safe.
class SymbolResolver {
public:
    SymbolResolver();
    ~SymbolResolver();
    std::optional<SymbolInfo> symbolAt(uint64_t address);
    std::optional<SymbolInfo> symbolAt(uint64_t address, const ModuleInfo& module);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A process-wide resolver.
std::optional<SymbolInfo> findSymbol(uint64_t address);

// The readable form of a C++ name ("_ZN1a1bEv" -> "a::b()"); other names
// unchanged.
std::string demangle(std::string_view name);

// "module!symbol + N bytes" for an address, for diagnostics.
std::string describeAddress(uint64_t address);

// ---------------------------------------------------------------------------
// Fatal signals and crash reports

struct CrashInfo {
    int signal = 0;
    int code = 0;              // si_code
    uint64_t faultAddress = 0; // si_addr
    const siginfo_t* info = nullptr;
    const Context* context = nullptr;  // the faulting thread's registers
};

// Called on the crashing thread, on an alternate stack, in signal context:
// only async-signal-safe work (writeCrashReport is). When it returns, the
// signal's default action ends the process.
using CrashHandler = void (*)(const CrashInfo& crash, void* userData);

// Installs `handler` for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// (replacing an earlier one) and an alternate signal stack for the calling
// thread. Only the first crash of the process runs the handler; other threads
// that crash meanwhile wait for the process to end. A handler that hangs is
// ended after 60 seconds (SIGALRM's default action).
[[nodiscard]] bool installCrashHandler(CrashHandler handler, void* userData);
// Restores the actions that were in place before.
void removeCrashHandler();
// An alternate signal stack for the calling thread (other threads need one
// of their own to survive a stack overflow).
[[nodiscard]] bool installAlternateStack();

// MINIDUMP_TYPE bits that select optional parts of the report.
constexpr uint32_t kDumpWithDataSegs = 0x0001;
constexpr uint32_t kDumpWithFullMemory = 0x0002;
constexpr uint32_t kDumpWithPrivateReadWriteMemory = 0x0200;

// Writes a crash report of our own to `fd`: a text file with the process,
// thread, time, the signal (when `crash` is given), the registers, the stack
// (address, module + offset, symbol + offset), the raw stack bytes above the
// stack pointer (when `dumpType` asks for memory) and the module list:
//
//   QUORVEL-CRASH-REPORT 1
//   process: 4711
//   thread: 4712
//   executable: /opt/quorvel/bin/quorvelsrv
//   time: 1797170879
//   dump-type: 0x00000201
//   signal: 11 SIGSEGV
//   code: 1
//   fault-address: 0x0000000000000000
//   registers:
//   rip 0x000055d0c0de1234
//   ...
//   stack:
//   #0 0x000055d0c0de1234 /opt/quorvel/bin/quorvelsrv+0x1234 crashHere+0x14
//   ...
//   stack-memory: 0x00007ffd4a1c2e40 4096
//   00007ffd4a1c2e40 00 11 22 ...
//   modules:
//   0x000055d0c0de0000 0x0000000000012000 /opt/quorvel/bin/quorvelsrv
//   end
//
// Without `context` the calling thread's stack is written. Uses only
// write(2) and fixed buffers. False when a write failed.
[[nodiscard]] bool writeCrashReport(int fd, const CrashInfo* crash, const Context* context, uint32_t dumpType);

// The name of a fatal signal ("SIGSEGV"), or "SIG?".
const char* signalName(int signal);

}  // namespace platform::debug
