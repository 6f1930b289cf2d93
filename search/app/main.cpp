// QuorvelSearch: search the print server's printers and install or remove
// their queues through the client service.
#include <QApplication>
#include <QPointer>
#include <cstdio>
#include <iostream>

#include "libs/gui/DisplayCheck.h"
#include "libs/gui/EndProgram.h"
#include "libs/gui/ProductIcon.h"
#include "libs/gui/QtTranslation.h"
#include "libs/gui/QuitOnStopSignals.h"
#include "search/app/QtSearchUi.h"
#include "search/app/SearchDialog.h"
#include "search/core/SearchProgram.h"
#include "search/core/SearchStrings.h"

int main(int argc, char** argv) {
    using namespace quorvel::search;
    const SearchCommandLine commandLine = parseSearchCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto exitCode =
            quorvel::os::answerDesktopCommandLine(commandLine, "QuorvelSearch", searchUsage(), std::cout, std::cerr))
        return *exitCode;
    quorvel::gui::sayWhenNoDisplay("QuorvelSearch");
    QApplication app(argc, argv);
    quorvel::gui::useProductIcon(app);
    // SIGINT and SIGTERM close the windows and end the program as usual.
    const auto stopSignals = quorvel::gui::quitOnStopSignals(app);
    // The language first: start-up's own boxes already use its texts.
    selectSearchLanguage();
    quorvel::gui::useQtTranslationOfProgram();
    QtSearchUi ui;
    LocationState state;
    // The dialog exists only after start-up; a second start before that
    // finds nothing to bring to the front.
    QPointer<SearchDialog> dialog;
    std::unique_ptr<SingleInstance> instance;
    const StartUp start = initInstance(commandLine, state, ui, [&dialog] {
        QMetaObject::invokeMethod(qApp, [&dialog] {
            if (dialog) dialog->comeToFront();
        }, Qt::QueuedConnection);
    }, instance);
    if (start == StartUp::handedOver) return 0;
    if (start == StartUp::failed) return 1;
    SearchDialog window(state, ui);
    dialog = &window;
    window.show();
    window.initDialog();
    window.exec();
    dialog = nullptr;
    instance.reset();
    // Job threads still at work end with the process.
    quorvel::gui::endProgram(0);
}
