// QuorvelClient: the tray program of one user session.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "client/app/HtmlMsgBox.h"
#include "client/app/QtTrayUi.h"
#include "client/core/TrayProgram.h"
#include "client/dialogs/TrayWiring.h"
#include "foundation/src/logging/EventLog.h"

namespace {
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }
}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel::tray;
    const TrayCommandLine commandLine = parseTrayCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!commandLine.error.empty()) {
        std::cerr << commandLine.error << "\n" << trayUsage();
        return 2;
    }
    if (commandLine.help) {
        std::cout << trayUsage();
        return 0;
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QtTrayUi ui;
    if (commandLine.testMode) {
        initTrayLogging();
        runTestMode(ui);
        return 0;
    }
    TrayProgram program(ui);
    TrayWiringOptions wiring;
    wiring.exitProgram = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    // Called from worker threads: the open box is cancelled on the GUI thread.
    wiring.closeOpenMessageBox = [&app] {
        QMetaObject::invokeMethod(&app, [] { closeOpenMessageBox(); }, Qt::QueuedConnection);
    };
    program.setExtensions(makeTrayExtensions(program, wiring));
    program.initInstance(true);
    program.startThreads();
    TrayMenuController menu(ui.trayIcon(), program);

    // SIGTERM and SIGINT end the session's program like a log-off.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&app] {
        if (stopRequested) app.quit();
    });
    poll.start(200);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&program] {
        // Open boxes answer their waiting threads before the sessions end.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<HtmlMsgBox*>(w)) w->close();
        }
        program.shutdownClient();
    });
    const int code = app.exec();
    // Threads still waiting for the user end with the process.
    std::fflush(nullptr);
    std::_Exit(code);
}
