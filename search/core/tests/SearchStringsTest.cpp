// The search program's texts with and without a satellite library, and the
// About box's texts.
#include <gtest/gtest.h>

#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/SatelliteResourceDll.h"
#include "search/core/About.h"
#include "search/core/SearchStrings.h"
#include "testing/TempRoot.h"

using namespace quorvel::search;
namespace fs = std::filesystem;

namespace {

// The ASSERT macros need a function returning void, and a failing one leaves only this helper: the
// calling test carries on.
void setProductVersion(const std::u16string& version) {
    RegKey key;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", platform::registry::KEY_WRITE, key), 0u);
    key.close();
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"ProductVersion", version));
}

TEST(SearchStringsTest, AboutBoxInOwnLanguage) {
    quorvel::testing::TempRoot root;
    // Must run before the first setProductVersion: with no version stored, the text is just the
    // label and its trailing space.
    EXPECT_EQ(aboutText(), u"Quorvel client version ");
    setProductVersion(u"9.4.1 (build 77)");
    EXPECT_EQ(aboutMenuText(), u"&About QuorvelSearch...");
    EXPECT_EQ(aboutTitle(), u"About QuorvelSearch");
    EXPECT_EQ(aboutText(), u"Quorvel client version 9.4.1 (build 77)");
    // The version is text, never a format.
    setProductVersion(u"%s %d%n");
    EXPECT_EQ(aboutText(), u"Quorvel client version %s %d%n");
}

TEST(SearchStringsTest, SatelliteTextsComeFirstOwnTextsFillTheRest) {
    quorvel::testing::TempRoot root;
    fs::copy_file(TEST_SATELLITE_DEU, root.path() / "QuorvelSearchDEU.so");
    setProductVersion(u"9.4.1");
    {
        // Lives in a scope of its own, because the satellite's texts apply only while this object
        // exists. The check after the closing brace expects the built-in text again.
        quorvel::os::CSatelliteResourceDll satellite(0x0409, root.path() / "QuorvelSearch");
        ASSERT_TRUE(satellite.loadLanguage(0x0407));
        EXPECT_EQ(searchString(101), u"Über QuorvelSearch...");
        EXPECT_EQ(searchString(124), u"QuorvelSearch");
        // An id without a text gives an empty string, not a failure.
        EXPECT_EQ(searchString(9999), u"");
        EXPECT_EQ(aboutTitle(), u"Über QuorvelSearch");
        EXPECT_EQ(aboutText(), u"Quorvel-Client Version 9.4.1");
        // The number shown is 11000 plus the code passed, on a new line below the text: 140
        // becomes 11140.
        EXPECT_EQ(withErrorCode(searchString(101), 140), u"Über QuorvelSearch...\n(Error code: 11140)");
    }
    EXPECT_EQ(searchString(101), u"&About QuorvelSearch...");
}

}  // namespace
