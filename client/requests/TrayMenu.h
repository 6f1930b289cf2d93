#pragma once
// The tray icon's menu and default action, and the menu commands: client
// billing, log-out, self service and the search program. The Qt tray icon
// shows the items and calls back with the command ids.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/core/TrayUi.h"

namespace quorvel::tray {

enum TrayMenuItemKind : uint32_t {
    MenuClientBilling = 0,
    MenuLogout = 1,
    MenuSelfService = 2,
    MenuSearch = 3,
};
constexpr uint32_t kTrayMenuFirstCommand = 48000;

struct TrayMenuSettings {
    uint32_t trayIconMode = 0;
    bool search = false, selfService = false, billing = false, logout = false;
    bool billingBrowse = false;
    // From the machine settings.
    static TrayMenuSettings read();
};

struct TrayMenuEntry {
    uint32_t command;  // 48000 + item number
    uint32_t kind;
    std::u16string text;
};

class TrayMenuModel {
public:
    explicit TrayMenuModel(const TrayMenuSettings& settings);
    // The items to show now; log-out only while `authenticated`.
    std::vector<TrayMenuEntry> entries(bool authenticated) const;
    // The kind of a command id (kTrayMenuFirstCommand + n); false for ids
    // that no item has.
    bool kindOf(uint32_t command, uint32_t& kind) const;
    bool billingOnly() const { return billingOnly_; }
    bool searchItemShown() const { return searchItemShown_; }

private:
    std::vector<TrayMenuEntry> items_;
    bool billingOnly_ = false;
    bool searchItemShown_ = false;
};

struct TrayCommandServices {
    TrayUi* ui = nullptr;
    std::string defaultServerHost;
    uint16_t defaultServerPort = 0;
    std::function<std::string()> currentToken;                       // default: getSessionToken()
    std::function<std::string(const std::u16string&)> tokenForServer;  // default: getSessionTokenForServer()
    std::function<void()> openBilling;                               // openClientBilling(1, "", "", "")
    // Default: InstallDir + "\QuorvelSearch.exe", started detached.
    std::function<void()> startSearch;
};

// OnTrayMenuCommand: ids 48007 to 48010 by their kind; others do nothing.
void onTrayMenuCommand(const TrayMenuModel& menu, const TrayCommandServices& services, uint32_t command);
// The double click: billing when billingOnly, else the search program when
// its item is shown, else nothing.
void onTrayDefaultAction(const TrayMenuModel& menu, const TrayCommandServices& services);
// Starts "<InstallDir>\QuorvelSearch.exe" detached; false when it cannot.
bool startSearchProgram();

}  // namespace quorvel::tray
