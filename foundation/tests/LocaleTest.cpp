/*
 * Checks how the OS version is read, how a locale name is resolved through a separate library, and
 * how the UI language is chosen. The suite compiles a small C library once; each fixture test gets
 * its own root and install folder, and a test that needs the library copies it in. Registry values
 * supply the version, product type and preferred language, and environment variables are the last
 * source for the language. Some settings build up within a test, so the order of its steps
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/system/System.h"
#include "testing/TempRoot.h"

using namespace quorvel::os;
namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// A stand-in locale library with the two exports; FAKE_LOCALE_MODE picks
// "fail" (result 1) or "unterminated" (fills the whole buffer).
constexpr const char* kFakeLibrarySource = R"(
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
static int32_t fill(const char* name, uint16_t* buf, uint32_t* len) {
    const char* mode = getenv("FAKE_LOCALE_MODE");
    if (mode && mode[0] == 'f') return 1;
    if (mode && mode[0] == 'u') {
        for (uint32_t i = 0; i < *len / 2; ++i) buf[i] = 'x';
        return 0;
    }
    uint32_t n = 0;
    while (name[n]) ++n;
    uint32_t need = (n + 1) * 2;
    if (*len < need) { *len = need; return 1; }
    for (uint32_t i = 0; i <= n; ++i) buf[i] = (uint16_t)(unsigned char)name[i];
    *len = need;
    return 0;
}
int32_t getLocale(uint16_t* buf, uint32_t* len) { return fill("de-DE", buf, len); }
int32_t getLocaleByLCID(uint32_t lcid, uint16_t* buf, uint32_t* len) {
    char name[32];
    snprintf(name, sizeof name, "lcid-%04x", (unsigned)lcid);
    return fill(name, buf, len);
}
)";

fs::path g_fakeLibrary;  // empty when no compiler is at hand

// An ASSERT in a helper returns from the helper only, so the calling test goes on after a failure
// here.
void writeDword(const reg::Root& root, const std::u16string& key, const std::u16string& name, uint32_t v) {
    reg::Key k;
    ASSERT_EQ(reg::createKey(root, key, reg::KEY_ALL_ACCESS, k), 0u);
    ASSERT_TRUE(regWriteDword(root, key, name, v));
}

class LocaleFixture : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture, so the compiler is started a single time.
    // The process id in the folder name keeps parallel runs apart.
    static void SetUpTestSuite() {
        const fs::path dir = fs::temp_directory_path() / ("quorvel-fake-locale-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the source before the compiler reads it.
        std::ofstream(dir / "fake.c") << kFakeLibrarySource;
        const fs::path out = dir / "liblocale.so";
        platform::process::Process compiler;
        const std::vector<std::string> argv{"cc", "-shared", "-fPIC", "-o", out.string(), (dir / "fake.c").string()};
        // The path is set only when the compiler started, was waited for and exited with 0; in
        // every other case it stays empty.
        if (platform::process::startProcess(argv, {}, compiler) == 0 && compiler.wait() == 0 &&
            compiler.exitCode() == 0)
            g_fakeLibrary = out;
    }
    static void TearDownTestSuite() {
        // The parent is the per-process folder, so the source goes together with the library.
        if (!g_fakeLibrary.empty()) fs::remove_all(g_fakeLibrary.parent_path());
    }
    // Starts each test from the same environment, with French as the language through LANG alone.
    // LC_ALL and LC_MESSAGES are cleared because either would win over LANG.
    void SetUp() override {
        install_ = root_.path() / "bin";
        fs::create_directories(install_);
        ::setenv("QUORVEL_INSTALL_DIR", install_.c_str(), 1);
        ::unsetenv("FAKE_LOCALE_MODE");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "fr_FR.UTF-8", 1);
    }
    void TearDown() override { ::unsetenv("QUORVEL_INSTALL_DIR"); }

    void installFake() {
        if (g_fakeLibrary.empty()) GTEST_SKIP() << "no C compiler to build the stand-in locale library";
        fs::copy_file(g_fakeLibrary, install_ / "liblocale.so", fs::copy_options::overwrite_existing);
    }
    // The csd value holds the service pack with its major number in the high byte and its minor
    // number in the low one: 0x0302 is service pack 3.2.
    void configureVersion(uint32_t major, uint32_t minor, uint32_t csd) {
        writeDword(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                   u"CurrentMajorVersionNumber", major);
        writeDword(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                   u"CurrentMinorVersionNumber", minor);
        writeDword(reg::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Windows", u"CSDVersion", csd);
    }
    // The name is passed by address and serves as input and output, so the pair shows both the
    // result and what became of the name. With byUi set, the library is asked by language id
    // instead of through getLocale.
    static std::pair<bool, std::u16string> resolve(std::u16string name, bool byUi = false) {
        const bool ok = resolveLocaleName(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &name, byUi);
        return {ok, name};
    }

    quorvel::testing::TempRoot root_;
    fs::path install_;
};

}  // namespace

TEST_F(LocaleFixture, OsVersionFromConfiguredFacts) {
    // The starting values differ from the expected ones, so a field that the call leaves untouched
    // is noticed.
    uint32_t major = 0, minor = 9;
    uint16_t spMajor = 9, spMinor = 9, arch = 0;
    uint8_t type = 0;
    getOsVersion(&major, &minor, &spMajor, &spMinor, &arch, &type);
    // With nothing configured the version reads as 10.0 without a service pack.
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(spMajor, 0);
    EXPECT_EQ(spMinor, 0);
    EXPECT_EQ(arch, platform::system::nativeArchitecture());
    EXPECT_EQ(type, 1);

    configureVersion(6, 1, 0x0302);
    reg::Key k;
    ASSERT_EQ(reg::createKey(reg::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                             reg::KEY_ALL_ACCESS, k), 0u);
    // The product type text "ServerNT" turns into type 3, where 1 was reported without it.
    ASSERT_TRUE(regWriteString(reg::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                               u"ProductType", u"ServerNT"));
    getOsVersion(&major, &minor, &spMajor, &spMinor, nullptr, &type);
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(spMajor, 0);  // the system files' version carries no service pack
    EXPECT_EQ(type, 3);
    // Each output is optional; a call that asks for nothing must not write through a null pointer.
    getOsVersion(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    EXPECT_TRUE(isOsVersionField(6, VER_MAJORVERSION));
    EXPECT_FALSE(isOsVersionField(7, VER_MAJORVERSION));
    EXPECT_FALSE(isOsVersionField(6, 0x300));
    // The probes do see the configured service pack: 0x0302 gives 3 and 2, although getOsVersion
    // reported 0 above.
    EXPECT_EQ(probeOsVersionField(VER_SERVICEPACKMAJOR), 3);
    EXPECT_EQ(probeOsVersionField(VER_SERVICEPACKMINOR), 2);
    EXPECT_EQ(probeOsVersionField(VER_PRODUCT_TYPE), 3);
    // A field that the probe cannot match gives 0xFFFF, so callers must not take that for a
    // version number.
    EXPECT_EQ(probeOsVersionField(0x100), 0xFFFF);
}

TEST_F(LocaleFixture, NamesThatAreKeptWithoutLibrary) {
    // An explicit name succeeds although the install folder holds no library, so it is not looked
    // up there.
    EXPECT_EQ(resolve(u"de-DE"), std::make_pair(true, std::u16string(u"de-DE")));
    uint32_t major = 0;
    // Without a name there is nothing to resolve; the call still fills the version outputs it was
    // given and succeeds.
    EXPECT_TRUE(resolveLocaleName(&major, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_EQ(major, 10u);
    // No library in the install folder: the load fails.
    EXPECT_EQ(resolve(u""), std::make_pair(false, std::u16string(u"")));
    // "Auto" is recognised whatever its case, and a failed load leaves the caller's spelling as it
    // was.
    EXPECT_EQ(resolve(u"Auto"), std::make_pair(false, std::u16string(u"Auto")));
    // Versions without a locale library keep the name (5.1 reads as service pack 0).
    configureVersion(5, 1, 0x0300);
    EXPECT_EQ(resolve(u"auto"), std::make_pair(true, std::u16string(u"auto")));
    configureVersion(5, 0, 0);
    EXPECT_EQ(resolve(u""), std::make_pair(true, std::u16string(u"")));
}

TEST_F(LocaleFixture, LibraryWithoutTheExportsKeepsName) {
    // libm serves as a library that loads but has neither locale export. That case succeeds and
    // keeps the name, unlike a missing library, which gives false.
    fs::path someLibrary;
    for (const char* candidate : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                  "/lib64/libm.so.6", "/usr/lib/aarch64-linux-gnu/libm.so.6"})
        if (fs::exists(candidate)) someLibrary = candidate;
    if (someLibrary.empty()) GTEST_SKIP() << "no libm found";
    fs::copy_file(someLibrary, install_ / "liblocale.so");
    EXPECT_EQ(resolve(u"auto"), std::make_pair(true, std::u16string(u"auto")));
}

TEST_F(LocaleFixture, LibraryAnswers) {
    installFake();
    EXPECT_EQ(resolve(u"auto"), std::make_pair(true, std::u16string(u"de-DE")));
    // fr_FR has the language id 0x040C, which the fake's getLocaleByLCID prints as "lcid-040c", so
    // the answer shows which export was called and with what.
    EXPECT_EQ(resolve(u"AUTO", true), std::make_pair(true, std::u16string(u"lcid-040c")));  // LANG=fr_FR
    ::setenv("FAKE_LOCALE_MODE", "fail", 1);
    // A result other than 0 from the library makes the call fail, and the name is not changed.
    EXPECT_EQ(resolve(u""), std::make_pair(false, std::u16string(u"")));
    ::setenv("FAKE_LOCALE_MODE", "unterminated", 1);
    const auto r = resolve(u"auto");
    EXPECT_TRUE(r.first);
    // The fake fills its buffer with no ending zero. Exactly 512 characters come back, so the
    // buffer's size limits the result and nothing is read beyond it.
    EXPECT_EQ(r.second, std::u16string(512, u'x'));
}

TEST_F(LocaleFixture, OnlyTheInstallFolderIsSearched) {
    installFake();
    // The library beside another folder on the search path is not used.
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Moved and not copied, so that the install folder is left without the library and the load
    // has to fail.
    fs::rename(install_ / "liblocale.so", elsewhere / "liblocale.so");
    ::setenv("LD_LIBRARY_PATH", elsewhere.c_str(), 1);
    EXPECT_EQ(resolve(u"auto"), std::make_pair(false, std::u16string(u"auto")));
    ::unsetenv("LD_LIBRARY_PATH");
    // The path is built without looking for the file, which was moved away above.
    EXPECT_EQ(localeLibraryPath(), install_ / "liblocale.so");
}

TEST(UiLanguage, LanguageIdsOfLocaleNames) {
    struct Case {
        const char* name;
        uint16_t want;
    };
    // A language id has the language in its low ten bits and the region above them: German is
    // 0x07, so region 1 gives 0x0407 and region 3, Austria, gives 0x0C07. An unknown region such
    // as "de_XX" falls back to 0x0407. Upper and lower case count the same, and what follows a '.'
    // or '@' is ignored.
    const Case cases[] = {
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07}, {"de_XX", 0x0407}, {"pt_BR.utf8@x", 0x0416},
        {"pt_PT", 0x0816},       {"EN_gb", 0x0809}, {"sv", 0x041D},    {"C", 0},
        {"POSIX", 0},            {"", 0},           {"xx_YY", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(languageIdFromLocaleName(c.name), c.want) << c.name;
}

// Goes the opposite way. The low ten bits of 0x4407 are 0x07, German, but its region is not in the
// table, so only "de" is left; 0x007F has no known language and gives an empty name.
TEST(UiLanguage, LocaleNamesOfLanguageIds) {
    struct Case {
        uint16_t id;
        const char* want;
    };
    // Region when the table has it, else the language alone, else nothing.
    const Case cases[] = {
        {0x0407, "de_DE"}, {0x0C07, "de_AT"}, {0x4407, "de"}, {0x0416, "pt_BR"}, {0x0404, "zh_TW"},
        {0x0804, "zh_CN"}, {0x0414, "nb_NO"}, {0x040A, "es"}, {0x0409, "en_US"}, {0x0000, ""},
        {0x007F, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(localeNameOfLanguageId(c.id), c.want) << std::hex << c.id;
}

TEST_F(LocaleFixture, UiLanguagePrefersUserThenMachineThenEnvironment) {
    ::setenv("LANG", "C", 1);
    // "C" names no language, so the default, US English, is used.
    EXPECT_EQ(userDefaultUiLanguage(), 0x0409);
    ::setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
    // LC_MESSAGES wins over LANG, and LC_ALL, set next, wins over both.
    EXPECT_EQ(readUiLanguageId(), 0x0410);
    ::setenv("LC_ALL", "nl_BE", 1);
    EXPECT_EQ(readUiLanguageId(), 0x0813);
    // Each step adds a stronger source and leaves the weaker ones in place, so the value read
    // proves the order: LC_ALL still says nl_BE when 0x0405 is expected.
    writeDword(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"UILanguage", 0x0405);
    EXPECT_EQ(readUiLanguageId(), 0x0405);
    writeDword(reg::HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"UILanguage", 0x041D);
    EXPECT_EQ(readUiLanguageId(), 0x041D);
    // The value is not compared with 0x041D, because an earlier call in the same process may
    // already have fixed it. Only its staying the same can be checked.
    const uint16_t first = getUiLanguageId();
    writeDword(reg::HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"UILanguage", 0x0407);
    EXPECT_EQ(getUiLanguageId(), first);  // kept for the process
}
