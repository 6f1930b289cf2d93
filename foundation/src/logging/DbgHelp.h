#pragma once
// The debugging-help library, loaded at run time and shared by everything in
// a process that needs symbols (stack dumps). Its entry points keep the
// names the callers know; here they are served by the platform's symbol
// handler (platform/debug: libunwind, the loader's module list, ELF symbol
// tables).
//
// On failure: the entry points return false or 0 and leave the code in
// dbgHelpLastError(); DbgHelp's constructor and instance() throw
// DbgHelp::StackDumpException (a std::runtime_error) when the library cannot
// be loaded or set up.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/debug/Debug.h"

namespace quorvel::logging {

// A process "handle": the process id; 0 is the null handle.
using ProcessHandle = pid_t;
using ThreadHandle = pid_t;

// Symbol options.
constexpr uint32_t SYMOPT_UNDNAME = 0x00000002;
constexpr uint32_t SYMOPT_PUBLICS_ONLY = 0x00004000;

// Machine types for StackWalk64.
constexpr uint32_t IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr uint32_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint32_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
#if defined(__aarch64__)
constexpr uint32_t kNativeMachine = IMAGE_FILE_MACHINE_ARM64;
#else
constexpr uint32_t kNativeMachine = IMAGE_FILE_MACHINE_AMD64;
#endif

// Longest symbol name a lookup asks for, and the undecoration buffer.
constexpr uint32_t kMaxSymbolName = 500;

// What the library knows of one loaded module.
struct ModuleRecord {
    uint64_t baseOfImage = 0;
    uint64_t imageSize = 0;
    std::string imageName;   // full path of the image
    std::string moduleName;  // file name without folder
};

// One symbol found for an address. `maxNameLength` is set by the caller;
// longer names come back cut to maxNameLength - 1 characters.
struct SymbolRecord {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t maxNameLength = kMaxSymbolName;
    std::string name;
};

// The stack walker's frame record. Set addrPC, addrFrame and addrStack
// before the first step; each step fills them with the next frame.
struct StackFrameRecord {
    uint64_t addrPC = 0;
    uint64_t addrFrame = 0;
    uint64_t addrStack = 0;
    uint64_t addrReturn = 0;
    // The walk's own state; created by the first step.
    std::shared_ptr<platform::debug::StackWalker> walker;
};

// The exception a dump is written for.
struct DumpExceptionInfo {
    ThreadHandle threadId = 0;
    const platform::debug::CrashInfo* exceptionPointers = nullptr;
    bool clientPointers = false;
};

using ModuleEnumCallback = std::function<bool(const std::string& moduleName, uint64_t base, void* context)>;
using FunctionTableAccessRoutine = std::function<const void*(ProcessHandle, uint64_t)>;
using ModuleBaseRoutine = uint64_t (*)(ProcessHandle, uint64_t);

// The library's fifteen entry points. A missing one is empty.
struct DbgHelpLibrary {
    std::function<bool(ProcessHandle, uint64_t, ModuleRecord&)> SymGetModuleInfo64;
    std::function<uint64_t(ProcessHandle, const char* imageName, uint64_t base)> SymLoadModule64;
    std::function<bool(ProcessHandle, const char* searchPath, bool invadeProcess)> SymInitialize;
    std::function<bool(ProcessHandle, uint64_t base)> SymUnloadModule64;
    std::function<bool(ProcessHandle, const ModuleEnumCallback&, void* context)> SymEnumerateModules64;
    std::function<bool(ProcessHandle)> SymCleanup;
    std::function<const void*(ProcessHandle, uint64_t)> SymFunctionTableAccess64;
    std::function<uint64_t(ProcessHandle, uint64_t)> SymGetModuleBase64;
    std::function<bool(ProcessHandle, uint64_t, uint64_t* displacement, SymbolRecord&)> SymGetSymFromAddr64;
    std::function<uint32_t(uint32_t)> SymSetOptions;
    std::function<uint32_t()> SymGetOptions;
    std::function<uint32_t(const char* name, char* out, uint32_t outLength, uint32_t flags)> UnDecorateSymbolName;
    std::function<bool(const SymbolRecord&, char* out, uint32_t outLength)> SymUnDName64;
    std::function<bool(uint32_t machine, ProcessHandle, ThreadHandle, StackFrameRecord&, platform::debug::Context&,
                       const void* readMemory, const FunctionTableAccessRoutine&, ModuleBaseRoutine,
                       const void* translateAddress)>
        StackWalk64;
    std::function<bool(ProcessHandle, pid_t processId, int fileDescriptor, uint32_t dumpType,
                       const DumpExceptionInfo*, const void* userStream, const void* callback)>
        MiniDumpWriteDump;
};

// Loads the library by name ("dbghelp.dll", any letter case, with or
// without a folder): the platform's symbol handler. nullptr for any other
// name. Each load has a symbol-handler state of its own.
std::unique_ptr<DbgHelpLibrary> loadDbgHelpLibrary(const std::string& name);
// The error code of the library's last failure on this thread.
uint32_t dbgHelpLastError();

class DbgHelp {
public:
    // What a failed stack walk throws; what() is `message`.
    struct StackDumpException : std::runtime_error {
        StackDumpException(const char* file, int32_t line, const char* message, uint32_t lastError)
            : std::runtime_error(message), file(file), line(line), message(message), lastError(lastError) {}
        const char* file;
        int32_t line;
        const char* message;
        uint32_t lastError;
    };

    // Replaces how the library is loaded (tests); an empty loader restores
    // loadDbgHelpLibrary.
    using LibraryLoader = std::function<std::unique_ptr<DbgHelpLibrary>(const std::string& name)>;
    static void setLibraryLoader(LibraryLoader loader);

    // The process's shared instance, created when there is none.
    static std::shared_ptr<DbgHelp> instance();

    explicit DbgHelp(ProcessHandle process);
    ~DbgHelp();
    DbgHelp(const DbgHelp&) = delete;
    DbgHelp& operator=(const DbgHelp&) = delete;

    // The recursive lock of every call into the library; a stack walk holds
    // it from its first step to its last.
    std::recursive_mutex& lock() { return lock_; }
    ProcessHandle process() const { return process_; }

    bool SymGetModuleInfo64(uint64_t address, ModuleRecord& info);
    uint64_t SymLoadModule64(const char* imageName, uint64_t baseAddress);
    bool SymInitialize();
    bool SymUnloadModule64(uint64_t baseAddress);
    bool SymEnumerateModules64();
    bool SymCleanup();
    const void* SymFunctionTableAccess64(uint64_t address);
    uint64_t SymGetModuleBase64(uint64_t address);
    bool SymGetSymFromAddr64(uint64_t address, uint64_t* displacement, SymbolRecord& symbol);
    uint32_t SymSetOptions(uint32_t options);
    uint32_t SymGetOptions();
    uint32_t UnDecorateSymbolName(const char* decoratedName, char* out);
    bool SymUnDName64(const SymbolRecord& symbol, char* out, uint32_t outLength);
    // Takes no lock: its callers hold it.
    bool StackWalk64(ThreadHandle thread, StackFrameRecord& frame, platform::debug::Context& context);
    bool MiniDumpWriteDump(pid_t processId, int fileDescriptor, uint32_t dumpType, const DumpExceptionInfo* exception,
                           const void* userStream, const void* callback);

    // The module-base lookup given to the stack walker.
    static uint64_t getModuleBase(ProcessHandle process, uint64_t address);

private:
    ProcessHandle process_;
    std::unique_ptr<DbgHelpLibrary> module_;
    std::recursive_mutex lock_;
};

}  // namespace quorvel::logging
