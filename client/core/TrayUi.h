#pragma once
// What the tray program asks of its user interface. The Qt program
// implements it; tests use a recording one. Every call may come from any
// thread.
#include <cstdint>
#include <string>

namespace quorvel::tray {

class TrayUi {
public:
    virtual ~TrayUi() = default;
    // A modal HTML message box (type: message-box button and icon bits);
    // returns the pressed button's result code (0 when closed otherwise).
    virtual uint32_t showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) = 0;
    // A balloon of the tray icon; info flags 0 none, 1 info, 2 warning, 3 error.
    virtual void showTrayBalloon(const std::u16string& title, const std::u16string& text, uint32_t infoFlags) = 0;
    virtual void showTrayIcon(bool show) = 0;
    virtual void setTrayTip(const std::u16string& tip) = 0;
};

}  // namespace quorvel::tray
