/*
 * Drives the DbgHelp wrapper through its failure texts, its shared lifetime, symbol lookup, stack
 * walking and dump writing. The library loader is static state that outlives a test, so the
 * construction test swaps in faulty loaders and puts the default back at its end. The other tests
 * that need an instance take it from DbgHelp::instance() and let it die with their last reference,
 * so the next test starts with no modules loaded. Module and symbol lookups succeed only after a
 * base lookup or a stack walk has loaded the module concerned.
 */
#include "foundation/src/logging/DbgHelp.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quorvel::logging;

namespace {

// Must stay a real function with its own address, because the lookup test resolves that address
// back to this name; noinline keeps the compiler from folding it into a caller.
[[gnu::noinline]] int markerFunction(int x) {
    asm volatile("" ::: "memory");
    return x * 3;
}

// Returns an empty string when f throws nothing, so a missing exception shows up as a text
// mismatch. Exceptions of other types pass through and fail the test.
const char* messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbgHelp::StackDumpException& e) {
        return e.message;
    }
    return "";
}

}  // namespace

TEST(DbgHelp, ConstructionFailuresRaiseTheirTexts) {
    EXPECT_STREQ(messageOf([] { DbgHelp h(0); }), "DbgHelp: invalid process handle passed");

    // A loader that yields no library makes instance() throw. The failed attempt leaves nothing
    // shared behind, so each later instance() call below constructs again with the loader set just
    // before it.
    DbgHelp::setLibraryLoader([](const std::string&) { return std::unique_ptr<DbgHelpLibrary>(); });
    EXPECT_STREQ(messageOf([] { DbgHelp::instance(); }), "DbgHelp: Failed to load dbgHelp.dll");

    const char* names[] = {"SymGetModuleInfo64", "SymCleanup", "MiniDumpWriteDump"};
    for (const char* name : names) {
        // Starts from the real library and clears a single entry, so the error has to name exactly
        // that function: for "SymCleanup" the text ends in "SymCleanup".
        DbgHelp::setLibraryLoader([name](const std::string& n) {
            auto lib = loadDbgHelpLibrary(n);
            if (std::string(name) == "SymGetModuleInfo64") lib->SymGetModuleInfo64 = nullptr;
            if (std::string(name) == "SymCleanup") lib->SymCleanup = nullptr;
            if (std::string(name) == "MiniDumpWriteDump") lib->MiniDumpWriteDump = nullptr;
            return lib;
        });
        EXPECT_EQ(std::string(messageOf([] { DbgHelp::instance(); })),
                  std::string("Function not found in dbghelp.dll: ") + name);
    }

    DbgHelp::setLibraryLoader([](const std::string& n) {
        auto lib = loadDbgHelpLibrary(n);
        lib->SymInitialize = [](ProcessHandle, const char*, bool) { return false; };
        return lib;
    });
    EXPECT_STREQ(messageOf([] { DbgHelp::instance(); }), "DbgHelp: Failed to initialize");

    // Null restores the default loader. Without this, later tests would inherit the failing
    // SymInitialize and instance() would throw in them.
    DbgHelp::setLibraryLoader(nullptr);
    auto ok = DbgHelp::instance();
    ASSERT_TRUE(ok);
    try {
        DbgHelp h(0);
    } catch (const DbgHelp::StackDumpException& e) {
        EXPECT_NE(std::string(e.file).find("DbgHelp.cpp"), std::string::npos);
        EXPECT_GT(e.line, 0);
    }
}

TEST(DbgHelp, InstanceIsSharedWhileReferenced) {
    auto a = DbgHelp::instance();
    auto b = DbgHelp::instance();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->process(), ::getpid());
    // The weak pointer observes without owning. It expires once a and b are reset, which proves
    // that instance() keeps no owning reference of its own.
    std::weak_ptr<DbgHelp> weak = a;
    a.reset();
    b.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(DbgHelp, OptionsAreSetForUndecoratingByTheCaller) {
    auto help = DbgHelp::instance();
    const uint32_t options = help->SymGetOptions();
    EXPECT_EQ(options & SYMOPT_UNDNAME, 0u);
    EXPECT_EQ(options & SYMOPT_PUBLICS_ONLY, SYMOPT_PUBLICS_ONLY);
}

TEST(DbgHelp, ModulesAreKnownOnlyAfterTheBaseLookupLoadsThem) {
    auto help = DbgHelp::instance();
    // One byte past the entry point, so the symbol lookup must search for the enclosing function
    // and report a displacement of 1, not just match an exact address.
    const auto address = reinterpret_cast<uint64_t>(&markerFunction) + 1;
    ModuleRecord module;
    ASSERT_FALSE(help->SymGetModuleInfo64(address, module));
    EXPECT_EQ(dbgHelpLastError(), 126u);
    SymbolRecord symbol;
    uint64_t displacement = 0;
    EXPECT_FALSE(help->SymGetSymFromAddr64(address, &displacement, symbol));

    // The lookup loads the module that contains the address as a side effect, which is why the
    // same queries that failed above succeed from here on.
    const uint64_t base = DbgHelp::getModuleBase(help->process(), address);
    ASSERT_NE(base, 0u);
    ASSERT_TRUE(help->SymGetModuleInfo64(address, module));
    EXPECT_EQ(module.baseOfImage, base);
    EXPECT_EQ(module.imageName, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(help->SymGetModuleBase64(address), base);

    ASSERT_TRUE(help->SymGetSymFromAddr64(address, &displacement, symbol));
    EXPECT_EQ(displacement, 1u);
    EXPECT_EQ(symbol.address, reinterpret_cast<uint64_t>(&markerFunction));
    EXPECT_EQ(symbol.name.rfind("_ZN", 0), 0u) << symbol.name;  // decorated: undecorating is the caller's
    char plain[kMaxSymbolName];
    ASSERT_NE(help->UnDecorateSymbolName(symbol.name.c_str(), plain), 0u);
    EXPECT_STREQ(plain, "(anonymous namespace)::markerFunction(int)");
    ASSERT_TRUE(help->SymUnDName64(symbol, plain, sizeof plain));
    EXPECT_STREQ(plain, "(anonymous namespace)::markerFunction(int)");

    // The limit includes the terminator: 6 leaves room for five characters, so the decorated name
    // is cut to "_ZN12".
    symbol.maxNameLength = 6;
    ASSERT_TRUE(help->SymGetSymFromAddr64(address, &displacement, symbol));
    EXPECT_EQ(symbol.name, "_ZN12");

    // Enumerating unloads every module (what the destructor does).
    EXPECT_TRUE(help->SymEnumerateModules64());
    EXPECT_FALSE(help->SymGetModuleInfo64(address, module));
}

TEST(DbgHelp, UndecorationOfPlainAndBrokenNames) {
    auto help = DbgHelp::instance();
    char out[kMaxSymbolName];
    // The result is the length written, 4 for "main"; a name that cannot be decoded gives 0.
    EXPECT_EQ(help->UnDecorateSymbolName("main", out), 4u);
    EXPECT_STREQ(out, "main");
    EXPECT_EQ(help->UnDecorateSymbolName("_Zbroken", out), 0u);
}

TEST(DbgHelp, StackWalkStepsFromAContext) {
    auto help = DbgHelp::instance();
    platform::debug::Context ctx;
    platform::debug::captureContext(ctx);
    StackFrameRecord frame;
    std::vector<uint64_t> pcs;
    {
        // The lock is held across the whole walk, since frame and ctx carry the position from one
        // step to the next. The limit of 50 ends the loop even if the stack never does.
        std::lock_guard g(help->lock());
        while (pcs.size() < 50 && help->StackWalk64(0, frame, ctx)) pcs.push_back(frame.addrPC);
    }
    ASSERT_GE(pcs.size(), 3u);
    // The first step reports the captured frame itself, not its caller.
    EXPECT_EQ(pcs[0], platform::debug::instructionPointer(ctx));
    // The walk loaded the modules of its frames.
    ModuleRecord module;
    EXPECT_TRUE(help->SymGetModuleInfo64(pcs[0], module));
}

TEST(DbgHelp, MiniDumpWritesTheReportOfOurOwn) {
    auto help = DbgHelp::instance();
    auto path = std::filesystem::temp_directory_path() / ("dbghelp-dump-" + std::to_string(::getpid()));
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(help->MiniDumpWriteDump(::getpid(), fd, 0x201, nullptr, nullptr, nullptr));
    // Only the current process can be dumped, so a different id is refused.
    EXPECT_FALSE(help->MiniDumpWriteDump(::getpid() + 1, fd, 0, nullptr, nullptr, nullptr));
    ::close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Removed before the checks, so a failed expectation leaves no file behind.
    std::filesystem::remove(path);
    EXPECT_EQ(ss.str().rfind("QUORVEL-CRASH-REPORT 1\n", 0), 0u);
    EXPECT_NE(ss.str().find("dump-type: 0x00000201"), std::string::npos);
}

TEST(DbgHelp, LibraryLoadsOnlyByItsName) {
    EXPECT_TRUE(loadDbgHelpLibrary("dbghelp.dll"));
    // Directory and letter case are ignored; only the final file name decides.
    EXPECT_TRUE(loadDbgHelpLibrary("C:\\Program Files\\Quorvel\\DBGHELP.DLL"));
    EXPECT_FALSE(loadDbgHelpLibrary("kernel32.dll"));
    EXPECT_FALSE(loadDbgHelpLibrary(""));
}
