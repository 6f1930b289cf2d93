#pragma once
// The tray program's windows filled as users meet them, for the layout test
// and the pictures: a temporary system root, the fake print server answering
// the billing windows, and the texts servers send (long account names, a
// 40-entry billing list, a long document name, a message with a link).
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "libs/gui/DialogLook.h"

namespace quorvel::testing {
class FakePrintServer;
}

namespace quorvel::tray::scenes {

enum class Texts {
    // The program's own texts.
    English,
    // Every text lengthened as translations lengthen them (LongTexts.h), and
    // where a window shows a message of the string table, the longest one.
    Longest,
};

using quorvel::gui::Scene;

// Needs the check application (DialogLook.h). Sets the texts for its life.
class ClientScenes {
public:
    explicit ClientScenes(Texts texts);
    ~ClientScenes();
    ClientScenes(const ClientScenes&) = delete;
    ClientScenes& operator=(const ClientScenes&) = delete;

    // tray-menu, billing, billing-picker, billing-picker-browse, pin-code,
    // credential-prompt, follow-print, message-box.
    static const std::vector<std::string>& names();
    // What the desktop shows, drawn and checked for layout faults but not a
    // window of the keyboard's: tray-icon (its menu open), job-held and
    // job-printed (the print server's balloons of the main road).
    static const std::vector<std::string>& desktopNames();
    // The window of a scene, filled and not yet shown; null for an unknown name.
    Scene make(const std::string& name);
    // The print server the windows talk to.
    testing::FakePrintServer& server();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::tray::scenes
