/*
 * Sets up a real printer in a running spooler and hands out properties windows that show it. The
 * constructor of Impl does the shared work once: port, printer, location and comment, and a
 * lengthened string table if asked for. Each call of make then loads the printer again into a new
 * dialog, opened at the page the scene name stands for. The string table is set outside the
 * object, so the destructor has to put it back.
 */
#include "service/queues/drivers/tests/PrinterPropertiesScenes.h"

#include <QTabWidget>
#include <cstdlib>

#include "libs/gui/LongTexts.h"
#include "service/queues/drivers/PrinterPropertiesDialog.h"
#include "service/queues/drivers/PrinterUiStrings.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace client::scenes {

struct PrinterPropertiesScenes::Impl {
    // Declared before the spooler, so it is constructed first and destroyed last: the daemon is
    // gone before its root is.
    quorvel::testing::TempRoot root;
    quorvel::testing::SpoolerDaemon spooler;

    explicit Impl(Texts texts) {
        // A constructor cannot report a failed step by return value, and the picture program uses
        // this class outside any test, so a failed setup ends the process.
        if (!spooler.running() || quorvel::testing::addTcpPort(u"IP_10.20.3.41", "127.0.0.1", 9) != 0 ||
            quorvel::testing::addPrinter(printer(), u"IP_10.20.3.41") != 0)
            std::abort();
        PrinterProperties properties;
        if (properties.load(printer()) != 0) std::abort();
        properties.edits.location = u"Stockholm HQ, floor 3, east wing by the kitchen";
        properties.edits.comment = u"A3 colour, stapling, secure release; paper and toner in the cupboard beside it";
        if (properties.save() != 0) std::abort();
        if (texts == Texts::Longest) {
            auto strings = std::make_shared<std::map<uint32_t, std::u16string>>();
            for (const auto& [id, own] : ownPrinterUiStrings()) (*strings)[id] = quorvel::gui::lengthened(own);
            setPrinterUiStrings(strings);
        }
    }

    ~Impl() { setPrinterUiStrings(nullptr); }

    Scene window(int page) {
        // The dialog is declared after the properties it is built from, so it is destroyed before
        // them.
        struct Owned {
            PrinterProperties properties;
            std::unique_ptr<PrinterPropertiesDialog> dialog;
        };
        auto owned = std::make_shared<Owned>();
        if (owned->properties.load(printer()) != 0) return {};
        owned->dialog = std::make_unique<PrinterPropertiesDialog>(owned->properties);
        owned->dialog->showBoxes = false;
        owned->dialog->pages()->setCurrentIndex(page);
        // The Scene carries the owner beside the plain window pointer, so the dialog lives as long
        // as that owner is held.
        return Scene{owned, owned->dialog.get()};
    }
};

PrinterPropertiesScenes::PrinterPropertiesScenes(Texts texts) : impl_(std::make_unique<Impl>(texts)) {}
PrinterPropertiesScenes::~PrinterPropertiesScenes() = default;

const std::u16string& PrinterPropertiesScenes::printer() {
    static const std::u16string name = u"FM-STO-HQ-F3-East-Colour-01";
    return name;
}

const std::vector<std::string>& PrinterPropertiesScenes::names() {
    static const std::vector<std::string> n = {"printer-properties", "printer-properties-settings"};
    return n;
}

// The numbers are tab indexes of the dialog, so reordering its pages changes what a scene shows.
// The names must match those in names().
Scene PrinterPropertiesScenes::make(const std::string& name) {
    if (name == "printer-properties") return impl_->window(0);
    if (name == "printer-properties-settings") return impl_->window(3);
    return {};
}

}  // namespace client::scenes
