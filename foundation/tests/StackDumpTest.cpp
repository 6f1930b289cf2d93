/*
 * Checks StackDump from the capture of frames to the printed text. Dumps are taken on the real
 * stack through small helper functions, or from a made-up context that points at a chosen address.
 * The later tests replace the process-wide DbgHelp loader to count loads or to make the set-up
 * fail, and LoaderScope takes that loader away again. The frame counts depend on the helpers
 * staying real calls, so their attributes and barriers matter.
 */
#include "foundation/src/logging/StackDump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "foundation/src/logging/DbgHelp.h"
#include "foundation/src/text/StringUtils.h"

using namespace quorvel::logging;

namespace {

// getline yields no extra empty entry for the final newline, so the number of lines can be
// compared with the number of frames.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The module name in a dump line is the full path of the running program, which Linux gives
// through this link.
std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// noinline gives the function its own frame, and the asm statement after the call keeps that call
// from becoming a tail jump, which would drop the frame. The two layers above use the same pair.
[[gnu::noinline]] std::unique_ptr<StackDump> makeDump(bool forLogging) {
    auto dump = forLogging ? std::make_unique<StackDump>(StackDump::logging) : std::make_unique<StackDump>();
    asm volatile("" ::: "memory");
    return dump;
}

[[gnu::noinline]] std::unique_ptr<StackDump> layerTwo(bool forLogging) {
    auto dump = makeDump(forLogging);
    asm volatile("" ::: "memory");
    return dump;
}

[[gnu::noinline]] std::unique_ptr<StackDump> layerOne(bool forLogging) {
    auto dump = layerTwo(forLogging);
    asm volatile("" ::: "memory");
    return dump;
}

// Recurses depth times, so deep(200, ...) puts 201 frames of its own on the stack, more than a
// dump holds. The dump is built at the bottom, while all of them are still active.
[[gnu::noinline]] std::unique_ptr<StackDump> deep(int depth, bool forLogging) {
    if (depth == 0) return std::make_unique<StackDump>(forLogging ? StackDump(StackDump::logging) : StackDump());
    auto dump = deep(depth - 1, forLogging);
    asm volatile("" ::: "memory");
    return dump;
}

// Serves only as a known code address; the tests do not call it.
[[gnu::noinline]] int plainFunction(int x) {
    asm volatile("" ::: "memory");
    return x + 1;
}

// An address in here belongs to the program's module but to no function.
int someData[64];

// A context whose instruction pointer is `pc` and whose stack holds a zero
// return address, so the walk ends after one frame.
platform::debug::Context contextAt(uint64_t pc, uint64_t* stack) {
    platform::debug::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // Fills in the remaining registers with real values before the three that steer the walk are
    // overwritten.
    platform::debug::captureContext(ctx);
    // The caller's array must have at least eight elements and must still exist when the dump
    // walks it.
    std::memset(stack, 0, 8 * sizeof(uint64_t));
#if defined(__x86_64__)
    ctx.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
    ctx.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(stack);
    ctx.uc_mcontext.gregs[REG_RBP] = 0;
#endif
    return ctx;
}

// Counts the loads of the library.
struct CountingLoader {
    int loads = 0;
    DbgHelp::LibraryLoader loader() {
        // The lambda holds a pointer to this object, so the counter has to outlive the installed
        // loader.
        return [this](const std::string& name) {
            ++loads;
            return loadDbgHelpLibrary(name);
        };
    }
};

// The loader is global state. Resetting it in the destructor keeps it out of later tests, also
// when an ASSERT leaves the test early.
struct LoaderScope {
    explicit LoaderScope(DbgHelp::LibraryLoader l) { DbgHelp::setLibraryLoader(std::move(l)); }
    ~LoaderScope() { DbgHelp::setLibraryLoader(nullptr); }
};

}  // namespace

TEST(StackDump, LinesNameModuleAndFunctionAndTheFirstFrameIsTheConstructor) {
    StackDump dump;
    auto text = dump.toString();
    auto ls = lines(text);
    ASSERT_GE(ls.size(), 3u) << text;
    ASSERT_EQ(ls.size(), dump.frames().size());
    // Eight hex digits, a colon, the module, an exclamation mark and the function or its
    // substitute text.
    const std::regex lineForm("[0-9a-f]{8}: .+! .+");
    for (const auto& l : ls) EXPECT_TRUE(std::regex_match(l, lineForm)) << l;
    // The address and ": " take 10 characters, so the module path starts at index 10; the 2 extra
    // characters cover "! ".
    EXPECT_EQ(ls[0].substr(10, self().size() + 2), self() + "! ") << ls[0];
    EXPECT_NE(ls[0].find("quorvel::logging::StackDump::StackDump()"), std::string::npos) << ls[0];
    EXPECT_NE(ls[0].find(" bytes"), std::string::npos);
    EXPECT_NE(text.find("LinesNameModuleAndFunctionAndTheFirstFrameIsTheConstructor_Test::TestBody()"),
              std::string::npos)
        << text;
    char low[16];
    // The text shows only the low 32 bits of a frame: 0x7f0012345678 would print as 12345678.
    std::snprintf(low, sizeof low, "%08x", static_cast<uint32_t>(dump.frames()[0]));
    EXPECT_EQ(ls[0].substr(0, 10), std::string(low) + ": ");
    EXPECT_EQ(text.back(), '\n');
}

TEST(StackDump, LoggingConstructorLeavesOutThreeFrames) {
    auto full = layerOne(false);
    auto logged = layerOne(true);
    ASSERT_GE(full->frames().size(), 5u);
    ASSERT_EQ(logged->frames().size() + 3, full->frames().size());
    // Only this frame is compared by address. layerOne has a single call to layerTwo, so both
    // dumps return to the same place, while makeDump takes a different branch and the test calls
    // layerOne from two places.
    EXPECT_EQ(logged->frames()[0], full->frames()[3]);
    EXPECT_NE(lines(logged->toString())[0].find("layerOne"), std::string::npos) << logged->toString();
}

TEST(StackDump, AtMost127Frames) {
    EXPECT_EQ(deep(200, false)->frames().size(), 127u);
    // 127 less the three left out is 124, so the limit applies before the frames are dropped.
    // Dropping them first would leave 127 here.
    EXPECT_EQ(deep(200, true)->frames().size(), 124u);
}

TEST(StackDump, ContextConstructorAndSymbolTexts) {
    uint64_t stack[8];
    const auto start = reinterpret_cast<uint64_t>(&plainFunction);

    // At a function's first byte: no distance.
    StackDump atStart(contextAt(start, stack));
    // ASSERT rather than EXPECT, because the next lines index the first frame and the first line.
    ASSERT_FALSE(atStart.frames().empty());
    EXPECT_EQ(atStart.frames()[0], start);
    EXPECT_EQ(lines(atStart.toString())[0].substr(10), self() + "! (anonymous namespace)::plainFunction(int)");

    // In a module, but no function there.
    StackDump inData(contextAt(reinterpret_cast<uint64_t>(&someData[10]), stack));
    ASSERT_FALSE(inData.frames().empty());
    EXPECT_EQ(lines(inData.toString())[0].substr(10), self() + "! <no symbol> (GetLastError = 487)");

    // Outside every module.
    auto heap = std::make_unique<char[]>(64);
    // An address inside a live heap block is valid memory that no loaded module covers.
    StackDump nowhere(contextAt(reinterpret_cast<uint64_t>(heap.get() + 8), stack));
    ASSERT_FALSE(nowhere.frames().empty());
    EXPECT_EQ(lines(nowhere.toString())[0].substr(10), "<no module>! <no symbol> (GetLastError = 126)");
}

TEST(StackDump, WideTextAndStreamInsertion) {
    StackDump dump;
    EXPECT_EQ(dump.toWString(), quorvel::text::widenBytes(dump.toString()));
    std::ostringstream out;
    out << dump;
    EXPECT_EQ(out.str(), dump.toString());
}

TEST(StackDump, LibraryIsLoadedPerLifetimeAndSharedWhileAlive) {
    CountingLoader counter;
    // Declared after the counter and so destroyed before it, which removes the loader while the
    // counter it points to still exists.
    LoaderScope scope(counter.loader());
    { StackDump first; }
    { StackDump second; }
    // The two dumps do not overlap, so the library is released after the first and loaded again
    // for the second.
    EXPECT_EQ(counter.loads, 2);
    {
        StackDump a;
        StackDump b;
        // Two dumps alive together add one load, taking the count from 2 to 3.
        EXPECT_EQ(counter.loads, 3);
        EXPECT_FALSE(b.toString().empty());
    }
}

TEST(StackDump, NoLibraryGivesAnEmptyDumpAndOneErrorLine) {
    LoaderScope scope([](const std::string&) { return std::unique_ptr<DbgHelpLibrary>(); });
    // Capturing must begin before the dump is built, since the constructor writes the error line.
    testing::internal::CaptureStderr();
    StackDump dump;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dump.frames().empty());
    EXPECT_EQ(dump.toString(), "");
    EXPECT_EQ(dump.toWString(), u"");
    EXPECT_TRUE(std::regex_match(err, std::regex("Failed to initialize dbgHelp! .*DbgHelp\\.cpp\\([0-9]+\\): "
                                                 "DbgHelp: Failed to load dbgHelp\\.dll, GetLastError == [0-9]+\n")))
        << err;
}

TEST(StackDump, MissingEntryPointIsNamed) {
    LoaderScope scope([](const std::string& name) {
        auto lib = loadDbgHelpLibrary(name);
        // The library itself loads, so the failure comes from the check of the single entry
        // points.
        lib->StackWalk64 = nullptr;
        return lib;
    });
    testing::internal::CaptureStderr();
    StackDump dump;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.toString(), "");
    EXPECT_NE(err.find("): Function not found in dbghelp.dll: StackWalk64, GetLastError == 127\n"),
              std::string::npos)
        << err;
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(err.rfind("Failed to initialize dbgHelp! ", 0), 0u);
}
