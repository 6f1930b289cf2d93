// Fatal-signal handling and the crash report file.
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/debug/Debug.h"

namespace platform::debug {

namespace {

// Catches five fatal signals, hands the crash to a registered callback and then lets the signal
// end the process; separately, writes a text report of registers, stack and modules to a
// descriptor. installCrashHandler() stores the callback and its data in atomics that
// fatalSignalHandler() reads at the crash. The handler writes no report itself: that happens when
// writeCrashReport() is called, with the crash's context or with one captured on the spot. The
// report goes through Writer, whose fixed buffer spares the formatting a heap that the crash may
// have left damaged or locked.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Handed to alarm() at the start of the handler, so that a callback which hangs, say on a lock the
// crashed thread holds, does not keep the process forever.
constexpr unsigned kHandlerTimeLimitSeconds = 60;

std::atomic<CrashHandler> gHandler{nullptr};
std::atomic<void*> gUserData{nullptr};
std::atomic<bool> gInstalled{false};
// The thread that crashed first, 0 while there is none. It is not reset, so one thread at most
// runs the callback.
std::atomic<pid_t> gCrashingThread{0};
struct sigaction gPrevious[sizeof kFatalSignals / sizeof kFatalSignals[0]];

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Formatting into a fixed buffer, flushed with write(2): no allocation.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    // Flushes what is left, but too late for a caller that wants the result: ok() tells of a
    // failed write only after flush().
    ~Writer() { flush(); }

    bool ok() const { return ok_; }

    Writer& text(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    // Stops at n characters or at a NUL, whichever comes first, so it also takes text without a
    // terminator, such as readlink() returns.
    Writer& text(const char* s, size_t n) {
        for (size_t i = 0; i < n && s[i]; ++i) put(s[i]);
        return *this;
    }
    Writer& dec(int64_t v) {
        char buf[24];
        int n = 0;
        // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
        // after it, as unsigned: -5 gives -(-4) = 4, then 5.
        uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
        // The digits come out last first and are put in reverse below. The body runs at least
        // once, so 0 prints as "0".
        do {
            buf[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) put('-');
        while (n) put(buf[--n]);
        return *this;
    }
    Writer& hex(uint64_t v, int digits) {
        static const char kDigits[] = "0123456789abcdef";
        // Highest digit first; bits above the asked digits are dropped. 0x2f with 2 digits puts
        // '2' (shift 4), then 'f' (shift 0).
        for (int i = digits - 1; i >= 0; --i) put(kDigits[(v >> (i * 4)) & 0xF]);
        return *this;
    }
    Writer& hexShort(uint64_t v) {
        // Counts digits until nothing is left above them: 0x1a3 still has bits after shifts of 4
        // and 8, none after 12, so 3. The limit of 16 is tested first, as a shift by 64 is
        // undefined.
        int digits = 1;
        while (digits < 16 && (v >> (digits * 4))) ++digits;
        return hex(v, digits);
    }
    Writer& addr(uint64_t v) {
        text("0x");
        return hex(v, 16);
    }
    Writer& nl() {
        put('\n');
        return *this;
    }
    void flush() {
        size_t done = 0;
        // write() may take only part of the buffer, so the loop goes on from what was taken. A
        // signal's interruption is retried; another error gives up and marks the whole report as
        // failed.
        while (done < used_) {
            ssize_t n = ::write(fd_, buf_ + done, used_ - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok_ = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Emptied after a failure too: put() relies on a flush making room, and later text is then
        // tried afresh while ok() stays false.
        used_ = 0;
    }

private:
    void put(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
    }

    int fd_;
    char buf_[1024];
    size_t used_ = 0;
    bool ok_ = true;
};

void writeRegisters(Writer& w, const Context& ctx) {
#if defined(__x86_64__)
    struct Reg {
        const char* name;
        int index;
    };
    // The order here is the order in the report; the index is the register's place in the saved
    // context.
    static const Reg kRegs[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
        {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"rip", REG_RIP}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
        {"cr2", REG_CR2},
    };
    for (const auto& r : kRegs) {
        w.text(r.name).text(" ").addr(static_cast<uint64_t>(ctx.uc_mcontext.gregs[r.index])).nl();
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) w.text("x").dec(i).text(" ").addr(ctx.uc_mcontext.regs[i]).nl();
    w.text("sp ").addr(ctx.uc_mcontext.sp).nl();
    w.text("pc ").addr(ctx.uc_mcontext.pc).nl();
#else
    (void)w;
    (void)ctx;
#endif
}

struct ModuleLookup {
    // Set by the caller before lookupModule(); the other fields are its answer, and base counts
    // only when found is true.
    uint64_t address;
    uint64_t base;
    char path[512];
    bool found;
};

// The module path and base for an address, through the loader's list.
void lookupModule(ModuleLookup& m) {
    m.found = false;
    m.path[0] = '\0';
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<ModuleLookup*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                uint64_t start = info->dlpi_addr + ph.p_vaddr;
                // The end is exclusive, so an address right behind a segment does not belong to
                // it.
                if (s->address >= start && s->address < start + ph.p_memsz) {
                    s->found = true;
                    // The load offset, not the start of the segment that matched. The address
                    // minus this is the address as the module's own file states it, which symbol
                    // tools expect; for a program linked at a fixed address the offset is 0 and
                    // nothing changes.
                    s->base = info->dlpi_addr;
                    // The loader lists the main program with an empty name.
                    const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "<program>";
                    size_t n = ::strnlen(name, sizeof s->path - 1);
                    std::memcpy(s->path, name, n);
                    s->path[n] = '\0';
                    // A value other than 0 ends the walk through the modules.
                    return 1;
                }
            }
            return 0;
        },
        &m);
}

void writeStackMemory(Writer& w, uint64_t sp) {
    uint8_t bytes[4096];
    iovec local{bytes, sizeof bytes};
    iovec remote{reinterpret_cast<void*>(sp), sizeof bytes};
    // The kernel does the copy, so a stack pointer that leads nowhere gives an error here, where a
    // plain read would fault again in the middle of the report.
    ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) {
        // Near the end of the mapping: try a smaller piece.
        remote.iov_len = local.iov_len = 256;
        n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    }
    // With both reads failed, the heading still appears, with a length of 0 and no rows.
    if (n <= 0) n = 0;
    w.text("stack-memory: ").addr(sp).text(" ").dec(n).nl();
    // Sixteen bytes a row, each row led by its address: a full read gives 256 rows, the smaller
    // one 16.
    for (ssize_t off = 0; off < n; off += 16) {
        w.hex(sp + static_cast<uint64_t>(off), 16);
        for (ssize_t i = off; i < off + 16 && i < n; ++i) w.text(" ").hex(bytes[i], 2);
        w.nl();
    }
}

void writeModules(Writer& w) {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* wr = static_cast<Writer*>(data);
            // Start values that the first loadable segment replaces; a module without one leaves
            // lo as it is and is skipped below.
            uint64_t lo = UINT64_MAX, hi = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                uint64_t start = info->dlpi_addr + ph.p_vaddr;
                if (start < lo) lo = start;
                if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
            }
            if (lo == UINT64_MAX) return 0;
            const char* name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "<program>";
            // The size runs from the lowest start to the highest end, gaps included: segments at
            // 0x1000 (0x500 long) and 0x2000 (0x800 long) give 0x1800.
            wr->addr(lo).text(" ").addr(hi - lo).text(" ").text(name).nl();
            return 0;
        },
        &w);
}

bool writeReport(int fd, const CrashInfo* crash, const Context& ctx, bool signalFrame, uint32_t dumpType) {
    Writer w(fd);
    w.text("QUORVEL-CRASH-REPORT 1").nl();
    w.text("process: ").dec(::getpid()).nl();
    w.text("thread: ").dec(currentThreadId()).nl();
    char exe[1024];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // If the link cannot be read the length is 0 and the name stays empty, so exe is not read
    // uninitialised.
    w.text("executable: ").text(exe, n > 0 ? static_cast<size_t>(n) : 0).nl();
    w.text("time: ").dec(static_cast<int64_t>(::time(nullptr))).nl();
    w.text("dump-type: 0x").hex(dumpType, 8).nl();
    // A report asked for without a crash has no signal, code or fault address lines.
    if (crash) {
        w.text("signal: ").dec(crash->signal).text(" ").text(signalName(crash->signal)).nl();
        w.text("code: ").dec(crash->code).nl();
        w.text("fault-address: ").addr(crash->faultAddress).nl();
    }
    w.text("registers:").nl();
    writeRegisters(w, ctx);

    w.text("stack:").nl();
    StackWalker walker(ctx, signalFrame);
    uint64_t pc = 0;
    // The limit of 127 frames ends the walk even when a damaged stack leads round in circles.
    for (int i = 0; i < 127 && walker.next(pc); ++i) {
        w.text("#").dec(i).text(" ").addr(pc);
        ModuleLookup m{};
        m.address = pc;
        lookupModule(m);
        // The offset is from the load offset of the module; the one after a procedure name below
        // is from that procedure.
        if (m.found) w.text(" ").text(m.path).text("+0x").hexShort(pc - m.base);
        char name[512];
        uint64_t offset = 0;
        if (walker.procedureName(name, sizeof name, &offset)) w.text(" ").text(name).text("+0x").hexShort(offset);
        w.nl();
    }

    // One of the three flags is enough to add the stack bytes.
    if (dumpType & (kDumpWithDataSegs | kDumpWithFullMemory | kDumpWithPrivateReadWriteMemory)) {
        writeStackMemory(w, stackPointer(ctx));
    }
    w.text("modules:").nl();
    writeModules(w);
    w.text("end").nl();
    // Flushed by hand because ok() is evaluated before the destructor runs; a failure in the last
    // piece would go unreported.
    w.flush();
    return w.ok();
}

void fatalSignalHandler(int sig, siginfo_t* info, void* uc) {
    const pid_t self = currentThreadId();
    pid_t expected = 0;
    // Claims the crash if no thread has it. On failure the exchange puts the holder's id into
    // expected, which tells a second crash of this same thread from a crash in another one.
    if (!gCrashingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A crash inside the handler: end now.
            ::signal(sig, SIG_DFL);
            ::raise(sig);
            ::_exit(128 + sig);
        }
        // Another thread is writing its report; the process ends with it.
        for (;;) ::pause();
    }
    ::alarm(kHandlerTimeLimitSeconds);

    CrashInfo crash;
    crash.signal = sig;
    crash.code = info ? info->si_code : 0;
    crash.faultAddress = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    crash.info = info;
    crash.context = static_cast<const Context*>(uc);
    // Null once removeCrashHandler() has run; the crash then goes straight to the default action.
    if (CrashHandler h = gHandler.load()) h(crash, gUserData.load());

    // Let the default action end the process, with a core dump where enabled.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs, so a raise() now would only stay pending.
    // Unblocked first, it takes effect at once.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "SIG?";
    }
}

// An alternate stack belongs to one thread: another thread has to call this itself for its stack
// overflows to be handled. The size is at least 64 KiB; with a SIGSTKSZ of 8192 the fourfold is
// 32768, so 65536 is used.
bool installAlternateStack() {
    stack_t current{};
    // A stack the thread already has, from here or from elsewhere, is kept, so repeated calls
    // allocate nothing more.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp) return true;
    // Owned by the thread for the rest of the process (a signal may still use it).
    const size_t size = std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ) * 4);
    void* mem = ::operator new(size, std::nothrow);
    if (!mem) return false;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = size;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::operator delete(mem);
        return false;
    }
    return true;
}

bool installCrashHandler(CrashHandler handler, void* userData) {
    if (!installAlternateStack()) return false;
    // Stored before the handler, so a crash that already sees the new handler sees its data too.
    gUserData.store(userData);
    gHandler.store(handler);
    // When the signals are already taken, a further call only replaces the handler and its data.
    // Taking them again would save our own handler in gPrevious and lose the real previous
    // actions.
    if (gInstalled.exchange(true)) return true;

    struct sigaction sa {};
    sa.sa_sigaction = fatalSignalHandler;
    // SA_ONSTACK is what makes a stack overflow reportable: the thread's own stack then has no
    // room left for the handler.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (::sigaction(kFatalSignals[i], &sa, &gPrevious[i]) != 0) {
            // All or nothing: if the third signal fails (i = 2), the first two get their previous
            // actions back.
            for (size_t k = 0; k < i; ++k) ::sigaction(kFatalSignals[k], &gPrevious[k], nullptr);
            gInstalled.store(false);
            return false;
        }
    }
    return true;
}

void removeCrashHandler() {
    // Without an installation gPrevious holds nothing to restore. The exchange also lets only one
    // of two simultaneous callers go on.
    if (!gInstalled.exchange(false)) return;
    // The signals go back before the handler is cleared, so that ours still has its callback for
    // as long as it can be reached.
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
    gHandler.store(nullptr);
    gUserData.store(nullptr);
}

bool writeCrashReport(int fd, const CrashInfo* crash, const Context* context, uint32_t dumpType) {
    // A context that comes with a crash is taken as a signal's frame, and the stack walker is told
    // so; a context alone is treated as an ordinary one.
    if (context) return writeReport(fd, crash, *context, crash != nullptr, dumpType);
    Context own;
    // Captured here, so registers and stack describe this call, even when a crash is given and its
    // signal lines are written.
    captureContext(own);
    return writeReport(fd, crash, own, false, dumpType);
}

}  // namespace platform::debug
