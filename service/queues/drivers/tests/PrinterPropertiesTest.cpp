// The printer properties of "PrintUIEntry /p" against a running spooler:
// what is read, what is written back, and who may write.
#include <gtest/gtest.h>

#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/PrintUiCommand.h"
#include "service/queues/drivers/PrinterProperties.h"
#include "service/queues/drivers/tests/OfficePrinter.h"

namespace spl = platform::spooler;
namespace win = platform::win;
using client::PrinterProperties;

namespace {

// Gives the Office printer a known device mode, so the tests can expect exact settings. read asks
// the spooler directly, which checks PrinterProperties against something other than itself.
class PrinterPropertiesTest : public drivers_test::OfficePrinterTest {
protected:
    void SetUp() override {
        drivers_test::OfficePrinterTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be looked for before going on.
        if (HasFatalFailure()) return;
        spl::DevMode d;
        d.setDeviceName(u"Office");
        // dmFields says which members of the device mode count. Collate is left out on purpose of
        // the test below, which expects no row for it.
        d.dmFields = spl::DM_ORIENTATION | spl::DM_COPIES | spl::DM_COLOR | spl::DM_DUPLEX | spl::DM_PAPERSIZE;
        d.dmOrientation = spl::DMORIENT_PORTRAIT;
        d.dmCopies = 1;
        d.dmColor = spl::DMCOLOR_COLOR;
        d.dmDuplex = spl::DMDUP_SIMPLEX;
        d.dmPaperSize = spl::DMPAPER_A4;
        spl::PrinterInfo info;
        info.pDevMode = d;
        spl::ScopedPrinter p;
        spl::PrinterDefaults all;
        all.DesiredAccess = spl::PRINTER_ALL_ACCESS;
        ASSERT_EQ(spl::openPrinter(u"Office", p.put(), &all), 0u);
        // Level 8 carries the printer's default device mode alone, so the otherwise empty info
        // does not wipe the name, port or driver.
        ASSERT_EQ(spl::setPrinter(p.get(), 8, &info, 0), 0u);
    }
    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns one. After a failure the caller gets an empty or partly filled info.
    static spl::PrinterInfo read(const std::u16string& name) {
        spl::PrinterInfo info;
        spl::ScopedPrinter p;
        EXPECT_EQ(spl::openPrinter(name, p.put(), nullptr), 0u);
        // The first getPrinter call has no buffer and only reports the size needed, which the
        // second call then passes in.
        uint32_t needed = 0;
        (void)spl::getPrinter(p.get(), 2, nullptr, 0, &needed);
        EXPECT_EQ(spl::getPrinter(p.get(), 2, &info, needed, &needed), 0u);
        return info;
    }
    static std::u16string setting(const PrinterProperties& p, const std::u16string& name) {
        for (const client::PrinterSettingRow& r : p.settings())
            if (r.name == name) return r.value;
        // A marker of its own, so that a missing row cannot be mistaken for a row with an empty
        // value.
        return u"(none)";
    }
};

}  // namespace

TEST_F(PrinterPropertiesTest, ShowsThePrinterAsTheSpoolerHoldsIt) {
    PrinterProperties p;
    ASSERT_EQ(p.load(u"office"), 0u);  // names without regard to case
    EXPECT_TRUE(p.canChange());
    // The name was asked for as "office" but comes back in the spooler's own spelling.
    EXPECT_EQ(p.edits.name, u"Office");
    EXPECT_EQ(p.driver(), u"Generic / Text Only");
    EXPECT_EQ(p.port(), u"IP_1");
    EXPECT_EQ(p.status(), u"Ready");
    EXPECT_FALSE(p.changed());
    EXPECT_EQ(setting(p, u"Orientation"), u"Portrait");
    EXPECT_EQ(setting(p, u"Paper size"), u"A4");
    EXPECT_EQ(setting(p, u"Two-sided"), u"None");
    EXPECT_EQ(setting(p, u"Print processor"), u"winprint");
    EXPECT_EQ(setting(p, u"Available"), u"Always");
    EXPECT_EQ(setting(p, u"Collate"), u"(none)");  // a field the device mode does not carry

    // Status bits by name.
    EXPECT_EQ(client::printerStatusText(spl::PRINTER_STATUS_PAUSED | spl::PRINTER_STATUS_OFFLINE), u"Paused, Offline");
    // A bit without a name is shown as a hexadecimal number instead of being dropped.
    EXPECT_EQ(client::printerStatusText(0x80000000u), u"0x80000000");

    PrinterProperties missing;
    EXPECT_NE(missing.load(u"No such printer"), 0u);
    EXPECT_FALSE(missing.loaded());
}

TEST_F(PrinterPropertiesTest, ChangesAreWrittenWithSetPrinter) {
    PrinterProperties p;
    ASSERT_EQ(p.load(u"Office"), 0u);
    p.edits.location = u"Floor 3";
    p.edits.comment = u"Near the door";
    p.edits.shared = true;
    p.edits.shareName = u"office3";
    p.edits.orientation = spl::DMORIENT_LANDSCAPE;
    p.edits.duplex = spl::DMDUP_VERTICAL;
    ASSERT_TRUE(p.changed());
    ASSERT_EQ(p.save(), 0u);
    // A successful save makes the saved values the new basis for comparison, so the same object
    // can go on being edited without another load.
    EXPECT_FALSE(p.changed());

    spl::PrinterInfo info = read(u"Office");
    EXPECT_EQ(info.pLocation, u"Floor 3");
    EXPECT_EQ(info.pComment, u"Near the door");
    EXPECT_EQ(info.pShareName, u"office3");
    EXPECT_TRUE(info.Attributes & spl::PRINTER_ATTRIBUTE_SHARED);
    EXPECT_EQ(info.pPortName, u"IP_1");
    ASSERT_TRUE(info.pDevMode.has_value());
    EXPECT_EQ(info.pDevMode->dmOrientation, spl::DMORIENT_LANDSCAPE);
    EXPECT_EQ(info.pDevMode->dmDuplex, spl::DMDUP_VERTICAL);
    EXPECT_EQ(info.pDevMode->dmPaperSize, spl::DMPAPER_A4);  // untouched fields stay
    // The settings rows of p follow the save too: DMDUP_VERTICAL now reads as a flip on the long
    // edge.
    EXPECT_EQ(setting(p, u"Two-sided"), u"Flip on long edge");

    // A rename, then edits that cannot be saved.
    p.edits.name = u"Office 3";
    // The same object saves the rename, and the printer is then found under its new name with its
    // location kept.
    ASSERT_EQ(p.save(), 0u);
    EXPECT_EQ(read(u"Office 3").pLocation, u"Floor 3");
    // The shared flag is still set from the first save, so an empty share name makes the edits
    // invalid.
    p.edits.shareName.clear();
    EXPECT_EQ(p.save(), win::ERROR_INVALID_PARAMETER);
    // An empty share name and an empty printer name give the same error code, so the text for the
    // user is worked out from the edits in p as well.
    EXPECT_EQ(client::printerSaveErrorText(p, win::ERROR_INVALID_PARAMETER), u"A shared printer needs a share name.");
    // The share name is put back first, so that the empty printer name is the only reason left for
    // the refusal.
    p.edits.shareName = u"office3";
    p.edits.name.clear();
    EXPECT_EQ(p.save(), win::ERROR_INVALID_PARAMETER);
    // Neither refused save reached the spooler, which still has the last good name and share name.
    EXPECT_EQ(read(u"Office 3").pShareName, u"office3");
}

TEST_F(PrinterPropertiesTest, AUserWithoutTheRightToManageOnlyReads) {
    spl::CallerScope ordinary({4242, 1, 0, 0});
    PrinterProperties p;
    ASSERT_EQ(p.load(u"Office"), 0u);
    EXPECT_FALSE(p.canChange());
    EXPECT_EQ(p.edits.name, u"Office");
    // The edits can be filled in whatever the caller's rights are. The refusal comes from save.
    p.edits.location = u"Elsewhere";
    EXPECT_EQ(p.save(), win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(client::printerSaveErrorText(p, win::ERROR_ACCESS_DENIED),
              u"You do not have the right to change this printer.");
    // Still inside the caller's scope: this user may open the printer for reading, and finds the
    // location unchanged.
    EXPECT_EQ(read(u"Office").pLocation, u"");
}

TEST(PrintUiOptions, PropertiesRequest) {
    std::u16string printer;
    EXPECT_TRUE(client::printUiPropertiesRequest({u"/p", u"/n", u"Office 3"}, printer));
    EXPECT_EQ(printer, u"Office 3");
    // The switch is taken in either case, and without "/n" the printer name is emptied, so "Office
    // 3" from the call before does not linger.
    EXPECT_TRUE(client::printUiPropertiesRequest({u"/P"}, printer));
    EXPECT_EQ(printer, u"");
    EXPECT_FALSE(client::printUiPropertiesRequest({u"/dl", u"/n", u"Office"}, printer));
    std::u16string message;
    // runPrintUiEntry does not open the window itself and answers "/p" with an error code.
    EXPECT_EQ(client::runPrintUiEntry({u"/p", u"/n", u"Office"}, &message), win::ERROR_NOT_SUPPORTED);
}
