// The debugging-help library wrapper and the library itself.
#include "foundation/src/logging/DbgHelp.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>

#include "platform/WinError.h"

namespace quorvel::logging {

namespace {

using platform::win::ERROR_INVALID_ADDRESS;

// One code per thread, so a failure on another thread can't replace the code before the caller
// reads it. Successful calls leave the old code in place, so it means something only after a
// failure.
thread_local uint32_t tlsLastError = 0;

// Records the code and returns 0, which also converts to false. That lets functions returning a
// bool, a count or an address all fail with one return statement.
uint32_t fail(uint32_t code) {
    tlsLastError = code;
    return 0;
}

// Copies `text` into `out` (outLength characters with the terminator);
// returns the characters written.
uint32_t copyCut(const std::string& text, char* out, uint32_t outLength) {
    if (!out || outLength == 0) return fail(platform::win::ERROR_INSUFFICIENT_BUFFER);
    // One character is kept back for the terminator: a 7-character text with outLength 4 gives n =
    // 3, so three characters and the zero fill the buffer. The test above rules out outLength 0,
    // which would wrap around in this subtraction.
    const size_t n = std::min<size_t>(text.size(), outLength - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<uint32_t>(n);
}

uint32_t undecorate(const char* name, char* out, uint32_t outLength) {
    if (!name) return fail(platform::win::ERROR_INVALID_PARAMETER);
    std::string decorated(name);
    std::string plain = platform::debug::demangle(decorated);
    // A name with the _Z prefix that comes back unchanged could not be demangled and counts as a
    // failure. Names without the prefix, such as "main", are already plain and are copied as they
    // are.
    if (decorated.starts_with("_Z") && plain == decorated) return fail(platform::win::ERROR_INVALID_PARAMETER);
    return copyCut(plain, out, outLength);
}

// "/usr/lib/libc.so" gives "libc.so"; a path without a slash is returned whole.
std::string fileNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The symbol handler of one library load: the modules loaded into it, the
// options, the symbol tables read so far.
class SymbolHandler {
public:
    // Accepts just the calling process, since modules are looked up in this process. A repeated
    // call keeps the modules already loaded.
    bool initialize(ProcessHandle process) {
        std::lock_guard g(mutex_);
        if (process != ::getpid()) return fail(platform::win::ERROR_INVALID_HANDLE);
        process_ = process;
        return true;
    }

    bool cleanup(ProcessHandle process) {
        std::lock_guard g(mutex_);
        if (!check(process)) return false;
        modules_.clear();
        // Back to the null handle: from here on check() rejects calls until initialize() runs
        // again.
        process_ = 0;
        return true;
    }

    uint64_t loadModule(ProcessHandle process, const char* imageName, uint64_t base) {
        std::lock_guard g(mutex_);
        if (!check(process)) return 0;
        auto found = platform::debug::findModule(base);
        // The lookup may match an address inside a module, but the map needs the exact start. For
        // a module at 0x1000, base 0x1000 is accepted and 0x1010 fails.
        if (!found || found->base != base) return fail(platform::win::ERROR_MOD_NOT_FOUND);
        // A second load returns 0 just as a failure does; the code ERROR_SUCCESS is what tells the
        // two apart.
        if (modules_.count(base)) return fail(platform::win::ERROR_SUCCESS);  // already loaded
        Loaded m;
        m.info = *found;
        // The caller's name replaces the path found by the platform; a null or empty name keeps
        // the found one.
        if (imageName && *imageName) m.info.path = imageName;
        modules_.emplace(base, std::move(m));
        return base;
    }

    bool unloadModule(ProcessHandle process, uint64_t base) {
        std::lock_guard g(mutex_);
        if (!check(process)) return false;
        if (modules_.erase(base) == 0) return fail(platform::win::ERROR_MOD_NOT_FOUND);
        return true;
    }

    // Fills `out` only on success. The address may lie anywhere inside a loaded module, not just
    // at its base.
    bool moduleInfo(ProcessHandle process, uint64_t address, ModuleRecord& out) {
        std::lock_guard g(mutex_);
        if (!check(process)) return false;
        const Loaded* m = find(address);
        if (!m) return fail(platform::win::ERROR_MOD_NOT_FOUND);
        out.baseOfImage = m->info.base;
        out.imageSize = m->info.size;
        out.imageName = m->info.path;
        out.moduleName = fileNameOf(m->info.path);
        return true;
    }

    uint64_t moduleBase(ProcessHandle process, uint64_t address) {
        std::lock_guard g(mutex_);
        if (!check(process)) return 0;
        const Loaded* m = find(address);
        return m ? m->info.base : fail(platform::win::ERROR_MOD_NOT_FOUND);
    }

    bool enumerate(ProcessHandle process, const ModuleEnumCallback& callback, void* context) {
        // The callbacks run on a copy, with mutex_ released. A callback may unload the module it
        // is given, as DbgHelp's does; under the lock that would block on this non-recursive
        // mutex, and erasing would invalidate the map iterator.
        std::vector<std::pair<std::string, uint64_t>> list;
        {
            std::lock_guard g(mutex_);
            if (!check(process)) return false;
            for (const auto& [base, m] : modules_) list.emplace_back(fileNameOf(m.info.path), base);
        }
        for (const auto& [name, base] : list) {
            // A callback that returns false ends the enumeration early, which still counts as
            // success.
            if (!callback(name, base, context)) break;
        }
        return true;
    }

    // Finds the module under the lock, copies its record and resolves the symbol from the copy, so
    // a concurrent unload can't leave it with a dangling pointer. The module must have been loaded
    // first; an address in an unloaded one fails with ERROR_MOD_NOT_FOUND.
    bool symbol(ProcessHandle process, uint64_t address, uint64_t* displacement, SymbolRecord& out) {
        platform::debug::ModuleInfo module;
        {
            std::lock_guard g(mutex_);
            if (!check(process)) return false;
            const Loaded* m = find(address);
            if (!m) return fail(platform::win::ERROR_MOD_NOT_FOUND);
            module = m->info;
        }
        auto sym = resolver_.symbolAt(address, module);
        if (!sym) return fail(ERROR_INVALID_ADDRESS);
        out.address = sym->address;
        out.size = sym->size;
        std::string name = (options_ & SYMOPT_UNDNAME) ? platform::debug::demangle(sym->name) : sym->name;
        // A limit of 0 is handled apart because 0 - 1 would wrap to a huge number and disable the
        // cut. With the default limit of 500, names keep at most 499 characters.
        if (out.maxNameLength == 0) {
            name.clear();
        } else if (name.size() > out.maxNameLength - 1) {
            name.resize(out.maxNameLength - 1);
        }
        out.name = std::move(name);
        // Distance from the symbol's start: address 0x1234 in a symbol at 0x1200 gives 0x34.
        if (displacement) *displacement = address - sym->address;
        return true;
    }

    // Returns the new options, not the previous ones.
    uint32_t setOptions(uint32_t options) { return options_ = options; }
    uint32_t options() const { return options_; }

private:
    struct Loaded {
        platform::debug::ModuleInfo info;
    };

    // Callers hold mutex_. The null handle is refused explicitly because process_ is also 0 before
    // initialize() and after cleanup(), and the two would compare equal.
    bool check(ProcessHandle process) {
        if (process == 0 || process != process_) return fail(platform::win::ERROR_INVALID_HANDLE);
        return true;
    }

    // Finds the loaded module whose range [base, base + size) holds the address; callers hold
    // mutex_, and the pointer is good only while they do. upper_bound gives the first module
    // starting above the address, so the candidate is the one before it. With one module at 0x1000
    // of size 0x200, 0x11FF matches, 0x1200 is past the end, and 0x0FFF has no module before it.
    const Loaded* find(uint64_t address) const {
        auto it = modules_.upper_bound(address);
        if (it == modules_.begin()) return nullptr;
        --it;
        if (address >= it->second.info.base + it->second.info.size) return nullptr;
        return &it->second;
    }

    std::mutex mutex_;
    ProcessHandle process_ = 0;
    // Atomic because the options are read and written without mutex_.
    std::atomic<uint32_t> options_{0};
    // Keyed by base address; find() depends on this order.
    std::map<uint64_t, Loaded> modules_;
    platform::debug::SymbolResolver resolver_;
};

// Makes one step of a walk over the calling process. The walker kept in `frame` carries the
// position, so the same record must be passed to each step; `context` is used only to create the
// walker on the first one. The end of the stack is reported as a failure with ERROR_NO_MORE_ITEMS.
bool stackWalk(uint32_t machine, ProcessHandle process, StackFrameRecord& frame, platform::debug::Context& context,
               const FunctionTableAccessRoutine& functionTableAccess, ModuleBaseRoutine getModuleBase) {
    if (machine != kNativeMachine || process != ::getpid()) return fail(platform::win::ERROR_INVALID_PARAMETER);
    if (!frame.walker) frame.walker = std::make_shared<platform::debug::StackWalker>(context);
    uint64_t pc = 0, sp = 0;
    if (!frame.walker->next(pc, &sp)) return fail(platform::win::ERROR_NO_MORE_ITEMS);
    frame.addrPC = pc;
    frame.addrStack = sp;
    frame.addrReturn = 0;
    // As the walker of the platform does: ask for the module of each frame,
    // which loads it into the symbol handler.
    if (functionTableAccess) functionTableAccess(process, pc);
    if (getModuleBase) getModuleBase(process, pc);
    return true;
}

// Guards customLoader. It is held while a loader runs, so a loader must not call
// setLibraryLoader().
std::mutex loaderMutex;
DbgHelp::LibraryLoader customLoader;

std::mutex instanceMutex;
// Weak, so the library is torn down when the last user lets go of it, and the next instance() call
// builds a new one.
std::weak_ptr<DbgHelp> currentInstance;

// The position in this list is the index used by kMissingMessages and by the cases of present(),
// so all three must keep the same order. The assertion below compares only the lengths.
constexpr const char* kEntryPointNames[] = {
    "SymGetModuleInfo64", "SymLoadModule64", "SymInitialize",       "SymUnloadModule64",
    "SymEnumerateModules64", "SymCleanup",  "SymFunctionTableAccess64", "SymGetModuleBase64",
    "SymGetSymFromAddr64", "SymSetOptions", "SymGetOptions",        "UnDecorateSymbolName",
    "SymUnDName64",        "StackWalk64",   "MiniDumpWriteDump"};
constexpr const char* kMissingMessages[] = {
    "Function not found in dbghelp.dll: SymGetModuleInfo64",
    "Function not found in dbghelp.dll: SymLoadModule64",
    "Function not found in dbghelp.dll: SymInitialize",
    "Function not found in dbghelp.dll: SymUnloadModule64",
    "Function not found in dbghelp.dll: SymEnumerateModules64",
    "Function not found in dbghelp.dll: SymCleanup",
    "Function not found in dbghelp.dll: SymFunctionTableAccess64",
    "Function not found in dbghelp.dll: SymGetModuleBase64",
    "Function not found in dbghelp.dll: SymGetSymFromAddr64",
    "Function not found in dbghelp.dll: SymSetOptions",
    "Function not found in dbghelp.dll: SymGetOptions",
    "Function not found in dbghelp.dll: UnDecorateSymbolName",
    "Function not found in dbghelp.dll: SymUnDName64",
    "Function not found in dbghelp.dll: StackWalk64",
    "Function not found in dbghelp.dll: MiniDumpWriteDump"};
static_assert(std::size(kEntryPointNames) == std::size(kMissingMessages));

// An index without a case counts as missing, so adding a name without its case makes DbgHelp's
// constructor throw.
bool present(const DbgHelpLibrary& lib, size_t index) {
    switch (index) {
        case 0: return static_cast<bool>(lib.SymGetModuleInfo64);
        case 1: return static_cast<bool>(lib.SymLoadModule64);
        case 2: return static_cast<bool>(lib.SymInitialize);
        case 3: return static_cast<bool>(lib.SymUnloadModule64);
        case 4: return static_cast<bool>(lib.SymEnumerateModules64);
        case 5: return static_cast<bool>(lib.SymCleanup);
        case 6: return static_cast<bool>(lib.SymFunctionTableAccess64);
        case 7: return static_cast<bool>(lib.SymGetModuleBase64);
        case 8: return static_cast<bool>(lib.SymGetSymFromAddr64);
        case 9: return static_cast<bool>(lib.SymSetOptions);
        case 10: return static_cast<bool>(lib.SymGetOptions);
        case 11: return static_cast<bool>(lib.UnDecorateSymbolName);
        case 12: return static_cast<bool>(lib.SymUnDName64);
        case 13: return static_cast<bool>(lib.StackWalk64);
        case 14: return static_cast<bool>(lib.MiniDumpWriteDump);
        default: return false;
    }
}

// Takes the error code from tlsLastError at the moment of the throw, so a caller that wants a
// particular code must set it with fail() first.
[[noreturn]] void raise(int32_t line, const char* message) {
    throw DbgHelp::StackDumpException{__FILE__, line, message, tlsLastError};
}

}  // namespace

uint32_t dbgHelpLastError() { return tlsLastError; }

std::unique_ptr<DbgHelpLibrary> loadDbgHelpLibrary(const std::string& name) {
    // Cuts at the last slash of either kind, so "C:\Tools\DBGHELP.DLL" becomes "dbghelp.dll" after
    // lowering.
    std::string file = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    // The cast matters: tolower() is undefined for negative values, which a plain char outside
    // ASCII can have.
    for (auto& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (file != "dbghelp.dll") {
        fail(platform::win::ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The entry points below share this handler through their captures, so it lives until the last
    // of them is destroyed.
    auto handler = std::make_shared<SymbolHandler>();
    auto lib = std::make_unique<DbgHelpLibrary>();
    lib->SymGetModuleInfo64 = [handler](ProcessHandle p, uint64_t a, ModuleRecord& r) {
        return handler->moduleInfo(p, a, r);
    };
    lib->SymLoadModule64 = [handler](ProcessHandle p, const char* n, uint64_t b) {
        return handler->loadModule(p, n, b);
    };
    // The search path and the invade flag are ignored; modules enter the handler only through
    // SymLoadModule64.
    lib->SymInitialize = [handler](ProcessHandle p, const char*, bool) { return handler->initialize(p); };
    lib->SymUnloadModule64 = [handler](ProcessHandle p, uint64_t b) { return handler->unloadModule(p, b); };
    lib->SymEnumerateModules64 = [handler](ProcessHandle p, const ModuleEnumCallback& cb, void* ctx) {
        return handler->enumerate(p, cb, ctx);
    };
    lib->SymCleanup = [handler](ProcessHandle p) { return handler->cleanup(p); };
    // Unwind information is libunwind's business; no table to hand out.
    lib->SymFunctionTableAccess64 = [](ProcessHandle, uint64_t) -> const void* { return nullptr; };
    lib->SymGetModuleBase64 = [handler](ProcessHandle p, uint64_t a) { return handler->moduleBase(p, a); };
    lib->SymGetSymFromAddr64 = [handler](ProcessHandle p, uint64_t a, uint64_t* d, SymbolRecord& s) {
        return handler->symbol(p, a, d, s);
    };
    lib->SymSetOptions = [handler](uint32_t o) { return handler->setOptions(o); };
    lib->SymGetOptions = [handler]() { return handler->options(); };
    lib->UnDecorateSymbolName = [](const char* n, char* out, uint32_t len, uint32_t) {
        return undecorate(n, out, len);
    };
    lib->SymUnDName64 = [](const SymbolRecord& s, char* out, uint32_t len) {
        return undecorate(s.name.c_str(), out, len) != 0;
    };
    lib->StackWalk64 = [](uint32_t machine, ProcessHandle p, ThreadHandle, StackFrameRecord& f,
                          platform::debug::Context& c, const void*, const FunctionTableAccessRoutine& fta,
                          ModuleBaseRoutine mb, const void*) { return stackWalk(machine, p, f, c, fta, mb); };
    lib->MiniDumpWriteDump = [](ProcessHandle p, pid_t pid, int fd, uint32_t type, const DumpExceptionInfo* e,
                                const void*, const void*) {
        // Comparing with 0 turns the result into bool, since each return of this lambda must have
        // the same type.
        if (p != ::getpid() || pid != ::getpid() || fd < 0) return fail(platform::win::ERROR_INVALID_PARAMETER) != 0;
        // Exception information is optional: without it, or with a null pointer inside it, both
        // the crash and its context are passed as null.
        const platform::debug::CrashInfo* crash = e ? e->exceptionPointers : nullptr;
        if (!platform::debug::writeCrashReport(fd, crash, crash ? crash->context : nullptr, type))
            return fail(platform::win::ERROR_CANTWRITE) != 0;
        return true;
    };
    return lib;
}

// Affects DbgHelp objects built afterwards; existing ones keep the library they loaded.
void DbgHelp::setLibraryLoader(LibraryLoader loader) {
    std::lock_guard g(loaderMutex);
    customLoader = std::move(loader);
}

std::shared_ptr<DbgHelp> DbgHelp::instance() {
    // Held through construction, so two threads can't both create an instance. If the constructor
    // throws, currentInstance is unchanged and the next call tries again.
    std::lock_guard g(instanceMutex);
    if (auto existing = currentInstance.lock()) return existing;
    auto created = std::make_shared<DbgHelp>(::getpid());
    currentInstance = created;
    return created;
}

DbgHelp::DbgHelp(ProcessHandle process) : process_(process) {
    if (!process_) raise(__LINE__, "DbgHelp: invalid process handle passed");
    {
        std::lock_guard g(loaderMutex);
        module_ = customLoader ? customLoader("dbghelp.dll") : loadDbgHelpLibrary("dbghelp.dll");
    }
    if (!module_) raise(__LINE__, "DbgHelp: Failed to load dbgHelp.dll");
    // Every entry point is checked up front, so the forwarding methods can call them without
    // testing for empty functions, which would throw std::bad_function_call.
    for (size_t i = 0; i < std::size(kEntryPointNames); ++i) {
        if (!present(*module_, i)) {
            module_.reset();
            // Set after the library is released and right before raise(), which copies this code
            // into the exception.
            fail(platform::win::ERROR_PROC_NOT_FOUND);
            raise(__LINE__, kMissingMessages[i]);
        }
    }
    if (!SymInitialize()) {
        module_.reset();
        raise(__LINE__, "DbgHelp: Failed to initialize");
    }
    // Clearing SYMOPT_UNDNAME makes symbol lookups return decorated names, leaving undecoration to
    // a separate call. Options of 0x0002 become 0x4000 here.
    SymSetOptions((SymGetOptions() & ~SYMOPT_UNDNAME) | SYMOPT_PUBLICS_ONLY);
}

DbgHelp::~DbgHelp() {
    try {
        // Keeps instance() from building a replacement during the teardown. The mutex is not
        // recursive, so nothing called below may reach instance(), getModuleBase() included.
        std::lock_guard g(instanceMutex);
        // Modules are unloaded before SymCleanup(), which resets the process handle and would make
        // later unloads fail. A failure is only printed, and the teardown goes on.
        if (!SymEnumerateModules64()) {
            std::cerr << "~DbgHelp(), SymEnumerateModules64 failed, GetLastError = " << dbgHelpLastError();
        }
        if (!SymCleanup()) {
            std::cerr << "~DbgHelp(), SymCleanup failed, GetLastError = " << dbgHelpLastError();
        }
        module_.reset();
    } catch (const std::exception&) {
        // A destructor may not throw; the symbol handler goes with the process.
    }
}

bool DbgHelp::SymGetModuleInfo64(uint64_t address, ModuleRecord& info) {
    std::lock_guard g(lock_);
    return module_->SymGetModuleInfo64(process_, address, info);
}

uint64_t DbgHelp::SymLoadModule64(const char* imageName, uint64_t baseAddress) {
    std::lock_guard g(lock_);
    return module_->SymLoadModule64(process_, imageName, baseAddress);
}

bool DbgHelp::SymInitialize() {
    std::lock_guard g(lock_);
    return module_->SymInitialize(process_, nullptr, false);
}

bool DbgHelp::SymUnloadModule64(uint64_t baseAddress) {
    std::lock_guard g(lock_);
    return module_->SymUnloadModule64(process_, baseAddress);
}

bool DbgHelp::SymEnumerateModules64() {
    std::lock_guard g(lock_);
    // Unloads each module the enumeration reports.
    auto unloadEach = [](const std::string&, uint64_t base, void* context) {
        // Takes lock_ again while SymEnumerateModules64() still holds it on this thread, which
        // works only because the mutex is recursive.
        if (context) static_cast<DbgHelp*>(context)->SymUnloadModule64(base);
        return true;
    };
    return module_->SymEnumerateModules64(process_, unloadEach, this);
}

bool DbgHelp::SymCleanup() {
    std::lock_guard g(lock_);
    return module_->SymCleanup(process_);
}

const void* DbgHelp::SymFunctionTableAccess64(uint64_t address) {
    std::lock_guard g(lock_);
    return module_->SymFunctionTableAccess64(process_, address);
}

uint64_t DbgHelp::SymGetModuleBase64(uint64_t address) {
    std::lock_guard g(lock_);
    return module_->SymGetModuleBase64(process_, address);
}

bool DbgHelp::SymGetSymFromAddr64(uint64_t address, uint64_t* displacement, SymbolRecord& symbol) {
    std::lock_guard g(lock_);
    return module_->SymGetSymFromAddr64(process_, address, displacement, symbol);
}

uint32_t DbgHelp::SymSetOptions(uint32_t options) {
    std::lock_guard g(lock_);
    return module_->SymSetOptions(options);
}

uint32_t DbgHelp::SymGetOptions() {
    std::lock_guard g(lock_);
    return module_->SymGetOptions();
}

// `out` must have room for kMaxSymbolName characters, terminator included, as no length is passed
// in.
uint32_t DbgHelp::UnDecorateSymbolName(const char* decoratedName, char* out) {
    std::lock_guard g(lock_);
    return module_->UnDecorateSymbolName(decoratedName, out, kMaxSymbolName, 0);
}

bool DbgHelp::SymUnDName64(const SymbolRecord& symbol, char* out, uint32_t outLength) {
    std::lock_guard g(lock_);
    return module_->SymUnDName64(symbol, out, outLength);
}

bool DbgHelp::StackWalk64(ThreadHandle thread, StackFrameRecord& frame, platform::debug::Context& context) {
    const DbgHelpLibrary& lib = *module_;
    // Calls the library directly instead of the locking wrapper. The captured reference is good
    // for this one call, which is as long as the routine is needed.
    FunctionTableAccessRoutine tableAccess = [&lib](ProcessHandle p, uint64_t a) {
        return lib.SymFunctionTableAccess64(p, a);
    };
    return lib.StackWalk64(kNativeMachine, process_, thread, frame, context, nullptr, tableAccess,
                           &DbgHelp::getModuleBase, nullptr);
}

bool DbgHelp::MiniDumpWriteDump(pid_t processId, int fileDescriptor, uint32_t dumpType,
                                const DumpExceptionInfo* exception, const void* userStream, const void* callback) {
    std::lock_guard g(lock_);
    return module_->MiniDumpWriteDump(process_, processId, fileDescriptor, dumpType, exception, userStream, callback);
}

// Returns the base of the module holding the address and loads it into the shared instance on
// first sight, so later symbol lookups there succeed. It is passed as a plain function pointer,
// which can't carry an object, hence the call to instance(). For a module at 0x5000, address
// 0x5120 misses the first time, loads it and returns 0x5000; the next address in it is answered by
// the first lookup.
uint64_t DbgHelp::getModuleBase(ProcessHandle process, uint64_t address) {
    std::shared_ptr<DbgHelp> help = instance();
    ModuleRecord info;
    if (help->SymGetModuleInfo64(address, info)) return info.baseOfImage;
    if (process != ::getpid()) return 0;
    // The mapping that holds the address: its image and where it starts.
    auto region = platform::debug::findModule(address);
    if (!region) return 0;
    // With a null name the symbol handler keeps the path from its own lookup.
    const char* name = region->path.empty() ? nullptr : region->path.c_str();
    // The result is not needed: if another thread loaded the module in the meantime this returns
    // 0, yet the base is still right.
    help->SymLoadModule64(name, region->base);
    return region->base;
}

}  // namespace quorvel::logging
