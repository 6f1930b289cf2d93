/*
 * Puts a message handler in front of Qt's, which turns a fatal message about the platform plugin
 * or a display into a plain sentence and exit code 1, and passes other messages to the handler
 * that was there before. The program name and that earlier handler live in function-local statics,
 * so a header-only build still shares one copy.
 */
#pragma once
// A Qt program that cannot open a display says so in words and ends with
// exit code 1, instead of Qt's abort. Install before the QApplication.
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::gui {

namespace detail {

inline const char*& displayProgramName() {
    static const char* name = "program";
    return name;
}

inline QtMessageHandler& previousHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void displayMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        const std::string text = message.toStdString();
        if (text.find("platform plugin") != std::string::npos || text.find("display") != std::string::npos) {
            const char* display = std::getenv("DISPLAY");
            const char* wayland = std::getenv("WAYLAND_DISPLAY");
            std::fprintf(stderr,
                         "%s: cannot open a display (DISPLAY=%s, WAYLAND_DISPLAY=%s): start it in a graphical "
                         "session, or set QT_QPA_PLATFORM=offscreen to run it without one\n",
                         displayProgramName(), display && *display ? display : "(not set)",
                         wayland && *wayland ? wayland : "(not set)");
            // _Exit flushes nothing itself and runs no destructors, so buffered output must go out
            // here.
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
    if (QtMessageHandler previous = previousHandler()) {
        previous(type, context, message);
    } else if (type != QtDebugMsg) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

}  // namespace detail

inline void sayWhenNoDisplay(const char* program) {
    // Only the pointer is kept, so the text must live as long as the handler.
    detail::displayProgramName() = program;
    detail::previousHandler() = qInstallMessageHandler(&detail::displayMessageHandler);
}

}  // namespace quorvel::gui
