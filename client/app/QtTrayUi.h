#pragma once
// The tray program's user interface on Qt: message boxes (from any thread:
// a box asked for by a worker thread opens on the GUI thread and the worker
// waits for its answer, so several boxes can be open at once) and the tray
// icon with its tooltip and balloons. While it lives, the session settings
// take the display size from the primary screen.
#include <QObject>
#include <atomic>
#include <memory>

#include "client/core/TrayUi.h"

class QSystemTrayIcon;

namespace quorvel::tray {

class QtTrayUi : public QObject, public TrayUi {
    Q_OBJECT
public:
    QtTrayUi();
    ~QtTrayUi() override;

    uint32_t showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) override;
    void showTrayBalloon(const std::u16string& title, const std::u16string& text, uint32_t infoFlags) override;
    void showTrayIcon(bool show) override;
    void setTrayTip(const std::u16string& tip) override;
    QSystemTrayIcon* trayIcon() const { return icon_; }

private:
    void recordDisplaySize();

    QSystemTrayIcon* icon_ = nullptr;
    // The primary screen's width (high half) and height (low half).
    std::shared_ptr<std::atomic<uint64_t>> displaySize_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace quorvel::tray
