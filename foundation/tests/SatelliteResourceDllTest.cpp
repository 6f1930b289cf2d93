// Language selection against real satellite libraries placed beside a fake
// program in a fresh root: candidate order, sub-language fall-backs, files
// that are no satellite, enumeration, the menu and the language command.
#include "foundation/src/system/SatelliteResourceDll.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"

using quorvel::os::CSatelliteResourceDll;
namespace os = quorvel::os;
namespace fs = std::filesystem;

namespace {

// In a Windows language id the low ten bits hold the language and the bits above them the
// sub-language: 0x0407 is language 0x07 with sub-language 1, and 0x0807 is the same language with
// sub-language 2.
constexpr uint16_t kEnglish = 0x0409;
constexpr uint16_t kGerman = 0x0407;
constexpr uint16_t kSwedish = 0x041D;

// Language selection reads the process environment, so these are cleared before a test and put
// back afterwards; otherwise the results would depend on the locale of the machine.
const char* const kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"};

// Creates the key first because regWriteDword fails on a missing one. Its assertions end this
// function only, not the calling test.
void writeDword(const RegRoot& root, const std::u16string& key, const std::u16string& name, uint32_t value) {
    RegKey k;
    ASSERT_EQ(regCreateKey(root, key, platform::registry::KEY_WRITE, k), 0u);
    k.close();
    ASSERT_TRUE(regWriteDword(root, key, name, value));
}

// Builds a bin directory holding satellites for a program called FakeProgram. No file of that name
// is created: the path alone serves to derive satellite names and the program's registry key.
class SatelliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kLocaleVariables) {
            // The value is copied into a string before the variable is removed, since the pointer
            // from getenv may not outlive that. A variable that was not set gets no map entry.
            if (const char* value = std::getenv(name)) savedEnvironment_[name] = value;
            ::unsetenv(name);
        }
        fs::create_directories(bin_);
    }
    void TearDown() override {
        for (const char* name : kLocaleVariables) {
            ::unsetenv(name);
            // Only variables that existed before are set again. One that a test introduced has no
            // entry and stays removed.
            if (auto it = savedEnvironment_.find(name); it != savedEnvironment_.end())
                ::setenv(name, it->second.c_str(), 1);
        }
    }

    // Copies a built library beside the program under the given suffix.
    void install(const char* library, const std::string& suffix) {
        fs::copy_file(library, bin_ / ("FakeProgram" + suffix), fs::copy_options::overwrite_existing);
    }
    // Produces a file with a fitting name whose content is plain text, so loading it as a library
    // must fail.
    void installText(const std::string& suffix) { std::ofstream(bin_ / ("FakeProgram" + suffix)) << "no library\n"; }

    // Order matters here: members are initialised in the order of declaration, and bin_ is built
    // from root_ and program_ from bin_.
    quorvel::testing::TempRoot root_;
    fs::path bin_ = root_.path() / "bin";
    fs::path program_ = bin_ / "FakeProgram";
    std::map<std::string, std::string> savedEnvironment_;
};

// The path is worked out from the program path and the id without looking for a file. An extension
// such as .exe is dropped, but the dot in the directory q.d is left alone. A neutral id such as
// 0x0007 gets the abbreviation of its main form, DEU, and an id without a known abbreviation gives
// an empty path.
TEST_F(SatelliteTest, SatelliteFileIsProgramPathWithAbbreviationAndSo) {
    const struct {
        fs::path program;
        uint16_t language;
        fs::path expected;
    } cases[] = {
        {"/opt/q/QuorvelClient", kSwedish, "/opt/q/QuorvelClientSVE.so"},
        {"/opt/q/QuorvelClient.exe", kSwedish, "/opt/q/QuorvelClientSVE.so"},
        {"/opt/q.d/QuorvelSearch", kGerman, "/opt/q.d/QuorvelSearchDEU.so"},
        {"/opt/q/QuorvelSearch", 0x0007, "/opt/q/QuorvelSearchDEU.so"},
        {"/opt/q/QuorvelSearch", 0x0816, "/opt/q/QuorvelSearchPTG.so"},
        {"/opt/q/QuorvelSearch", 0x0004, "/opt/q/QuorvelSearchCHS.so"},
        {"/opt/q/QuorvelSearch", 0x0477, ""},
        {"/opt/q/QuorvelSearch", 0, ""},
    };
    for (const auto& c : cases) {
        CSatelliteResourceDll satellite(kEnglish, c.program);
        EXPECT_EQ(satellite.satelliteFileFor(c.language), c.expected) << c.program << " " << c.language;
    }
    EXPECT_EQ(os::languageDisplayName(kSwedish), u"svenska (Sverige)");
    // An id without a name is shown in decimal: 0x7FFF is 32767.
    EXPECT_EQ(os::languageDisplayName(0x7FFF), u"32767 - ???");
}

TEST_F(SatelliteTest, CandidatesComeInOrder) {
    writeDword(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"UILanguage", 0x0410);
    writeDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"UILanguage", 0x0413);
    ::setenv("LC_MESSAGES", "sv_SE.UTF-8", 1);
    ::setenv("LC_CTYPE", "fr_FR.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    CSatelliteResourceDll satellite(kEnglish, program_);
    // The leading 0 is the place of a choice stored by the language command, which is not made
    // here. Then come the user and machine settings, LC_MESSAGES, LANG, LC_CTYPE, LANG again, and
    // the program's own language last. Unset sources keep their place as 0 and duplicates are not
    // removed, so German appears twice.
    const std::vector<uint16_t> expected = {0, 0x0410, 0x0413, kSwedish, kGerman, 0x040C, kGerman, kEnglish};
    EXPECT_EQ(satellite.candidates(), expected);
}

// Each row: the settings, which satellites lie beside the program, and what
// selection ends with.
TEST_F(SatelliteTest, SelectionTakesTheFirstCandidateThatLoads) {
    // A 0 in hkcu or hklm means the setting is not written at all, and a null messages or lang
    // leaves that variable unset.
    struct Case {
        const char* name;
        uint32_t hkcu, hklm;
        const char* messages;  // LC_MESSAGES
        const char* lang;      // LANG
        bool german, swedish;  // installed
        uint16_t expected;
    };
    const Case cases[] = {
        {"user over machine over environment", kSwedish, kGerman, nullptr, "de_DE.UTF-8", true, true, kSwedish},
        {"machine over environment", 0, kSwedish, nullptr, "de_DE.UTF-8", true, true, kSwedish},
        {"user setting without its library", kSwedish, kGerman, nullptr, nullptr, true, false, kGerman},
        {"unknown id moves on", 0x0477, kGerman, nullptr, nullptr, true, true, kGerman},
        // Refused, not cut to its low 16 bits (which are Swedish).
        {"user value out of range moves on", 0x10000 + kSwedish, kGerman, nullptr, nullptr, true, true, kGerman},
        {"user UI language over system", 0, 0, "sv_SE", "de_DE.UTF-8", true, true, kSwedish},
        {"system UI language", 0, 0, nullptr, "de_DE.UTF-8", true, true, kGerman},
        {"sub-language falls back", 0x0807, 0, nullptr, nullptr, true, true, kGerman},
        {"nothing set", 0, 0, nullptr, nullptr, true, true, kEnglish},
        {"no libraries", kSwedish, kGerman, nullptr, "de_DE", false, false, kEnglish},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own root: "nothing set" expects English and would fail if settings or
        // libraries of earlier rows were still visible.
        quorvel::testing::TempRoot root;
        const fs::path bin = root.path() / "bin";
        fs::create_directories(bin);
        if (c.german) fs::copy_file(TEST_SATELLITE_deu, bin / "FakeProgramDEU.so");
        if (c.swedish) fs::copy_file(TEST_SATELLITE_sve, bin / "FakeProgramSVE.so");
        if (c.hkcu) writeDword(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"UILanguage", c.hkcu);
        if (c.hklm) writeDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"UILanguage", c.hklm);
        // The environment belongs to the whole process, so the new root does not clear what the
        // previous row set.
        for (const char* name : kLocaleVariables) ::unsetenv(name);
        if (c.messages) ::setenv("LC_MESSAGES", c.messages, 1);
        if (c.lang) ::setenv("LANG", c.lang, 1);

        CSatelliteResourceDll satellite(kEnglish, bin / "FakeProgram");
        satellite.selectUiLanguage();
        EXPECT_EQ(satellite.currentLanguage(), c.expected);
        // English is the program's own language and needs no library, so a satellite is loaded
        // exactly when another language was selected.
        EXPECT_EQ(satellite.satelliteLoaded(), c.expected != kEnglish);
    }
}

// When the exact file is missing, the sub-language is dropped and the neutral id is tried: 0x0807
// looks for DES, becomes 0x0007 and finds DEU. The current language is then that of the loaded
// file, 0x0407, not the one asked for. French 0x040C finds nothing in either step and leaves
// English.
TEST_F(SatelliteTest, SubLanguageFallsBackToNeutralThenDefault) {
    install(TEST_SATELLITE_deu, "DEU.so");
    const struct {
        uint16_t candidate;
        bool loads;
        uint16_t current;
    } cases[] = {
        {0x0807, true, kGerman},   // DES missing, neutral gives DEU
        {0x0C07, true, kGerman},   // DEA missing
        {0x0007, true, kGerman},   // neutral itself
        {kGerman, true, kGerman},  // exact
        {0x040C, false, kEnglish}, // French: nothing installed
        {0x080C, false, kEnglish},
        {0, false, kEnglish},
        {kEnglish, true, kEnglish},  // own language
    };
    for (const auto& c : cases) {
        // A new object for each row, so a satellite loaded by one candidate cannot pass for the
        // result of the next.
        CSatelliteResourceDll satellite(kEnglish, program_);
        EXPECT_EQ(satellite.tryCandidate(c.candidate), c.loads) << c.candidate;
        EXPECT_EQ(satellite.currentLanguage(), c.current) << c.candidate;
    }
}

// The free functions in os have no object argument; they answer from the satellite that the object
// loaded. Member and free lookups must therefore agree after each load, replacement and unload.
TEST_F(SatelliteTest, LoadedSatelliteIsTheSourceOfTextsUntilOwnLanguageUnloadsIt) {
    install(TEST_SATELLITE_deu, "DEU.so");
    install(TEST_SATELLITE_sve, "SVE.so");
    CSatelliteResourceDll satellite(kEnglish, program_);
    EXPECT_FALSE(os::satelliteString(101));
    // Language 0 means that no satellite supplies texts, even though the program's own language is
    // English.
    EXPECT_EQ(os::satelliteLanguage(), 0);

    ASSERT_TRUE(satellite.loadLanguage(kGerman));
    EXPECT_EQ(os::satelliteLanguage(), kGerman);
    EXPECT_EQ(satellite.satellitePath(), bin_ / "FakeProgramDEU.so");
    EXPECT_EQ(satellite.string(101), u"Über QuorvelSearch...");
    EXPECT_EQ(os::satelliteString(101), u"Über QuorvelSearch...");
    // An id the satellite lacks gives no value rather than an empty text, so a caller can tell the
    // two apart and use its own string.
    EXPECT_FALSE(os::satelliteString(999));

    // A second load replaces the first.
    ASSERT_TRUE(satellite.loadLanguage(kSwedish));
    EXPECT_EQ(os::satelliteString(208), u"Quorvel (svenska)");
    // A text missing from the Swedish library is not filled in from the German one loaded before
    // it.
    EXPECT_FALSE(os::satelliteString(121));
    EXPECT_EQ(os::satelliteLanguage(), kSwedish);

    // A failed load keeps what is loaded.
    EXPECT_FALSE(satellite.loadLanguage(0x040C));
    // A failed load must leave the previous satellite in use, otherwise one missing file would
    // cost the user the working language.
    EXPECT_EQ(satellite.currentLanguage(), kSwedish);

    // Choosing the own language succeeds without a file and works by unloading the satellite.
    ASSERT_TRUE(satellite.loadLanguage(kEnglish));
    EXPECT_FALSE(satellite.satelliteLoaded());
    EXPECT_FALSE(satellite.string(208));
    EXPECT_FALSE(os::satelliteString(208));
    EXPECT_EQ(os::satelliteLanguage(), 0);
}

TEST_F(SatelliteTest, DestructorRestoresOwnTexts) {
    install(TEST_SATELLITE_deu, "DEU.so");
    {
        CSatelliteResourceDll satellite(kEnglish, program_);
        ASSERT_TRUE(satellite.loadLanguage(kGerman));
        EXPECT_TRUE(os::satelliteString(208));
    }
    // The free functions outlive the object, so its destructor has to withdraw the texts; a lookup
    // after the block would otherwise reach into a library whose owner is gone.
    EXPECT_FALSE(os::satelliteString(208));
}

TEST_F(SatelliteTest, FilesThatAreNoSatelliteAreSkipped) {
    installText("DEU.so");
    install(TEST_SATELLITE_broken, "DES.so");  // no string export
    install(TEST_SATELLITE_sve, "SVE.so");
    writeDword(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"UILanguage", 0x0807);
    writeDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"UILanguage", kSwedish);
    CSatelliteResourceDll satellite(kEnglish, program_);
    EXPECT_FALSE(satellite.loadLanguage(kGerman));
    // loadLanguage tries just the id it is given, whereas candidates tried during selection also
    // fall back to the neutral language.
    EXPECT_FALSE(satellite.loadLanguage(0x0807));
    EXPECT_FALSE(satellite.satelliteLoaded());
    // Follows the whole chain: the user's 0x0807 fails on DES, its neutral form fails on the text
    // file DEU, and selection moves on to the machine setting, Swedish.
    satellite.selectUiLanguage();
    EXPECT_EQ(satellite.currentLanguage(), kSwedish);
}

// Being listed takes more than a fitting name. The FRA library has no string export, ITA is text
// and NLD is a directory, while DEUX, DEU.so.1 and OtherDEU do not match the pattern of program
// name, three letters and .so. Swedish is installed first, yet German is listed first because the
// order comes from the file names.
TEST_F(SatelliteTest, EnumerationListsOwnThenInstalledInFileOrder) {
    install(TEST_SATELLITE_sve, "SVE.so");
    install(TEST_SATELLITE_deu, "DEU.so");
    install(TEST_SATELLITE_broken, "FRA.so");
    installText("ITA.so");
    install(TEST_SATELLITE_deu, "DEUX.so");  // four letters
    install(TEST_SATELLITE_deu, "DEU.so.1");
    fs::copy_file(TEST_SATELLITE_deu, bin_ / "OtherDEU.so");
    fs::create_directory(bin_ / "FakeProgramNLD.so");

    CSatelliteResourceDll satellite(kEnglish, program_);
    EXPECT_EQ(satellite.enumerateLanguages(), (std::vector<uint16_t>{kEnglish, kGerman, kSwedish}));
    // With 0 as own language there is no own entry to put in front, and only the installed
    // satellites remain.
    CSatelliteResourceDll withoutOwn(0, program_);
    EXPECT_EQ(withoutOwn.enumerateLanguages(), (std::vector<uint16_t>{kGerman, kSwedish}));

    ASSERT_TRUE(satellite.loadLanguage(kSwedish));
    const std::vector<os::LanguageMenuItem> menu = satellite.languageMenu();
    ASSERT_EQ(menu.size(), 3u);
    // Command ids are 0x6F00 plus the position in the list, so an id has meaning only together
    // with the list it was built from.
    EXPECT_EQ(menu[0].commandId, 0x6F00u);
    EXPECT_EQ(menu[0].text, u"English (United States)");
    EXPECT_EQ(menu[1].commandId, 0x6F01u);
    EXPECT_EQ(menu[1].text, u"Deutsch (Deutschland)");
    EXPECT_EQ(menu[2].commandId, 0x6F02u);
    EXPECT_EQ(menu[2].languageId, kSwedish);
    EXPECT_FALSE(menu[0].checked);
    EXPECT_FALSE(menu[1].checked);
    // The check mark follows the loaded language, which is why Swedish was loaded before the menu
    // was built.
    EXPECT_TRUE(menu[2].checked);
}

TEST_F(SatelliteTest, LanguageCommandStoresTheChoice) {
    install(TEST_SATELLITE_deu, "DEU.so");
    install(TEST_SATELLITE_sve, "SVE.so");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    CSatelliteResourceDll satellite(kEnglish, program_);
    satellite.selectUiLanguage();
    ASSERT_EQ(satellite.currentLanguage(), kGerman);
    // The menu has English, German and Swedish at 0x6F00 to 0x6F02, so 0x6EFF and 0x6F03 below are
    // the nearest ids outside it.
    satellite.languageMenu();

    for (uint32_t outside : {0x6EFFu, 0x6F03u, 0u}) {
        const os::LanguageCommandResult r = satellite.onLanguageCommand(outside, u"x", false);
        EXPECT_FALSE(r.handled) << outside;
        EXPECT_TRUE(r.message.empty());
    }
    // A command that was not handled must not leave a stored choice behind.
    EXPECT_EQ(regReadDword(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel\\FakeProgram", u"LanguageId"), 0u);

    // Later: stored, the message names the program, the language stays.
    os::LanguageCommandResult r = satellite.onLanguageCommand(0x6F02, u"Restart %s to use %d%n the language.", false);
    EXPECT_TRUE(r.handled);
    EXPECT_TRUE(r.stored);
    // Only %s is replaced, by the program name. The %d and %n come through as plain text, so the
    // template must not be handed to a printf-style formatter.
    EXPECT_EQ(r.message, u"Restart FakeProgram to use %d%n the language.");
    EXPECT_EQ(regReadDword(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel\\FakeProgram", u"LanguageId"), kSwedish);
    EXPECT_EQ(satellite.currentLanguage(), kGerman);

    // Now: the stored choice is selected at once, and at the next start.
    r = satellite.onLanguageCommand(0x6F00, u"unused %s", true);
    EXPECT_TRUE(r.stored);
    EXPECT_TRUE(r.message.empty());
    // LANG still says German, so English here shows that the stored choice outranks the
    // environment.
    EXPECT_EQ(satellite.currentLanguage(), kEnglish);
    EXPECT_FALSE(satellite.satelliteLoaded());
    r = satellite.onLanguageCommand(0x6F02, u"", true);
    EXPECT_EQ(satellite.currentLanguage(), kSwedish);

    // A new object knows nothing of the earlier calls; with LANG still German, Swedish can only
    // come from the registry.
    CSatelliteResourceDll nextStart(kEnglish, program_);
    nextStart.selectUiLanguage();
    EXPECT_EQ(nextStart.currentLanguage(), kSwedish);
}

}  // namespace
