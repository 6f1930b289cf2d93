/*
 * Checks how DriverPackageInfo lists the languages and models of an INF and how it picks one INF
 * out of a package folder. The tests write INF text below a temporary root, where drives/c is seen
 * as C:, then parse it by its Windows path and compare "manufacturer/model" strings in order. The
 * thread language and the machine set through setMachine live outside the parser object. Tests
 * that depend on the machine therefore set it before parsing, and the test that ends in German
 * puts the thread back to English.
 */
#include "service/queues/drivers/DriverPackageInfo.h"

#include <gtest/gtest.h>

#include "platform/text/Text.h"
#include "service/queues/drivers/tests/TestSupport.h"
#include "testing/TempRoot.h"

using namespace drivers_test;
using platform::text::substitute;
using platform::text::toUtf16;
using platform::text::toUtf8;

namespace {

// Keeps the parser's order and any repeats, so comparing the result also checks the order in which
// sections and languages were read.
std::vector<std::string> modelNames(const DriverPackageInfo& info) {
    std::vector<std::string> out;
    for (const auto& e : info.models())
        out.push_back(toUtf8(e.manufacturer, substitute) + "/" + toUtf8(e.model, substitute));
    return out;
}

// Overwrites the same t.inf on each call but parses with a new DriverPackageInfo, so models of an
// earlier case cannot show up in a later one.
std::vector<std::string> parse(const fs::path& root, const std::string& text, bool checkClass, bool best) {
    writeFile(root / "drives/c/pkg/t.inf", text);
    DriverPackageInfo info;
    info.parseDriverPackageInf(u"C:\\pkg\\t.inf", checkClass, best);
    return modelNames(info);
}

// Both the class name and the class GUID are those of printers, so text that starts with this head
// passes the class check.
const char* kHead = "[Version]\nSignature=\"$Windows NT$\"\nClass=Printer\n"
                    "ClassGUID={4D36E979-E325-11CE-BFC1-08002BE10318}\n";

}  // namespace

TEST(DriverPackageInfo, Utf16InfIsReadOncePerLanguage) {
    quorvel::testing::TempRoot root;
    const std::u16string text =
        u"[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Printer\r\n"
        u"[Manufacturer]\r\n%Acme%=Acme,NTamd64\r\n"
        u"[Acme.NTamd64]\r\n%Laser% = LASER.INS, HWID_LASER\r\n\"Plain Model\" = PLAIN.INS\r\n"
        u"[Strings]\r\nAcme=\"Acme\"\r\nLaser=\"Acme Laser\"\r\n"
        u"[Strings.0407]\r\nAcme=\"Acme\"\r\nLaser=\"Acme Laserdrucker \u00e4\"\r\n";
    const std::string bytes = utf16le(text);
    EXPECT_EQ(DriverPackageInfo::infLanguages(bytes), (std::vector<uint16_t>{0x0409, 0x0407}));
    writeFile(root.path() / "drives/c/pkg/de.inf", bytes);
    DriverPackageInfo info;
    info.parseDriverPackageInf(u"C:\\pkg\\de.inf", true, true);
    // Two languages and two model lines give three entries, not four: the literal "Plain Model"
    // reads the same in both languages and is listed once, while %Laser% has a different text in
    // each.
    EXPECT_EQ(modelNames(info), (std::vector<std::string>{"Acme/Acme Laser", "Acme/Plain Model",
                                                          "Acme/Acme Laserdrucker \xC3\xA4"}));
    std::u16string mfg, model;
    // Indexes start at 0, so with three models 2 is the last valid one and 3 must be refused.
    EXPECT_TRUE(info.getModelAt(2, mfg, model));
    EXPECT_EQ(model, u"Acme Laserdrucker \u00e4");
    EXPECT_FALSE(info.getModelAt(3, mfg, model));
    EXPECT_EQ(platform::setupapi::threadLanguage(), 0x0407);  // the last language tried
    // The language belongs to the thread and outlives info, so it is set back for whatever runs
    // next.
    platform::setupapi::setThreadLocale(0x0409);
}

TEST(DriverPackageInfo, LanguageScanOfNarrowFiles) {
    struct Case {
        std::string text;
        std::vector<uint16_t> want;
    };
    // English (0x0409) comes first, then the languages of the decorated sections from the end of
    // the file to its start. With 040C before 0407 the result is 0409, 0407, 040C. The section
    // name ignores case, and a suffix that is not a number, such as zz, counts as language 0.
    const Case cases[] = {
        {"[Strings]\nx=y\n", {0x0409}},
        {"[STRINGS.040C]\n[strings.0407]\n", {0x0409, 0x0407, 0x040C}},
        // Duplicates stay: the last language tried is the first section's.
        {"[Strings.0407]\n[Strings.0407]\n[Strings.0409]\n", {0x0409, 0x0409, 0x0407, 0x0407}},
        {"[Strings.0409]\n[Strings.0407]\n", {0x0409, 0x0407, 0x0409}},
        {"[Strings.zz]\n", {0x0409, 0}},
        {"", {0x0409}},
    };
    for (const auto& c : cases) EXPECT_EQ(DriverPackageInfo::infLanguages(c.text), c.want) << c.text;
    std::string many;
    for (int i = 1; i <= 300; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "[Strings.%04x]\n", i);
        many += buf;
    }
    // 300 sections and the leading English entry would make 301, but the list stops at 256. Entry
    // 1 is 300, written as 012c in the text, because the last section of the file comes right
    // after English.
    const auto languages = DriverPackageInfo::infLanguages(many);
    ASSERT_EQ(languages.size(), 256u);
    EXPECT_EQ(languages[1], 300);
}

TEST(DriverPackageInfo, DecorationsOnX64) {
    quorvel::testing::TempRoot root;
    ASSERT_TRUE(setMachine(10, 0, "AMD64"));
    // The sections hold one model each with its own letter, so the result shows which sections
    // were read and in what order.
    const std::string sections = "[Models]\nA=a\n[Models.NTx86]\nB=b\n[Models.NTamd64]\nC=c\n";
    struct Case {
        const char* line;
        bool best;
        std::vector<std::string> want;
    };
    // With best false the plain section is read first and the decorated ones follow in the order
    // of the line, hence A, C, B for NTAMD64,NTx86.
    const Case cases[] = {
        // Neither field equals "NTAMD64" or "NTx64": every section is read.
        {"Acme=Models,NTx86,NTamd64", true, {"Acme/A", "Acme/B", "Acme/C"}},
        // "NTAMD64" (section names ignore case) is chosen at once.
        {"Acme=Models,NTAMD64,NTx86", true, {"Acme/C"}},
        {"Acme=Models,NTAMD64,NTx86", false, {"Acme/A", "Acme/C", "Acme/B"}},
        {"Acme=Models", true, {"Acme/A"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(root.path(), std::string(kHead) + "[Manufacturer]\n" + c.line + "\n" + sections, false,
                        c.best),
                  c.want)
            << c.line << " best " << c.best;
    }
}

TEST(DriverPackageInfo, DecorationsOnX86Version61) {
    quorvel::testing::TempRoot root;
    ASSERT_TRUE(setMachine(6, 1, "x86"));
    // The sections stand here in no order of preference, and their model names tell which one was
    // chosen.
    const std::string sections =
        "[M]\nBase=b\n[M.NTx86.6.1]\nRank1=r\n[M.NTx86]\nRank3=r\n[M.NT]\nRank6=r\n[M.NT.6]\nRank5=r\n";
    struct Case {
        const char* line;
        std::vector<std::string> want;
    };
    // The closest match wins wherever it stands on the line: NTx86.6.1 beats NTx86 although it
    // comes second. NTx86 beats NT.6 in both orders, so the architecture counts more than the
    // version. When no decoration fits, as with NTamd64 on x86, the plain [M] is read.
    const Case cases[] = {
        {"A=M,NTx86,NTx86.6.1,NT", {"A/Rank1"}},
        {"A=M,NT.6,NTx86", {"A/Rank3"}},
        {"A=M,NTx86,NT.6", {"A/Rank3"}},
        {"A=M,NTamd64", {"A/Base"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(root.path(), std::string(kHead) + "[Manufacturer]\n" + c.line + "\n" + sections, false, true),
                  c.want)
            << c.line;
}

TEST(DriverPackageInfo, ClassChecksAndExclusions) {
    quorvel::testing::TempRoot root;
    ASSERT_TRUE(setMachine(10, 0, "AMD64"));
    // Two has the hardware id HW2, which the exclusion cases below use to remove it without
    // touching One.
    const std::string body = "[Manufacturer]\nAcme=M\n[M]\nOne=i,HW1\nTwo=i,HW2\n";
    struct Case {
        std::string text;
        bool check;
        std::vector<std::string> want;
    };
    const std::string sig = "[Version]\nSignature=$Chicago$\n";
    // The class name must match in case, so "printer" fails the check, while the lower-case GUID
    // passes. An INF with neither entry passes too. ExcludeFromSelect matters only while checking
    // is on: * removes both models, and a decorated key works just for its own architecture, so
    // .ntx86 removes nothing on AMD64. A wrong or absent signature gives no models even with
    // checking off.
    const Case cases[] = {
        {sig + "Class=printer\n" + body, true, {}},
        {sig + "Class=printer\n" + body, false, {"Acme/One", "Acme/Two"}},
        {sig + "ClassGUID={4d36e979-e325-11ce-bfc1-08002be10318}\n" + body, true, {"Acme/One", "Acme/Two"}},
        {sig + "ClassGUID={00000000-0000-0000-0000-000000000000}\n" + body, true, {}},
        {sig + body + "[ControlFlags]\nExcludeFromSelect=*\n", true, {}},
        {sig + body + "[ControlFlags]\nExcludeFromSelect=*\n", false, {"Acme/One", "Acme/Two"}},
        {sig + body + "[ControlFlags]\nExcludeFromSelect.ntamd64=HW2\n", true, {"Acme/One"}},
        {sig + body + "[ControlFlags]\nExcludeFromSelect.ntx86=HW2\n", true, {"Acme/One", "Acme/Two"}},
        {"[Version]\nSignature=$Windows 95$\n" + body, false, {}},
        {"[Version]\n" + body, false, {}},
        // A Manufacturer line whose models section name cannot be read stops the reading.
        {sig + "[Manufacturer]\nAcme\n[M]\nOne=i\n", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(root.path(), c.text, c.check, false), c.want) << c.text;
}

TEST(DriverPackageInfo, FindsTheFirstInfOfTheFileList) {
    quorvel::testing::TempRoot root;
    const std::string offersM = std::string(kHead) + "[Manufacturer]\nAcme=M\n[M]\n\"Laser M\"=i\n";
    const std::string offersOther = std::string(kHead) + "[Manufacturer]\nAcme=M\n[M]\nOther=i\n";
    const fs::path pkg = root.path() / "drives/c/ProgramData/pkg";
    writeFile(pkg / "a.inf", offersM);
    writeFile(pkg / "b.INF", offersM);
    writeFile(pkg / "c.inf", offersOther);
    writeFile(pkg / "sub/d.inf", offersM);
    writeFile(pkg / "readme.txt", "not an inf");
    // Paths are relative to the folder. The subfolder's file comes first, then the folder's own
    // files in reverse name order; the extension ignores case and readme.txt is left out.
    EXPECT_EQ(DriverPackageInfo::findInfFiles(u"C:\\ProgramData\\pkg"),
              (std::vector<std::u16string>{u"sub\\d.inf", u"c.inf", u"b.INF", u"a.inf"}));
    DriverPackageInfo info;
    // a.inf, b.INF and sub\d.inf offer the model, and the one that comes first in the file list
    // wins.
    EXPECT_EQ(info.findDriverPackageInf(u"Laser M", u"C:\\ProgramData\\pkg", true, true),
              u"C:\\ProgramData\\pkg\\sub\\d.inf");
    // A trailing backslash on the folder must not be doubled in the returned path.
    EXPECT_EQ(info.findDriverPackageInf(u"Laser M", u"C:\\ProgramData\\pkg\\", true, true),
              u"C:\\ProgramData\\pkg\\sub\\d.inf");
    // The search compares model names with case, so it reads through to a.inf without a hit.
    // hasModel ignores case and finds "Laser M" in what that last file left behind.
    EXPECT_EQ(info.findDriverPackageInf(u"laser m", u"C:\\ProgramData\\pkg", true, true), u"");
    EXPECT_TRUE(info.hasModel(u"laser m"));  // the list of the last INF read
    EXPECT_EQ(info.findDriverPackageInf(u"Laser M", u"C:\\ProgramData\\missing", true, true), u"");
    // A folder given as a host path is accepted as well, and the result is then joined with a
    // forward slash.
    const std::u16string native = toUtf16(pkg.string(), substitute);
    EXPECT_EQ(info.findDriverPackageInf(u"Other", native, true, true), native + u"/c.inf");
}
