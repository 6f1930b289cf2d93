/*
 * Builds the tray icon's menu from the registry settings and carries out a chosen command or the
 * double click. The settings decide which entries the model creates, and the model numbers them in
 * sequence, so a command id has to be turned back into a kind before anything is done. The entries
 * stay fixed after construction; only the log-out entry is filtered each time the menu is shown.
 * Tokens, the billing window and the search start come in through TrayCommandServices, where
 * tokens and search have built-in defaults.
 */
#include "client/requests/TrayMenu.h"

#include "client/core/ClientSessions.h"
#include "client/core/TrayStrings.h"
#include "client/requests/TrayText.h"
#include "client/requests/Authentication.h"
#include "foundation/src/config/CregistryClient.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::tray {


TrayMenuSettings TrayMenuSettings::read() {
    using client::CregistryClient;
    TrayMenuSettings s;
    s.trayIconMode = CregistryClient::regReadTrayIconMode();
    s.search = CregistryClient::regReadShowTrayMenuStartQuorvelSearch();
    s.selfService = CregistryClient::regReadShowTrayMenuSelfService();
    s.billing = CregistryClient::regReadShowTrayMenuClientBilling();
    s.logout = CregistryClient::regReadShowTrayMenuLogout();
    s.billingBrowse = CregistryClient::regReadClientBillingBrowse();
    return s;
}

TrayMenuModel::TrayMenuModel(const TrayMenuSettings& s) {
    // Mode 2 leaves the menu empty and both flags false, so the double click does nothing either.
    if (s.trayIconMode == 2) return;
    // Starts true and is cleared by each other item and by missing billing, so it ends true only
    // when billing is the sole entry.
    billingOnly_ = true;
    uint32_t number = 7;
    auto add = [&](uint32_t kind, std::u16string t) {
        // Numbers are given out as items are added, so an id has no fixed meaning. With only self
        // service and log-out switched on they become 48007 and 48008; with all four on, log-out
        // is 48010.
        items_.push_back(TrayMenuEntry{kTrayMenuFirstCommand + number++, kind, std::move(t)});
    };
    if (s.search) {
        searchItemShown_ = true;
        billingOnly_ = false;
        add(MenuSearch, textOr(182, u"Search for printers"));
    }
    if (s.selfService) {
        billingOnly_ = false;
        add(MenuSelfService, textOr(181, u"Manage my print jobs"));
    }
    if (s.billing)
        add(MenuClientBilling, textOr(179, u"Client billing"));
    else
        billingOnly_ = false;
    if (s.logout) {
        billingOnly_ = false;
        add(MenuLogout, textOr(180, u"Log out from Quorvel"));
    }
}

std::vector<TrayMenuEntry> TrayMenuModel::entries(bool authenticated) const {
    std::vector<TrayMenuEntry> out;
    // Leaving out log-out does not renumber the others, so the ids still match what kindOf looks
    // up.
    for (const TrayMenuEntry& e : items_)
        if (e.kind != MenuLogout || authenticated) out.push_back(e);
    return out;
}

bool TrayMenuModel::kindOf(uint32_t command, uint32_t& kind) const {
    // Searches all items, including a log-out entry that entries() currently hides. `kind` is left
    // untouched when the id is unknown.
    for (const TrayMenuEntry& e : items_)
        if (e.command == command) {
            kind = e.kind;
            return true;
        }
    return false;
}

bool startSearchProgram() {
    const std::u16string dir = client::CregistryClient::regReadInstallDir();
    // The path is put together in Windows form and then converted for the platform; if that fails
    // nothing is started.
    std::optional<platform::paths::fs::path> native = platform::paths::toNative(dir + u"\\QuorvelSearch.exe");
    if (!native) return false;
    platform::process::StartOptions options;
    options.detached = true;
    return platform::process::startDetached({native->string()}, options) == 0;
}

void onTrayMenuCommand(const TrayMenuModel& menu, const TrayCommandServices& services, uint32_t command) {
    // Four items numbered from 7 can reach 10 at most, which gives this range.
    if (command < kTrayMenuFirstCommand + 7 || command > kTrayMenuFirstCommand + 10) return;
    uint32_t kind = 0;
    if (!menu.kindOf(command, kind)) return;
    auto unreachable = [&] {
        if (services.ui) services.ui->showHtmlMessage(loadString(215), loadString(IDS_CAPTION), 0);
    };
    switch (kind) {
    case MenuClientBilling:
        if (services.openBilling) services.openBilling();
        break;
    case MenuLogout: {
        trans::CQVLCommClass comm(services.defaultServerHost, services.defaultServerPort);
        const std::string token = services.currentToken ? services.currentToken() : getSessionToken();
        bool answer = false;
        // The local flag is cleared only after the call succeeded, so when the server cannot be
        // reached the program still counts as authenticated and log-out stays on offer.
        if (comm.sendCommand57(token, answer) != 0)
            unreachable();
        else
            authenticatedBySession = false;
        break;
    }
    case MenuSelfService: {
        // Unlike log-out, which uses the default server and the current token, this goes to the
        // active server with the token kept for that server.
        const std::u16string server = client::CregistryClient::regReadActiveServer();
        const std::string host =
            platform::text::toUtf8(client::CregistryClient::regReadServerIp(server), platform::text::substitute);
        const uint16_t port = static_cast<uint16_t>(client::CregistryClient::regReadServerPort(server));
        trans::CQVLCommClass comm(host, port);
        const std::string token =
            services.tokenForServer ? services.tokenForServer(server) : getSessionTokenForServer(server);
        if (comm.sendClientCommand(token, "SELFSERVICE", 0) != 0) unreachable();
        break;
    }
    case MenuSearch:
        if (services.startSearch)
            services.startSearch();
        else
            startSearchProgram();
        break;
    default:
        break;
    }
}

void onTrayDefaultAction(const TrayMenuModel& menu, const TrayCommandServices& services) {
    if (menu.billingOnly()) {
        if (services.openBilling) services.openBilling();
    } else if (menu.searchItemShown()) {
        if (services.startSearch)
            services.startSearch();
        else
            startSearchProgram();
    }
}

}  // namespace quorvel::tray
