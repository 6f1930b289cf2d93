#pragma once
// Everything the server requests, dialogs and background tasks add to the
// tray program, in one call for its main():
//   program.setExtensions(makeTrayExtensions(program, options));
// and the tray icon's menu:
//   TrayMenuController menu(icon, program, options);
#include <QObject>
#include <functional>
#include <memory>

#include "client/core/TrayProgram.h"
#include "client/requests/TrayMenu.h"

class QSystemTrayIcon;
class QMenu;

namespace quorvel::tray {

struct TrayWiringOptions {
    // Ends the program (the redundancy dialog's lost printer).
    std::function<void(int)> exitProgram;
    // Dismisses the open HTML message box (guest print).
    std::function<void()> closeOpenMessageBox;
};

TrayExtensions makeTrayExtensions(TrayProgram& program, const TrayWiringOptions& options = {});

// Client billing as the tray menu and icon open it.
void openClientBillingFromTray(TrayProgram& program);

// The icon's context menu (rebuilt at each right click, so the log-out item
// follows authenticatedBySession) and its double click.
class TrayMenuController : public QObject {
    Q_OBJECT
public:
    TrayMenuController(QSystemTrayIcon* icon, TrayProgram& program);
    ~TrayMenuController() override;
    const TrayMenuModel& model() const { return model_; }
    // The menu as it would show now (tests).
    QMenu* menu() const { return menu_.get(); }
    void rebuild();
    void command(uint32_t id);
    void defaultAction();

private:
    QSystemTrayIcon* icon_;
    TrayProgram& program_;
    TrayMenuModel model_;
    TrayCommandServices services_;
    std::unique_ptr<QMenu> menu_;
};

}  // namespace quorvel::tray
