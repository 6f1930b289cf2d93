/*
 * Drives CInfPrinterInstaller from an INF to an installed driver and printer, against a spooler
 * daemon that the fixture starts. A test writes the package from InfFixture.h, often with one text
 * changed, and calls installDriver. It then looks at three places: the files copied below the
 * temporary root, the values the installer keeps, and the driver record the spooler returns.
 * addPrinter comes after installDriver, since the printer needs its driver and takes the print
 * processor named in the INF.
 */
#include "service/queues/drivers/InfPrinterInstaller.h"

#include <gtest/gtest.h>

#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/DriverPackageInfo.h"
#include "service/queues/drivers/tests/InfFixture.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace drivers_test;
namespace spl = platform::spooler;

namespace {

// Asks twice, as the spooler interface expects: the first call passes size 0 just to learn the
// needed size, so its result is ignored, and the second fetches the records. A failed second call
// and an unknown name both give nullopt.
std::optional<spl::DriverInfo> findDriver(const std::u16string& name) {
    std::vector<spl::DriverInfo> drivers;
    uint32_t needed = 0, count = 0;
    (void)spl::enumPrinterDrivers(u"", u"", 6, &drivers, 0, &needed, &count);
    // Empties the list so that the result holds nothing but the second call's records.
    drivers.clear();
    if (spl::enumPrinterDrivers(u"", u"", 6, &drivers, needed, &needed, &count) != 0) return std::nullopt;
    for (auto& d : drivers)
        if (d.pName == name) return d;
    return std::nullopt;
}

// Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name comes
// back whole.
std::string fileName(const std::u16string& windowsPath) {
    return platform::text::toUtf8(windowsPath.substr(windowsPath.find_last_of(u'\\') + 1), platform::text::substitute);
}

// root_ is declared before spooler_, so the temporary root exists before the daemon is started and
// is removed after the daemon object is gone. Keep this order.
class InfInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        // addPrinter names this port, so it has to exist before a test body runs.
        ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_1", "127.0.0.1", 9), 0u);
        // Destination 66000, the package's default, leads here on an x64 machine.
        driverDir_ = root_.path() / "drives/c/Windows/System32/spool/drivers/x64";
    }
    quorvel::testing::TempRoot root_;
    quorvel::testing::SpoolerDaemon spooler_;
    fs::path driverDir_;
};

}  // namespace

TEST_F(InfInstaller, InstallsTheDriverWithItsFilesAndAPrinter) {
    writeAcmePackage(root_.path());
    CInfPrinterInstaller installer;
    std::u16string message;
    ASSERT_TRUE(installer.installDriver(u"C:\\pkg\\acme.inf", u"Acme Laser", 1, &message))
        << platform::text::toUtf8(message, platform::text::substitute)
        << platform::text::toUtf8(installer.message(), platform::text::substitute);
    EXPECT_EQ(message, u"Driver Installed Successfully");
    // Files: the amd64 disk path, a disk subfolder, a renamed file, three target directories.
    EXPECT_EQ(readFile(driverDir_ / "acmedrv.dll"), "driver");
    // [SourceDisksFiles] puts this file on disk 1 in subfolder res. The path of disk 1 comes from
    // [SourceDisksNames.amd64], so the source is x64\res\acmeres.dll; the undecorated section
    // would have led to \wrong.
    EXPECT_EQ(readFile(driverDir_ / "acmeres.dll"), "resources");
    // The entry "acme.gpd,acme_src.gpd" gives the target name first and the source name second.
    // Disk 2 has no path, so the source lies next to the INF.
    EXPECT_EQ(readFile(driverDir_ / "acme.gpd"), "gpd data");
    // SYS_FILES goes to 66002, the system directory, and PROC_FILES to 66001, the print processor
    // directory.
    EXPECT_EQ(readFile(root_.path() / "drives/c/Windows/System32/acmesys.dll"), "system file");
    EXPECT_EQ(readFile(root_.path() / "drives/c/Windows/System32/spool/prtprocs/x64/acmeproc.dll"), "print processor");
    // The length is given because the names are separated by NUL, which would otherwise end the
    // literal: 12 + 11 + 12 + 9 = 44 characters with their terminators. acmedrv.dll is named twice
    // in the INF, by @acmedrv.dll and in ACME_FILES, but is listed once. The files for the other
    // two directories are not part of the list.
    EXPECT_EQ(installer.dependentFiles(), std::u16string(u"acmedrv.dll\0acmeui.dll\0acmeres.dll\0acme.gpd\0", 44));
    EXPECT_EQ(installer.hardwareId(), u"ACME_HW1");

    const auto d = findDriver(u"Acme Laser");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cVersion, 3u);
    EXPECT_EQ(fileName(d->pDriverPath), "acmedrv.dll");
    EXPECT_EQ(fileName(d->pConfigFile), "acmeui.dll");
    EXPECT_EQ(fileName(d->pDataFile), "acme.gpd");
    EXPECT_EQ(d->pDependentFiles.size(), 4u);
    // Provider is written as %Acme% and resolves to "Acme Corp" through [Strings]. The
    // manufacturer name below is the plain "Acme" and not that text.
    EXPECT_EQ(d->pszProvider, u"Acme Corp");
    EXPECT_EQ(d->pszMfgName, u"Acme");
    EXPECT_EQ(d->pszHardwareID, u"ACME_HW1");
    EXPECT_TRUE(d->pMonitorName.empty());
    EXPECT_EQ(d->pDefaultDataType, u"RAW");
    // The four parts of 6.2.9200.16384 take 16 bits each, with the major number on top.
    EXPECT_EQ(d->dwlDriverVersion, (6ull << 48) | (2ull << 32) | (9200ull << 16) | 16384ull);
    // The value counts units of 100 ns since 1601: 12987043200 seconds, of which 11644473600 lie
    // before 1970.
    EXPECT_EQ(d->ftDriverDate, 129870432000000000ull);  // 2012-07-18 00:00 UTC

    ASSERT_TRUE(installer.addPrinter(u"Acme Laser", u"IP_1", u"Office"));
    EXPECT_EQ(installer.message(), u"Printer Installed Successfully");
    spl::ScopedPrinter printer;
    ASSERT_EQ(spl::openPrinter(u"Office", printer.put(), nullptr), 0u);
    spl::PrinterInfo info;
    uint32_t needed = 0;
    (void)spl::getPrinter(printer.get(), 2, &info, 0, &needed);
    ASSERT_EQ(spl::getPrinter(printer.get(), 2, &info, needed, &needed), 0u);
    EXPECT_EQ(info.pDriverName, u"Acme Laser");
    // The print processor comes from the INF's PrintProcessor entry, kept by the installer since
    // installDriver.
    EXPECT_EQ(info.pPrintProcessor, u"AcmeProc");
    EXPECT_EQ(info.pPortName, u"IP_1");

    // A second install finds the print processor installed already.
    CInfPrinterInstaller again;
    EXPECT_TRUE(again.installDriver(u"C:\\pkg\\acme.inf", u"Acme Laser", 1));
    EXPECT_FALSE(again.addPrinter(u"Acme Laser", u"IP_1", u"Office"));  // the name is taken
}

// The package search leaves the thread in the last language it read the INF
// in, the file's first strings section: with [Strings.0409] before
// [Strings.0407] that is English, so the installer that reads the INF next
// finds the model under its English name.
TEST_F(InfInstaller, ThePackageSearchLeavesTheFirstStringsSectionsLanguage) {
    // The model name becomes a string token, so whether "Acme Laser" is found now depends on the
    // thread's language.
    const std::string inf = acmeInfWith("\"Acme Laser\" = ACME_LASER, ACME_HW1", "%Laser% = ACME_LASER, ACME_HW1");
    writeAcmePackage(root_.path(), inf +
                                       "[Strings.0409]\nLaser=\"Acme Laser\"\n"
                                       "[Strings.0407]\nLaser=\"Acme Laserdrucker\"\n");
    // Starts from a language that the INF has no section for, so that English afterwards can only
    // be the work of the search.
    platform::setupapi::setThreadLocale(0x040C);
    DriverPackageInfo info;
    const std::u16string found = info.findDriverPackageInf(u"Acme Laser", u"C:\\pkg", true, true);
    ASSERT_EQ(found, u"C:\\pkg\\acme.inf");
    EXPECT_EQ(platform::setupapi::threadLanguage(), 0x0409);
    CInfPrinterInstaller installer;
    std::u16string message;
    EXPECT_TRUE(installer.installDriver(found, u"Acme Laser", 1, &message))
        << platform::text::toUtf8(message, platform::text::substitute);
    // Leaves the thread in English for the tests that follow.
    platform::setupapi::setThreadLocale(0x0409);
}

TEST_F(InfInstaller, DefaultsOfAThinInstallSection) {
    // Replaces date and version together: the date is in an order the installer does not read, and
    // the version has two parts instead of four.
    writeAcmePackage(root_.path(), acmeInfWith("DriverVer=07/18/2012,6.2.9200.16384", "DriverVer=2012-07-18,1.2"));
    // The driver's files are named after the install section.
    writeFile(driverDir_ / "ACME_THIN", "thin driver");
    CInfPrinterInstaller installer;
    ASSERT_TRUE(installer.installDriver(u"C:\\pkg\\acme.inf", u"Acme Thin", 1))
        << platform::text::toUtf8(installer.message(), platform::text::substitute);
    EXPECT_EQ(installer.defaultDataType(), u"RAW");  // 30 characters do not fit
    // [ACME_THIN] has no PrintProcessor entry, so the default is used.
    EXPECT_EQ(installer.printProcessor(), u"WinPrint");
    const auto d = findDriver(u"Acme Thin");
    ASSERT_TRUE(d);
    // Neither driver nor data file: the install section's name; configuration: the driver file.
    EXPECT_EQ(fileName(d->pDriverPath), "ACME_THIN");
    EXPECT_EQ(fileName(d->pDataFile), "ACME_THIN");
    EXPECT_EQ(fileName(d->pConfigFile), "ACME_THIN");
    EXPECT_EQ(d->ftDriverDate, 0u);  // "2012-07-18" reads month 2012
    // Version parts that are not given count as 0, so 1.2 is stored as 1.2.0.0.
    EXPECT_EQ(d->dwlDriverVersion, (1ull << 48) | (2ull << 32));
}

TEST_F(InfInstaller, RefusalsAndTheirMessages) {
    struct Case {
        const char* what;
        std::string inf;
        const char16_t* model;
        int refusePnp;
        const char16_t* message;
    };
    // Each case but the first two changes one spot of the INF to stop the installer at a different
    // step. acmeInfWith replaces the first match and returns the text unchanged when there is
    // none, so the search text must follow the fixture exactly. "Other class" keeps the printer
    // GUID and is still refused, so a wrong class name is enough; "no class" has to remove both
    // lines.
    const Case cases[] = {
        {"unknown model", acmeInf(), u"Acme Other", 1, u"Model not found in INF file."},
        {"pnp model", acmeInf(), u"Acme PnP", 1, u"Specified Printer Model is PnP."},
        {"other class", acmeInfWith("Class=Printer", "Class=Printers"), u"Acme Laser", 1,
         u"INF File does not have printer info or might have PNP printers."},
        {"no class", acmeInfWith("Class=Printer\nClassGUID={4D36E979-E325-11CE-BFC1-08002BE10318}\n", ""),
         u"Acme Laser", 1, u"Invalid INF File"},
        {"no manufacturers", acmeInfWith("[Manufacturer]", "[NoManufacturer]"), u"Acme Laser", 1,
         u"Manufacturer section not defined in INF file."},
        {"no copy files", acmeInfWith("CopyFiles = @acmedrv.dll, ACME_FILES", "Copy = @acmedrv.dll, ACME_FILES"),
         u"Acme Laser", 1, u"Install section is either incorrect or not defined for current OS in INF file."},
        {"file not on any disk", acmeInfWith("acmeres.dll = 1,res", "other.dll = 1"), u"Acme Laser", 1,
         u"File Not Found in INF SourceDisksFile Section"},
        {"disk not named", acmeInfWith("acme_src.gpd = 2", "acme_src.gpd = 3"), u"Acme Laser", 1,
         u"File Path Not Found in INF SourceDisksNames Section"},
        {"data section empty", acmeInfWith("DataSection = ACME_DATA", "DataSection = SYS_MISSING"), u"Acme Laser", 1,
         u"DataSetion section not found in INF File(s)."},
        {"include missing", acmeInfWith("DataSection = ACME_DATA", "DataSection = ACME_DATA\nInclude = missing.inf"),
         u"Acme Laser", 1, u"INF File not found which specified in Include directive of Install Section."},
        {"copy inf missing", acmeInfWith("DataSection = ACME_DATA", "DataSection = ACME_DATA\nCopyInf = missing.inf"),
         u"Acme Laser", 1, u"INF File not found which specified in CopyInf directive."},
    };
    for (const auto& c : cases) {
        // Both folders are cleared first, so files of an earlier case can neither satisfy the next
        // one nor hide a missing source.
        fs::remove_all(root_.path() / "drives/c/pkg");
        fs::remove_all(driverDir_);
        writeAcmePackage(root_.path(), c.inf);
        CInfPrinterInstaller installer;
        std::u16string message;
        EXPECT_FALSE(installer.installDriver(u"C:\\pkg\\acme.inf", c.model, c.refusePnp, &message)) << c.what;
        EXPECT_EQ(platform::text::toUtf8(message, platform::text::substitute),
                  platform::text::toUtf8(c.message, platform::text::substitute))
            << c.what;
        // A refusal must also leave the spooler without a driver of that name.
        EXPECT_FALSE(findDriver(c.model)) << c.what;
    }
    // Nothing of a refused copy reached the driver directory.
    EXPECT_FALSE(fs::exists(driverDir_ / "acmedrv.dll"));
    // Without the refusal the PnP model installs.
    fs::remove_all(root_.path() / "drives/c/pkg");
    // ACME_PNP is listed under ExcludeFromSelect, which blocks the model only while the third
    // argument of installDriver is 1.
    writeAcmePackage(root_.path());
    CInfPrinterInstaller pnp;
    EXPECT_TRUE(pnp.installDriver(u"C:\\pkg\\acme.inf", u"Acme PnP", 0))
        << platform::text::toUtf8(pnp.message(), platform::text::substitute);
    CInfPrinterInstaller missing;
    std::u16string message;
    EXPECT_FALSE(missing.installDriver(u"C:\\pkg\\none.inf", u"Acme Laser", 0, &message));
    // The text is left open here; what counts is that a missing INF is reported with some message.
    EXPECT_FALSE(message.empty());
}

TEST_F(InfInstaller, DestinationSubfoldersMayNotClimbOut) {
    // From Windows\System32 three steps up lead past drives/c, so the file would land in
    // drives/escape. The second check below covers a climb that stops at the root of C:.
    writeAcmePackage(root_.path(), acmeInfWith("SYS_FILES = 66002", "SYS_FILES = 66002,..\\..\\..\\escape"));
    CInfPrinterInstaller installer;
    EXPECT_FALSE(installer.installDriver(u"C:\\pkg\\acme.inf", u"Acme Laser", 1));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/escape"));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/c/escape/acmesys.dll"));
    // acmedrv.dll has a proper target of its own, yet it is not copied either: one bad destination
    // refuses the whole installation.
    EXPECT_FALSE(fs::exists(driverDir_ / "acmedrv.dll"));
}

TEST_F(InfInstaller, DependentFilesCompareWholeNames) {
    // "drv.dll" is part of "acmedrv.dll" but another file.
    std::string inf = acmeInfWith("acmedrv.dll\n\n[SYS_FILES]", "acmedrv.dll\ndrv.dll\n\n[SYS_FILES]");
    // Replacing zero characters inserts the line, which places drv.dll on disk 2, next to the INF.
    // Without it the installer would refuse the file as being on no disk.
    inf.replace(inf.find("acme_src.gpd = 2"), 0, "drv.dll = 2\n");
    writeAcmePackage(root_.path(), inf);
    writeFile(root_.path() / "drives/c/pkg/drv.dll", "other");
    CInfPrinterInstaller installer;
    ASSERT_TRUE(installer.installDriver(u"C:\\pkg\\acme.inf", u"Acme Laser", 1))
        << platform::text::toUtf8(installer.message(), platform::text::substitute);
    // The NUL on both sides makes this match a whole entry; "drv.dll" alone would also be found
    // inside "acmedrv.dll". The length is 1 + 7 + 1 = 9.
    EXPECT_NE(installer.dependentFiles().find(std::u16string(u"\0drv.dll\0", 9)), std::u16string::npos);
    EXPECT_EQ(readFile(driverDir_ / "drv.dll"), "other");
}
