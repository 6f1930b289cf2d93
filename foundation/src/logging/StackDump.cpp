/*
 * Records a stack as bare program counters and turns them into text only when asked. Each
 * constructor fetches the shared DbgHelp and passes a context, captured or given, to walk, which
 * collects the addresses under the DbgHelp lock. toString later looks up module and symbol for
 * each address. Without a DbgHelp the dump stays empty and its text is empty.
 */
#include "foundation/src/logging/StackDump.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "foundation/src/logging/DbgHelp.h"
#include "foundation/src/text/StringUtils.h"

namespace quorvel::logging {

namespace {

// A null result is the mark of an unusable dump; the constructors and toString test for it before
// any other use.
std::shared_ptr<DbgHelp> takeDbgHelp() {
    try {
        return DbgHelp::instance();
    } catch (const DbgHelp::StackDumpException& e) {
        std::cerr << "Failed to initialize dbgHelp! " << e.file << "(" << e.line << "): " << e.message
                  << ", GetLastError == " << e.lastError << "\n";
        return nullptr;
    }
}

// Exceptions caught here cost one frame its symbol, while its address and module stay in the dump.
// A pc 24 bytes past the start of `run` gives "run + 24 bytes", one exactly at the start just
// "run".
std::string symbolText(DbgHelp& help, uint64_t pc) {
    try {
        SymbolRecord symbol;
        symbol.maxNameLength = kMaxSymbolName;
        uint64_t displacement = 0;
        if (!help.SymGetSymFromAddr64(pc, &displacement, symbol)) {
            return "<no symbol> (GetLastError = " + std::to_string(dbgHelpLastError()) + ")";
        }
        char undecorated[kMaxSymbolName];
        // If undecorating yields nothing, the raw name is used.
        std::string text = help.UnDecorateSymbolName(symbol.name.c_str(), undecorated) != 0
                               ? std::string(undecorated)
                               : symbol.name;
        if (displacement != 0) text += " + " + std::to_string(displacement) + " bytes";
        return text;
    } catch (const std::exception&) {
        return "<no symbol: exception while retrieving symbol name>";
    }
}

}  // namespace

StackDump::StackDump() : dbgHelp_(takeDbgHelp()) {
    if (!dbgHelp_) return;
    platform::debug::Context context;
    std::memset(&context, 0, sizeof context);
    // Captured in the constructor itself: the frame of a helper would be gone before walk reads
    // the stack.
    platform::debug::captureContext(context);
    walk(context, 0);
}

StackDump::StackDump(LoggingTag) : dbgHelp_(takeDbgHelp()) {
    if (!dbgHelp_) return;
    platform::debug::Context context;
    std::memset(&context, 0, sizeof context);
    platform::debug::captureContext(context);
    // The skip is a fixed number of frames, so adding or removing a call layer above this
    // constructor changes which frames are cut.
    walk(context, kLoggingSkip);
}

StackDump::StackDump(platform::debug::Context context) : dbgHelp_(takeDbgHelp()) {
    if (!dbgHelp_) return;
    walk(context, 0);
}

StackDump::~StackDump() = default;

void StackDump::walk(platform::debug::Context& context, int skip) {
    StackFrameRecord frame;
    frame.addrPC = platform::debug::instructionPointer(context);
    frame.addrFrame = platform::debug::framePointer(context);
    frame.addrStack = platform::debug::stackPointer(context);
    const auto thread = static_cast<ThreadHandle>(::syscall(SYS_gettid));
    std::lock_guard guard(dbgHelp_->lock());
    // Skipped frames count towards the limit: with a skip of 3, at most kMaxFrames - 3 addresses
    // are stored.
    for (int i = 0; i < kMaxFrames; ++i) {
        if (!dbgHelp_->StackWalk64(thread, frame, context)) break;
        if (i >= skip) frames_.push_back(frame.addrPC);
    }
}

std::string StackDump::toString() const {
    if (!dbgHelp_) return std::string();
    try {
        std::string out;
        for (uint64_t pc : frames_) {
            char address[16];
            // Only the low 32 bits are shown: 0x7f1234567890 prints as "34567890".
            std::snprintf(address, sizeof address, "%08x", static_cast<uint32_t>(pc));
            ModuleRecord module;
            std::string moduleText = dbgHelp_->SymGetModuleInfo64(pc, module) ? module.imageName : "<no module>";
            out += address;
            out += ": ";
            out += moduleText;
            out += "! ";
            out += symbolText(*dbgHelp_, pc);
            out += "\n";
        }
        return out;
    } catch (const DbgHelp::StackDumpException& e) {
        // The error text replaces the whole dump, including frames already formatted.
        return std::string("Failed to get stack dump! ") + e.file + "(" + std::to_string(e.line) + "): " + e.message +
               ", GetLastError == " + std::to_string(e.lastError) + "\n";
    } catch (const std::exception&) {
        return "Failed to get stack dump, unknown exception occurred \n";
    }
}

std::u16string StackDump::toWString() const { return quorvel::text::widenBytes(toString()); }

std::ostream& operator<<(std::ostream& out, const StackDump& dump) { return out << dump.toString(); }

}  // namespace quorvel::logging
