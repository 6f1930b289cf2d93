/*
 * Checks INF parsing and look-up, from raw bytes to keys, fields and error codes. Small INF texts
 * are opened from memory or from files below a temporary root, then read through an INFCONTEXT
 * that a line search fills in. ScopedInf closes the handles, and a context is used only while its
 * INF is open. String tokens are resolved on opening, so the thread locale has to be set before
 * that call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/setupapi/SetupApi.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;

using namespace platform::setupapi;
using platform::text::substitute;
using platform::text::toUtf8;
namespace fs = std::filesystem;

namespace {

// Writes the low byte first, so U+20AC becomes AC 20 after the FF FE mark.
std::string utf16le(const std::u16string& s, bool bom = true) {
    std::string out;
    if (bom) out += "\xFF\xFE";
    for (char16_t c : s) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

// Every line of a section as "key=f1|f2" ("-" for a line without key).
std::vector<std::string> dump(HINF inf, std::u16string_view section) {
    std::vector<std::string> out;
    // A missing section counts as -1, so the loop does not run and the result is empty, just as
    // for a section without lines.
    const int64_t n = setupGetLineCount(inf, section);
    for (int64_t i = 0; i < n; ++i) {
        INFCONTEXT c;
        EXPECT_TRUE(setupGetLineByIndex(inf, section, uint32_t(i), &c));
        std::u16string key;
        // Reading field 0 fails on a line without a key, which is how such a line gets its "-".
        std::string line = setupGetStringField(c, 0, &key) ? toUtf8(key, substitute) : "-";
        line += "=";
        // The count leaves out the key, so the fields run from 1 up to and including the count.
        for (uint32_t f = 1; f <= setupGetFieldCount(c); ++f) {
            std::u16string v;
            EXPECT_TRUE(setupGetStringField(c, f, &v));
            if (f > 1) line += "|";
            line += toUtf8(v, substitute);
        }
        out.push_back(line);
    }
    return out;
}

const char* kVersion = "[Version]\nSignature=\"$Windows NT$\"\nClass=Printer\n";

}  // namespace

TEST(Inf, LinesKeysFieldsQuotesCommentsAndContinuations) {
    struct Case {
        const char* line;
        std::vector<std::string> want;
    };
    // A lone field is its own key too, while two fields without '=' give no key. A comma before
    // '=' belongs to the key, and empty fields between commas are kept. "a =" yields "a=" in the
    // dump whether the line has one empty field or none, so that case does not tell the two apart.
    const Case cases[] = {
        {"a = b", {"a=b"}},
        {"a=b, c ,d", {"a=b|c|d"}},
        {"single.dll", {"single.dll=single.dll"}},
        {"x.dll, y.dll", {"-=x.dll|y.dll"}},
        {"\"quoted, key\" = \" spaced \" , \"say \"\"hi\"\"\"", {"quoted, key= spaced |say \"hi\""}},
        {"a = b ; comment, with = signs", {"a=b"}},
        {"  ; whole comment", {}},
        {"a = \"semi;colon\"", {"a=semi;colon"}},
        {"a = one, \\\n   two", {"a=one|two"}},
        {"a = ,, x", {"a=||x"}},
        {"a,b = c", {"a,b=c"}},
        {"a =", {"a="}},
        {"a = \"unterminated, text", {"a=unterminated, text"}},
        {"a = 100%%", {"a=100%"}},
        {"a = %unknown%", {"a=%unknown%"}},
    };
    quorvel::testing::TempRoot root;
    for (const auto& c : cases) {
        const std::string text = std::string(kVersion) + "[S]\n" + c.line + "\n";
        uint32_t errorLine = 0;
        ScopedInf inf(setupOpenInfFromBytes(text, u"", INF_STYLE_WIN4, &errorLine));
        ASSERT_TRUE(inf) << c.line << " error " << lastError() << " line " << errorLine;
        EXPECT_EQ(dump(inf.get(), u"S"), c.want) << c.line;
    }
}

TEST(Inf, BrokenFilesAreRefusedWithTheLineOfTheFault) {
    struct Case {
        std::string text;
        uint32_t error;
        uint32_t line;
    };
    const Case cases[] = {
        {std::string(kVersion) + "[Open section\nx=y\n", ERROR_BAD_SECTION_NAME_LINE, 4},
        {"stray = line\n" + std::string(kVersion), ERROR_EXPECTED_SECTION_NAME, 1},
        {std::string(kVersion) + "[" + std::string(300, 'S') + "]\n", ERROR_SECTION_NAME_TOO_LONG, 4},
        {"[Version]\nSignature=\"$Unknown$\"\n", ERROR_WRONG_INF_STYLE, 0},
        {"[Strings]\nx=y\n", ERROR_WRONG_INF_STYLE, 0},
        {std::string(kVersion) + "[S]\nk=" + std::string(5000, 'x') + "\n", ERROR_GENERAL_SYNTAX, 5},
        // A token that grows a field past the longest INF string.
        {std::string(kVersion) + "[S]\nk=" + [] {
             // The raw field is only 500 characters, but 100 tokens of 100 characters expand to
             // 10000. The error names the line using the tokens, not the one defining them.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "%big%";
             return s;
         }() + "\n[Strings]\nbig=" + std::string(100, 'b') + "\n",
         ERROR_GENERAL_SYNTAX, 5},
    };
    quorvel::testing::TempRoot root;
    for (const auto& c : cases) {
        // Starting at 99 shows that the failing call really stores a line number, including the 0
        // of the style errors.
        uint32_t errorLine = 99;
        ScopedInf inf(setupOpenInfFromBytes(c.text, u"", INF_STYLE_WIN4, &errorLine));
        EXPECT_FALSE(inf) << c.text.substr(0, 60);
        EXPECT_EQ(lastError(), c.error) << c.text.substr(0, 60);
        EXPECT_EQ(errorLine, c.line) << c.text.substr(0, 60);
    }
    // Without a style the signature is not needed.
    ScopedInf plain(setupOpenInfFromBytes("[Strings]\nx=y\n", u"", INF_STYLE_NONE));
    EXPECT_TRUE(plain);
}

TEST(Inf, EncodingsAreDetected) {
    quorvel::testing::TempRoot root;
    const std::u16string body = u"[Version]\r\nSignature=\"$Chicago$\"\r\n[S]\r\nname=Dr\u00fccker \u20ac\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The same text with the high byte first, after the mark FE FF.
    std::string be = "\xFE\xFF";
    for (char16_t c : body) {
        be.push_back(char(c >> 8));
        be.push_back(char(c & 0xFF));
    }
    // The ANSI bytes have no mark and are not valid UTF-8, since FC cannot start a character
    // there; in Windows-1252, FC and 80 are the two non-ASCII characters of the body. The literal
    // is split after \xFC because the following 'c' is a hex digit and would be read as part of
    // the escape.
    const Case cases[] = {
        {"utf-16le", utf16le(body)},
        {"utf-16be", be},
        {"utf-8 bom", "\xEF\xBB\xBF" + toUtf8(body, substitute)},
        {"utf-8", toUtf8(body, substitute)},
        {"ansi", "[Version]\r\nSignature=\"$Chicago$\"\r\n[S]\r\nname=Dr\xFC"
                 "cker \x80\r\n"},
    };
    for (const auto& c : cases) {
        const fs::path file = root.path() / "drives/c/drv" / (std::string(c.what) + ".inf");
        writeFile(file, c.bytes);
        ScopedInf inf(setupOpenInfFile(
            u"C:\\drv\\" + platform::text::toUtf16(c.what, platform::text::substitute) + u".inf", u"", INF_STYLE_WIN4));
        ASSERT_TRUE(inf) << c.what << " " << lastError();
        std::u16string value;
        // The key is stored as "name", so this look-up also relies on case being ignored.
        ASSERT_TRUE(setupGetLineText(inf.get(), u"S", u"NAME", &value)) << c.what;
        EXPECT_EQ(value, u"Dr\u00fccker \u20ac") << c.what;
        EXPECT_EQ(infFilePath(inf.get()), file);
    }
}

TEST(Inf, StringTokensFollowTheThreadLanguage) {
    quorvel::testing::TempRoot root;
    const std::string text = std::string(kVersion) +
                             "[Manufacturer]\n%Mfg%=Models\n"
                             "[Models]\n%Model% = install, hw\n"
                             "[Strings]\nMfg=\"Acme, Inc.\"\nModel=Laser\nOnly=plain\n"
                             "[Strings.0407]\nModel=\"Laserdrucker\"\n"
                             "[Strings.0009]\nModel=\"Laser (any English)\"\n";
    struct Case {
        uint32_t lcid;
        const char16_t* model;
    };
    // 0x0809 has no section of its own, and its primary language 0x09 leads to [Strings.0009].
    // 0x040C has primary language 0x0C, which has no section either, so [Strings] is used.
    const Case cases[] = {
        {0x0407, u"Laserdrucker"},
        {0x0809, u"Laser (any English)"},  // primary language section
        {0x040C, u"Laser"},                // no French: the plain strings
    };
    for (const auto& c : cases) {
        // Must come before the open, because the tokens are replaced there and not when a field is
        // read.
        setThreadLocale(c.lcid);
        ScopedInf inf(setupOpenInfFromBytes(text, u"", INF_STYLE_WIN4));
        ASSERT_TRUE(inf);
        INFCONTEXT ctx;
        ASSERT_TRUE(setupGetLineByIndex(inf.get(), u"Models", 0, &ctx));
        std::u16string model;
        ASSERT_TRUE(setupGetStringField(ctx, 0, &model));
        EXPECT_EQ(model, c.model);
        // A null key selects the section's first line whatever its key is.
        ASSERT_TRUE(setupFindFirstLine(inf.get(), u"manufacturer", nullptr, &ctx));
        std::u16string mfg;
        ASSERT_TRUE(setupGetStringField(ctx, 0, &mfg));
        EXPECT_EQ(mfg, u"Acme, Inc.");  // a comma from a token stays inside its field
        EXPECT_EQ(setupGetFieldCount(ctx), 1u);
    }
    // Puts back the default language so that later tests on this thread do not inherit the last
    // case.
    setThreadLocale(0x0409);
}

TEST(Inf, LookupsCountsAndBufferLimits) {
    quorvel::testing::TempRoot root;
    const std::string text = std::string(kVersion) +
                             "[S]\nCopyFiles=a\nOther=x\ncopyfiles=b,c\nNum=0x1F\nNeg=-12\nBad=12z\n"
                             "[S]\nlate=merged\n[Empty]\n";
    ScopedInf inf(setupOpenInfFromBytes(text, u"", INF_STYLE_WIN4));
    ASSERT_TRUE(inf);
    // Six lines from the first [S] and one from the second, which are merged into one section.
    EXPECT_EQ(setupGetLineCount(inf.get(), u"s"), 7);
    EXPECT_EQ(setupGetLineCount(inf.get(), u"Empty"), 0);
    EXPECT_EQ(setupGetLineCount(inf.get(), u"Missing"), -1);
    EXPECT_EQ(lastError(), ERROR_SECTION_NOT_FOUND);

    INFCONTEXT first, next, none;
    ASSERT_TRUE(setupFindFirstLine(inf.get(), u"S", u"COPYFILES", &first));
    ASSERT_TRUE(setupFindNextMatchLine(first, u"CopyFiles", &next));
    EXPECT_EQ(next.Line, 2u);
    EXPECT_FALSE(setupFindNextMatchLine(next, u"CopyFiles", &none));
    EXPECT_EQ(lastError(), ERROR_LINE_NOT_FOUND);
    ASSERT_TRUE(setupFindNextLine(first, &next));
    EXPECT_EQ(next.Line, 1u);
    // An existing section without lines has no first line, so this fails even with a null key.
    EXPECT_FALSE(setupFindFirstLine(inf.get(), u"Empty", nullptr, &none));

    std::u16string out = u"unchanged";
    ASSERT_TRUE(setupFindFirstLine(inf.get(), u"S", u"copyfiles", &first));
    ASSERT_TRUE(setupFindNextMatchLine(first, u"copyfiles", &next));
    EXPECT_FALSE(setupGetLineText(next, &out, 3));  // "b,c" needs 4 with its terminator
    EXPECT_EQ(lastError(), platform::win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(out, u"unchanged");
    EXPECT_TRUE(setupGetLineText(next, &out, 4));
    EXPECT_EQ(out, u"b,c");
    // The line has two fields, b and c, so index 3 is out of range.
    EXPECT_FALSE(setupGetStringField(next, 3, &out));

    int32_t v = 0;
    ASSERT_TRUE(setupFindFirstLine(inf.get(), u"S", u"Num", &first));
    EXPECT_TRUE(setupGetIntField(first, 1, &v));
    // The 0x prefix is read as hexadecimal: 1 * 16 + 15 = 31.
    EXPECT_EQ(v, 31);
    ASSERT_TRUE(setupFindFirstLine(inf.get(), u"S", u"Neg", &first));
    EXPECT_TRUE(setupGetIntField(first, 1, &v));
    EXPECT_EQ(v, -12);
    ASSERT_TRUE(setupFindFirstLine(inf.get(), u"S", u"Bad", &first));
    // Trailing characters make the whole number invalid; "12z" is not read as 12.
    EXPECT_FALSE(setupGetIntField(first, 1, &v));
    ASSERT_TRUE(setupFindFirstLine(inf.get(), u"S", u"late", &first));
}

TEST(Inf, AppendedFilesAndLayoutFilesJoinTheSections) {
    quorvel::testing::TempRoot root;
    const fs::path dir = root.path() / "drives/c/pkg";
    writeFile(dir / "main.inf", std::string("[Version]\nSignature=$Windows NT$\nLayoutFile=layout.inf\n") +
                                    "[S]\nfrom=main\n");
    writeFile(dir / "layout.inf", "[Version]\nSignature=$Windows NT$\n[S]\nfrom=layout\n[Strings]\nx=y\n");
    writeFile(dir / "inc.inf", "[Version]\nSignature=$Windows NT$\n[T]\nk=%x%\n[Strings]\nx=inc\n");
    writeFile(root.path() / "drives/c/Windows/inf/store.inf", "[Version]\nSignature=$Windows NT$\n[U]\nk=v\n");
    ScopedInf inf(setupOpenInfFile(u"C:\\pkg\\main.inf", u"Printer", INF_STYLE_WIN4));
    EXPECT_FALSE(inf);  // no Class line
    inf.reset(setupOpenInfFile(u"C:\\pkg\\main.inf", u"", INF_STYLE_WIN4));
    ASSERT_TRUE(inf);
    // The empty path takes layout.inf from the LayoutFile entry and finds it next to main.inf. Its
    // [S] line lands behind the one already there.
    ASSERT_TRUE(setupOpenAppendInfFile(u"", inf.get()));
    EXPECT_EQ(dump(inf.get(), u"S"), (std::vector<std::string>{"from=main", "from=layout"}));
    ASSERT_TRUE(setupOpenAppendInfFile(u"inc.inf", inf.get()));
    // The token takes its value from inc.inf's own strings, not from the x=y that layout.inf
    // brought in earlier.
    EXPECT_EQ(dump(inf.get(), u"T"), (std::vector<std::string>{"k=inc"}));
    // store.inf is not in C:\pkg, so this reaches the second place searched, the Windows INF
    // folder.
    ASSERT_TRUE(setupOpenAppendInfFile(u"store.inf", inf.get()));
    EXPECT_EQ(setupGetLineCount(inf.get(), u"U"), 1);
    // The path leads to an existing file, but a relative name with folders in it is refused.
    EXPECT_FALSE(setupOpenAppendInfFile(u"..\\pkg\\inc.inf", inf.get()));
    EXPECT_FALSE(setupOpenAppendInfFile(u"missing.inf", inf.get()));
    EXPECT_EQ(lastError(), platform::win::ERROR_FILE_NOT_FOUND);
}

TEST(Inf, PathsOutsideTheRootAreRefused) {
    quorvel::testing::TempRoot root;
    EXPECT_FALSE(setupOpenInfFile(u"C:\\..\\..\\etc\\passwd", u"", INF_STYLE_NONE));
    EXPECT_FALSE(setupOpenInfFile(u"/etc/passwd", u"", INF_STYLE_NONE));
    EXPECT_FALSE(nativePath(u"/etc/passwd"));
    const fs::path inside = root.path() / "drives/c/x.inf";
    writeFile(inside, "[S]\nk=v\n");
    // An absolute native path is accepted when it lies inside the root, unlike /etc/passwd above.
    ScopedInf native(
        setupOpenInfFile(platform::text::toUtf16(inside.string(), platform::text::substitute), u"", INF_STYLE_NONE));
    EXPECT_TRUE(native);
}
