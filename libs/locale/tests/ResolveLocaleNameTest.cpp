// The foundation's resolveLocaleName with the real locale library in the
// install folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/src/system/OsUtils.h"
#include "platform/registry/Registry.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// The ASSERT macros need a void function and leave only this helper, so after a failed write the
// calling test records the failure but runs on.
void setValue(const std::u16string& keyPath, const std::u16string& name, uint32_t type, const void* data,
              uint32_t size) {
    reg::Key key;
    ASSERT_EQ(reg::createKey(reg::HKEY_LOCAL_MACHINE, keyPath, reg::KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.setValue(name, type, static_cast<const uint8_t*>(data), size), 0u);
}

void setSystemLocale(const std::u16string& hex) {
    // The terminator is made part of the string so that it is stored with the value: "00000407"
    // becomes 9 units, 18 bytes.
    const std::u16string z = hex + u'\0';
    setValue(u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Locale", u"", reg::REG_SZ, z.data(),
             static_cast<uint32_t>(z.size() * 2));
}

void configureVersion(uint32_t major, uint32_t minor) {
    // Spells out a little-endian DWORD by hand, which holds for version numbers below 256.
    const uint8_t a[4] = {uint8_t(major), 0, 0, 0};
    const uint8_t b[4] = {uint8_t(minor), 0, 0, 0};
    setValue(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMajorVersionNumber", reg::REG_DWORD, a, 4);
    setValue(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMinorVersionNumber", reg::REG_DWORD, b, 4);
}

class ResolveWithLibrary : public ::testing::Test {
protected:
    // The registry says German and LANG says Brazilian Portuguese, so a result shows which source
    // answered. LC_ALL and LC_MESSAGES would outrank LANG and are therefore removed.
    void SetUp() override {
        ::setenv("QUORVEL_INSTALL_DIR", fs::path(LOCALE_LIBRARY).parent_path().c_str(), 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "pt_BR.UTF-8", 1);
        setSystemLocale(u"00000407");
    }
    void TearDown() override { ::unsetenv("QUORVEL_INSTALL_DIR"); }

    static std::pair<bool, std::u16string> resolve(std::u16string name, bool byUi) {
        const bool ok = quorvel::os::resolveLocaleName(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &name,
                                                       byUi);
        return {ok, name};
    }

    quorvel::testing::TempRoot root_;
};

}  // namespace

// "auto" in any of the letter cases tried, or an empty name, is replaced: by the registry locale
// when byUi is false, by LANG when it is true. An explicit name such as "en-GB" passes unchanged.
TEST_F(ResolveWithLibrary, AutoBecomesTheSystemOrUiLocale) {
    ASSERT_EQ(quorvel::os::localeLibraryPath(), fs::path(LOCALE_LIBRARY));
    EXPECT_EQ(resolve(u"auto", false), std::make_pair(true, std::u16string(u"de-DE")));
    EXPECT_EQ(resolve(u"", false), std::make_pair(true, std::u16string(u"de-DE")));
    EXPECT_EQ(resolve(u"AUTO", true), std::make_pair(true, std::u16string(u"pt-BR")));
    EXPECT_EQ(resolve(u"en-GB", false), std::make_pair(true, std::u16string(u"en-GB")));
    // The new value shows at once, so the system locale must not be cached between calls.
    setSystemLocale(u"0000041D");
    EXPECT_EQ(resolve(u"Auto", false), std::make_pair(true, std::u16string(u"sv-SE")));
}

TEST_F(ResolveWithLibrary, VersionsAgreeWithTheLibrary) {
    configureVersion(6, 1);
    EXPECT_EQ(resolve(u"auto", false), std::make_pair(true, std::u16string(u"de-DE")));
    // 5.1 reads without a service pack: no library is asked.
    configureVersion(5, 1);
    // The call still reports success, but the name stays "auto" because nothing resolved it.
    EXPECT_EQ(resolve(u"auto", false), std::make_pair(true, std::u16string(u"auto")));
}
