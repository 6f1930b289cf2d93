#pragma once
// SIGINT and SIGTERM end a Qt program as its own close would: the open
// windows close and every event loop returns, those still to come at once,
// so that the program's normal end runs (files and pipes are cleaned up).
// Header only: the tray and the search program both use it.
#include <QApplication>

#include <memory>

#include "platform/service/Service.h"

namespace quorvel::gui {

// Create after the QApplication; keep for the life of the program.
inline std::unique_ptr<platform::service::StopSignalWatcher> quitOnStopSignals(QApplication& app) {
    return std::make_unique<platform::service::StopSignalWatcher>([&app](int) {
        QMetaObject::invokeMethod(
            &app,
            [] {
                QApplication::closeAllWindows();
                QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace quorvel::gui
