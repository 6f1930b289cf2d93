#pragma once
// Runs a function on the application's GUI thread and waits for it; runs it
// directly when called there.
#include <QCoreApplication>
#include <QThread>
#include <functional>

#include "libs/gui/QtText.h"

namespace quorvel::tray {

inline void runOnGuiThread(const std::function<void()>& f) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        f();
        return;
    }
    QMetaObject::invokeMethod(app, f, Qt::BlockingQueuedConnection);
}

using quorvel::gui::fromQString;
using quorvel::gui::toQString;

}  // namespace quorvel::tray
