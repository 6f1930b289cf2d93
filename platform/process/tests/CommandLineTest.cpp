/*
 * Checks that command lines split by the Windows rules and that built lines split back into the
 * arguments they came from. A fixed table pins single rules, one fixed list and a seeded random
 * loop send arguments through buildCommandLine and splitCommandLine, and the last test pins the
 * exact text built. Building and splitting must change together, since a quoting rule altered on
 * one side breaks the round trips.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/process/Process.h"

using namespace platform::process;

namespace {

struct SplitCase {
    std::u16string line;
    std::vector<std::u16string> args;
};

// Narrows each UTF-16 unit to one char, which is enough for failure messages; characters beyond
// ASCII come out garbled there but do not affect a comparison.
std::string show(const std::u16string& s) { return std::string(s.begin(), s.end()); }

}  // namespace

TEST(CommandLine, SplitsByTheWindowsRules) {
    // In a\\\"b the three backslashes are 2*1+1, so they give one backslash and a literal quote.
    // In "a""b c" the doubled quote also ends the quoting, so the blank after b splits, and the
    // last quote merely opens an empty quoted part after c.
    const SplitCase cases[] = {
        {uR"(prog a b c)", {u"prog", u"a", u"b", u"c"}},
        {uR"(prog "a b" c)", {u"prog", u"a b", u"c"}},
        {u"prog   a\t b  ", {u"prog", u"a", u"b"}},
        // Backslashes are plain unless they precede a quote.
        {uR"(prog a\b a\\b)", {u"prog", uR"(a\b)", uR"(a\\b)"}},
        {uR"(prog a\"b)", {u"prog", uR"(a"b)"}},
        {uR"(prog a\\\"b)", {u"prog", uR"(a\"b)"}},
        {uR"(prog a\\"b c")", {u"prog", uR"(a\b c)"}},
        {uR"(prog a\\\\"b")", {u"prog", uR"(a\\b)"}},
        {uR"(prog "a\\" b)", {u"prog", uR"(a\)", u"b"}},
        {uR"(prog a\)", {u"prog", uR"(a\)"}},
        {uR"(prog \\")", {u"prog", uR"(\)"}},
        // Empty arguments.
        {uR"(prog "")", {u"prog", u""}},
        {uR"(prog "" "")", {u"prog", u"", u""}},
        {uR"(prog a "" b)", {u"prog", u"a", u"", u"b"}},
        // Doubled quotes inside quotes give one quote and end the quoting.
        {uR"(prog "a""b")", {u"prog", uR"(a"b)"}},
        {uR"(prog "a""b c")", {u"prog", uR"(a"b)", u"c"}},
        {uR"(prog """a""")", {u"prog", uR"("a")"}},
        {uR"(prog a"b"c)", {u"prog", u"abc"}},
        {uR"(prog "unterminated arg)", {u"prog", u"unterminated arg"}},
        // The first argument: quoted up to the next quote, backslashes plain.
        {uR"("C:\Program Files\x.exe" a)", {uR"(C:\Program Files\x.exe)", u"a"}},
        {uR"("C:\a b\"c d)", {uR"(C:\a b\)", u"c", u"d"}},
        {uR"(C:\dir\x.exe\ "a")", {uR"(C:\dir\x.exe\)", u"a"}},
        {uR"(a"b c)", {uR"(a"b)", u"c"}},
        {uR"("unterminated prog)", {u"unterminated prog"}},
        {u" a b", {u"", u"a", u"b"}},
        {u"prog", {u"prog"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.args) << show(c.line);
    }
}

TEST(CommandLine, EmptyLineGivesTheOwnExecutable) {
    auto args = splitCommandLine(std::u16string_view());
    ASSERT_EQ(args.size(), 1u);
    // The path is narrowed unit by unit, so the comparison relies on the test binary lying under
    // an ASCII path.
    EXPECT_EQ(std::filesystem::path(std::string(args[0].begin(), args[0].end())), ownExecutablePath());
}

TEST(CommandLine, NarrowFormSplitsUtf8) {
    // The blank between the two letters is inside quotes and must not split, while the multi-byte
    // characters must come back byte for byte.
    auto args = splitCommandLine(std::string_view("prog \"ä ö\" \xe2\x82\xac"));
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "ä ö", "\xe2\x82\xac"}));
}

TEST(CommandLine, BuildThenSplitGivesTheSameArguments) {
    const std::vector<std::u16string> argv = {
        uR"(C:\Program Files\p.exe)", u"", u"a b", uR"(x"y)", uR"(back\)", uR"(back\\ space\)", uR"(\")",
        u"tab\there", uR"("")", u"ünïcode", uR"(\\server\share)", u"plain"};
    auto line = buildCommandLine(argv);
    ASSERT_TRUE(line);
    EXPECT_EQ(splitCommandLine(*line), argv) << show(*line);
}

TEST(CommandLine, RandomArgumentsSurviveTheRoundTrip) {
    // The fixed seed makes every run use the same arguments, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Mostly blanks, quotes and backslashes, so that runs of backslashes before a quote or at the
    // end of an argument turn up often.
    const char16_t alphabet[] = {u'a', u' ', u'\t', u'"', u'\\', u'b'};
    for (int round = 0; round < 2000; ++round) {
        // Argument 0 stays fixed because a quote in it would make buildCommandLine return nullopt.
        std::vector<std::u16string> argv = {u"prog"};
        const int n = static_cast<int>(rng() % 4) + 1;
        for (int i = 0; i < n; ++i) {
            std::u16string arg;
            // Lengths run from 0 to 6, so empty arguments are covered too.
            const int len = static_cast<int>(rng() % 7);
            for (int k = 0; k < len; ++k) arg.push_back(alphabet[rng() % 6]);
            argv.push_back(arg);
        }
        auto line = buildCommandLine(argv);
        ASSERT_TRUE(line);
        ASSERT_EQ(splitCommandLine(*line), argv) << show(*line);
    }
}

TEST(CommandLine, BuildQuotesOnlyWhereNeeded) {
    EXPECT_EQ(buildCommandLine(std::vector<std::u16string>{u"p", u"a", uR"(c:\x\)"}), u"p a c:\\x\\");
    // The blank forces quotes, and the backslash at the end is doubled because it now stands
    // before the closing quote.
    EXPECT_EQ(buildCommandLine(std::vector<std::u16string>{u"my prog", u"a b\\"}), uR"("my prog" "a b\\")");
    EXPECT_EQ(quoteArgument(uR"(say "hi")"), uR"("say \"hi\"")");
    EXPECT_FALSE(buildCommandLine(std::vector<std::u16string>{}));
    EXPECT_FALSE(buildCommandLine(std::vector<std::u16string>{uR"(a"b)"}));
}
