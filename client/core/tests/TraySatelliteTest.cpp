// The tray program's texts from a satellite library: translated where the
// satellite has a text, the program's own text elsewhere.
#include <gtest/gtest.h>

#include "client/core/TrayStrings.h"
#include "foundation/src/system/SatelliteResourceDll.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;
namespace fs = std::filesystem;

TEST(TraySatelliteTest, SatelliteTextsReplaceOwnTextsTheyHave) {
    quorvel::testing::TempRoot root;
    const fs::path program = root.path() / "QuorvelClient";
    fs::copy_file(TEST_SATELLITE_DEU, root.path() / "QuorvelClientDEU.so");
    quorvel::os::CSatelliteResourceDll satellite(0x0409, program);
    EXPECT_EQ(satelliteModule(satellite), nullptr);

    ASSERT_TRUE(satellite.loadLanguage(0x0407));
    std::shared_ptr<const StringModule> module = satelliteModule(satellite);
    ASSERT_NE(module, nullptr);
    setLanguageModule(module);
    EXPECT_EQ(loadString(IDS_TRAY_TIP), u"Quorvel (Deutsch)");
    // The menu's texts are the table's too, so the satellite's translation shows.
    EXPECT_EQ(loadString(179), u"Kostenstelle angeben");
    EXPECT_EQ(loadString(IDS_YES), u"Yes");
    EXPECT_EQ(loadString(IDS_REDUNDANCY_DLG_TITLE), u"%PRINTJOB%");
    EXPECT_EQ(module->size(), ownStrings().size());
    setLanguageModule(nullptr);
}
