/*
 * Connects the tray program's hooks to the dialogs and request functions and runs the tray icon's
 * menu. makeTrayExtensions() returns callbacks that hold a plain pointer to the program, so the
 * program must outlive them and the detached threads they start. Billing and PIN dialogs asked for
 * by a client message get a thread each, so handling the message does not wait for the user.
 * TrayMenuController builds the menu from its model and sends a chosen entry's id back as a
 * command.
 */
#include "client/dialogs/TrayWiring.h"

#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>
#include <thread>

#include "client/app/HtmlMsgBox.h"
#include "client/dialogs/BillingDialog.h"
#include "client/dialogs/CredentialPromptDialog.h"
#include "client/dialogs/GuiThread.h"
#include "client/dialogs/PinCodeDialog.h"
#include "client/dialogs/RedundancyDialog.h"
#include "client/requests/Authentication.h"
#include "client/requests/ClientBilling.h"
#include "client/requests/PrinterBackup.h"
#include "client/requests/ServerRequests.h"
#include "client/requests/UserTasks.h"
#include "libs/gui/AccessKeys.h"

namespace quorvel::tray {

namespace {

void openDocument(const std::u16string& target) {
    const QUrl url = openableDocumentUrl(target);
    // An empty URL means the target is not to be opened, and nothing happens.
    if (!url.isEmpty()) runOnGuiThread([url] { QDesktopServices::openUrl(url); });
}

BillingEnvironment billingEnvironment(TrayProgram& program) {
    BillingEnvironment env;
    env.ui = &program.ui();
    env.host = program.defaultServerHost();
    env.port = program.defaultServerPort();
    env.billingLock = &program.billingLock;
    // Host and port are copied into the callback, so they must be set in env before this line, and
    // the callback does not depend on the local env. The session token is fetched only when the
    // dialog is run, so it is the one valid at that moment.
    env.runDialog = [host = env.host, port = env.port](const BillingDialogRequest& request) {
        runBillingDialog(request, host, port, getSessionToken());
    };
    return env;
}

// The catch covers only a thread that could not be started, which ends the program with code 1 if
// exitProgram is set. An exception inside body is raised on the new thread and does not get here,
// so body must not let one escape.
void startDetached(std::function<void()> body, const std::function<void(int)>& exitProgram) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        if (exitProgram) exitProgram(1);
    }
}

}  // namespace

void openClientBillingFromTray(TrayProgram& program) {
    openClientBilling(billingEnvironment(program), true, u"", u"", "");
}

TrayExtensions makeTrayExtensions(TrayProgram& program, const TrayWiringOptions& options) {
    // Static because the callbacks below use its address long after this function has returned.
    static QtCredentialPrompt prompt;
    TrayExtensions x;
    // The lambdas copy this pointer; capturing the program itself by value would mean copying it.
    TrayProgram* p = &program;
    const std::function<void(int)> exitProgram = options.exitProgram;

    x.processClientMessageRequest = [p, exitProgram](const ClientMessageRequest& request) {
        ServerRequestHooks hooks;
        hooks.ui = &p->ui();
        hooks.openDocument = openDocument;
        // The request is taken by value and copied again into the thread's function, because the
        // detached thread can outlast the handling of the message.
        hooks.startBilling = [p, exitProgram](BillingCodeRequest r) {
            startDetached(
                [p, r] { openClientBilling(billingEnvironment(*p), false, r.caption, r.text, r.reference); },
                exitProgram);
        };
        hooks.startPinCode = [p, exitProgram](PinCodeRequest r) {
            startDetached([p, r] { p->showPinCodeDialog(r); }, exitProgram);
        };
        AuthenticationServices auth;
        auth.prompt = &prompt;
        auth.ui = &p->ui();
        // The hooks must be complete before processClientMessageRequest() gets them.
        useAuthentication(hooks, auth);
        processClientMessageRequest(request, hooks);
    };
    x.pinCodeDialog = [p](const PinCodeRequest& request) {
        PinCodeSender sender;
        sender.host = p->defaultServerHost();
        sender.port = p->defaultServerPort();
        // Without a session table the user name and domain keep their default values.
        if (ClientSessionTable* t = p->sessionTable()) {
            sender.userName = t->settings().userName;
            sender.logonDomain = t->settings().logonDomain;
        }
        runPinCodeDialog(request, sender);
    };
    x.redundancyDialog = [p, exitProgram](const RedundancyRequestPayload& payload) {
        // A local model is enough, because runRedundancyDialog() returns only after the dialog
        // that refers to it is gone.
        RedundancyChoiceModel model(p->redundancyList(), payload.queue, payload.jobReference, payload.documentName,
                                    p->redundancyTexts().dialogLabel, p->redundancyTexts().dialogTitle);
        runRedundancyDialog(model, exitProgram);
    };
    // The close function is copied, since options is only a reference and may not live as long as
    // the callback.
    x.monitorRequestGuestPrint = [p, close = options.closeOpenMessageBox] {
        GuestPrintOptions o;
        o.running = &p->clientRunning;
        o.stopFd = p->stopped.fd();
        o.ui = &p->ui();
        o.recreateSessions = [p] {
            // The table is looked up on each call, as it can be null.
            if (ClientSessionTable* t = p->sessionTable()) t->createAll();
        };
        o.closeOpenMessageBox = close;
        monitorRequestGuestPrint(o);
    };
    x.monitorJobsUnc = [p] {
        UncMonitorOptions o;
        o.serverHost = p->defaultServerHost();
        o.serverPort = p->defaultServerPort();
        monitorJobsUnc(o);
    };
    x.applyPerUserDevmodes = [] { applyPerUserDevmodes(); };
    x.reinstallUserPrinters = [p] { reinstallUserPrinters({}, &p->ui()); };
    x.backupUserPrinters = [] { backupUserPrinters(); };
    return x;
}

// The icon may be null: the menu and services are still set up, only the connections to the icon
// are left out. Host and port are read once here, while the callbacks of makeTrayExtensions() ask
// for them on each call.
TrayMenuController::TrayMenuController(QSystemTrayIcon* icon, TrayProgram& program)
    : icon_(icon), program_(program), model_(TrayMenuSettings::read()), menu_(std::make_unique<QMenu>()) {
    services_.ui = &program.ui();
    services_.defaultServerHost = program.defaultServerHost();
    services_.defaultServerPort = program.defaultServerPort();
    services_.openBilling = [this] { openClientBillingFromTray(program_); };
    rebuild();
    if (icon_) {
        icon_->setContextMenu(menu_.get());
        // Rebuilt each time it opens, so the entries match the state at that moment.
        connect(menu_.get(), &QMenu::aboutToShow, this, &TrayMenuController::rebuild);
        connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) defaultAction();
        });
    }
}

TrayMenuController::~TrayMenuController() {
    // The icon does not own the menu, so it must let go of it before menu_ is destroyed.
    if (icon_) icon_->setContextMenu(nullptr);
}

void TrayMenuController::rebuild() {
    // clear() also deletes the old actions, which belong to the menu, so rebuilding does not pile
    // them up.
    menu_->clear();
    for (const TrayMenuEntry& e : model_.entries(authenticatedBySession)) {
        // Copied so that the action keeps the id after the entry is gone.
        const uint32_t id = e.command;
        menu_->addAction(toQString(e.text), this, [this, id] { command(id); });
    }
    gui::giveMenuAccessKeys(menu_.get());
}

void TrayMenuController::command(uint32_t id) { onTrayMenuCommand(model_, services_, id); }

void TrayMenuController::defaultAction() { onTrayDefaultAction(model_, services_); }

}  // namespace quorvel::tray
