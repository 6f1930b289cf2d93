// QuorvelClient: the tray program of one user session.
#include <QApplication>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "client/app/HtmlMsgBox.h"
#include "client/app/QtTrayUi.h"
#include "client/core/TrayProgram.h"
#include "client/dialogs/TrayWiring.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "libs/gui/DisplayCheck.h"
#include "libs/gui/EndProgram.h"
#include "libs/gui/ProductIcon.h"
#include "libs/gui/QtTranslation.h"
#include "libs/gui/QuitOnStopSignals.h"

int main(int argc, char** argv) {
    using namespace quorvel::tray;
    const TrayCommandLine commandLine = parseTrayCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto exitCode =
            quorvel::os::answerDesktopCommandLine(commandLine, "QuorvelClient", trayUsage(), std::cout, std::cerr))
        return *exitCode;
    quorvel::gui::sayWhenNoDisplay("QuorvelClient");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    quorvel::gui::useProductIcon(app);
    // SIGINT and SIGTERM end the program like a log-off.
    const auto stopSignals = quorvel::gui::quitOnStopSignals(app);
    QtTrayUi ui;
    if (commandLine.testMode) {
        initTrayLogging();
        quorvel::gui::useQtTranslationOfProgram();
        runTestMode(ui);
        return 0;
    }
    TrayProgram program(ui);
    TrayWiringOptions wiring;
    wiring.exitProgram = [](int code) { quorvel::gui::endProgram(code); };
    // Called from worker threads: the open box is cancelled on the GUI thread.
    wiring.closeOpenMessageBox = [&app] {
        QMetaObject::invokeMethod(&app, [] { closeOpenMessageBox(); }, Qt::QueuedConnection);
    };
    program.setExtensions(makeTrayExtensions(program, wiring));
    // Chooses the program's language; Qt's own texts follow it.
    program.initInstance(true);
    quorvel::gui::useQtTranslationOfProgram();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Said once; everything but the icon, its menu and balloons works.
        const std::string text =
            "no system tray is available in this session: QuorvelClient works on without its icon";
        QUORVEL_LOG(1, quorvel::logging::LOG_TIMESTAMP, text);
        std::cerr << "QuorvelClient: " << text << std::endl;
    }
    program.startThreads();
    TrayMenuController menu(ui.trayIcon(), program);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&program] {
        // Open boxes answer their waiting threads before the sessions end.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<HtmlMsgBox*>(w)) w->close();
        }
        program.shutdownClient();
        // Its files go with the pipe loop: not left behind by the end below.
        program.waitForPipeLoop(std::chrono::seconds(5));
    });
    const int code = app.exec();
    // Threads still waiting for the user end with the process.
    quorvel::gui::endProgram(code);
}
