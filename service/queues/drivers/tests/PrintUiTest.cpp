/*
 * Installs printers the way printui does and checks in a running spooler what came of it. The
 * first test calls runPrintUiEntry directly with the switches. The others use the client functions
 * that take the longer way through the configuration helper, which is looked up in the folder
 * given by the InstallDir registry value. The Acme package and the port IP_1 are set up for each
 * test, the helper only where a test asks for it.
 */
#include <gtest/gtest.h>

#include "platform/registry/Registry.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/PrintUiCommand.h"
#include "service/queues/drivers/PrintUiInstall.h"
#include "service/queues/drivers/tests/InfFixture.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace drivers_test;
namespace spl = platform::spooler;

namespace {

// Opening by name serves as the test, so any failure to open counts as "not there".
bool printerExists(const std::u16string& name) {
    spl::ScopedPrinter p;
    return spl::openPrinter(name, p.put(), nullptr) == 0;
}

// SetUp leaves the helper out on purpose: a test calls installHelper() itself, which lets the last
// test run without one.
class PrintUiRoute : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_1", "127.0.0.1", 9), 0u);
        writeAcmePackage(root_.path());
    }
    // The install folder holds the configuration helper (its launcher form).
    void installHelper() {
        const fs::path dir = root_.path() / "drives/c/Program Files/Quorvel";
        fs::create_directories(dir);
        // The link has no .exe, although the command line built for the helper names
        // quorvelconfig.exe.
        fs::create_symlink(LAUNCHER_PATH, dir / "quorvelconfig");
        // The stored folder ends in a backslash because the program name is appended to it
        // directly. The doubled backslashes are the escapes of the .reg format.
        ASSERT_EQ(platform::registry::importRegText(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Quorvel]
"InstallDir"="C:\\Program Files\\Quorvel\\"
)"),
                  0u);
    }
    quorvel::testing::TempRoot root_;
    quorvel::testing::SpoolerDaemon spooler_;
};

}  // namespace

TEST_F(PrintUiRoute, PrintUiEntryInstallsThroughTheSpooler) {
    std::u16string message;
    // One call does both steps: it installs the driver from the INF and then creates the printer
    // on port IP_1.
    ASSERT_EQ(client::runPrintUiEntry({u"/z", u"/if", u"/q", u"/b", u"Office", u"/r", u"IP_1", u"/m", u"Acme Laser",
                                       u"/f", u"C:\\pkg\\acme.inf"},
                                      &message),
              0u)
        << platform::text::toUtf8(message, platform::text::substitute);
    EXPECT_TRUE(printerExists(u"Office"));
    // /u puts another printer on the installed driver without an INF.
    EXPECT_EQ(client::runPrintUiEntry({u"/if", u"/u", u"/b", u"Office 2", u"/r", u"IP_1", u"/m", u"Acme Laser", u"/f",
                                       u""}),
              0u);
    EXPECT_TRUE(printerExists(u"Office 2"));
    struct Case {
        std::vector<std::u16string> args;
        uint32_t rc;
    };
    // A model that is neither installed nor offered by the given INF is an unknown driver. A
    // missing /m, a switch without its value, an unknown switch and a line without an action are
    // invalid parameters.
    const Case bad[] = {
        {{u"/if", u"/b", u"X", u"/r", u"IP_1", u"/m", u"Unknown Model"}, platform::win::ERROR_UNKNOWN_PRINTER_DRIVER},
        {{u"/if", u"/b", u"X", u"/r", u"IP_1", u"/m", u"Acme Other", u"/f", u"C:\\pkg\\acme.inf"},
         platform::win::ERROR_UNKNOWN_PRINTER_DRIVER},
        {{u"/if", u"/b", u"X", u"/r", u"IP_1"}, platform::win::ERROR_INVALID_PARAMETER},
        {{u"/if", u"/b"}, platform::win::ERROR_INVALID_PARAMETER},
        {{u"/if", u"/x"}, platform::win::ERROR_INVALID_PARAMETER},
        {{u"/b", u"X"}, platform::win::ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : bad) EXPECT_EQ(client::runPrintUiEntry(c.args), c.rc);
    // The failing calls with a usable name all used X, so one check shows that none of them left a
    // printer behind.
    EXPECT_FALSE(printerExists(u"X"));
    EXPECT_EQ(client::runPrintUiEntry({u"/dl", u"/n", u"Office 2"}), 0u);
    EXPECT_FALSE(printerExists(u"Office 2"));
}

TEST_F(PrintUiRoute, InstallsThroughTheConfigurationHelper) {
    // The calls below build on each other: the second passes no folder and works because the first
    // has installed the driver.
    installHelper();
    // From the package folder: the INF that offers the model is found.
    EXPECT_TRUE(client::installPrinterWithExistingDriver(u"Office", u"Acme Laser", u"C:\\pkg", 0, true, u"IP_1"));
    // On the driver now installed.
    EXPECT_TRUE(client::installPrinterWithExistingDriver(u"Office 2", u"Acme Laser", u"", 2, false, u"IP_1"));
    // From an INF path.
    EXPECT_TRUE(client::installPrinterWithInfDriver(u"Office 3", u"Acme PnP", u"C:\\pkg\\acme.inf", 1, u"IP_1"));
    // A model no INF offers, and the inbox INF that is not there.
    EXPECT_FALSE(client::installPrinterWithExistingDriver(u"Office 4", u"Nobody", u"C:\\pkg", 0, true, u"IP_1"));
    // Fails since the temporary root holds no inbox INF; the earlier installs do not help, as the
    // model is a different one.
    EXPECT_FALSE(client::installPrinterWithInboxDriver(u"Office 5", u"Generic Laser", u"IP_1"));
    // A name that would break the command line runs nothing.
    EXPECT_FALSE(client::installPrinterWithInfDriver(u"Off\" /f \"x", u"Acme Laser", u"C:\\pkg\\acme.inf", 0, u"IP_1"));
}

TEST_F(PrintUiRoute, WithoutTheHelperNothingIsInstalled) {
    // With neither the InstallDir value nor the helper in place there is nothing to start, so the
    // call must report failure even though package, model and port are fine.
    EXPECT_FALSE(client::installPrinterWithInfDriver(u"Office", u"Acme Laser", u"C:\\pkg\\acme.inf", 0, u"IP_1"));
    EXPECT_FALSE(printerExists(u"Office"));
}
