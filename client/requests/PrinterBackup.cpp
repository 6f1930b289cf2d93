/*
 * Compares the queues in the machine hive with those in the user's hive, once in each direction of
 * travel. backupUserPrinters() copies machine settings into the user's hive, and
 * reinstallUserPrinters() later reads them back and turns the differences into service requests.
 * The two share no memory: the registry values are the only link, so what one writes the other
 * must read. Registry exceptions end a pass early without reaching the caller.
 */
#include "client/requests/PrinterBackup.h"

#include <algorithm>
#include <exception>
#include <string>

#include "client/core/TrayStrings.h"
#include "client/core/TrayUi.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/Logging.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

namespace {

using client::CregistryClient;
constexpr char16_t kUserKey[] = u"SOFTWARE\\Quorvel";
constexpr uint32_t kErrorBox = 0x10;  // MB_ICONERROR

bool contains(const std::vector<std::u16string>& list, const std::u16string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void lists(std::vector<std::u16string>& machine, std::vector<std::u16string>& user) {
    CregistryClient::regListQueuesOfRoot(HKEY_LOCAL_MACHINE, machine);
    CregistryClient::regListQueues(HKEY_CURRENT_USER, user, true);
}

}  // namespace

// With queues A and B on the machine and B and C in the user's hive, C is marked as not to be
// installed, while A and B, unless they are local printers, are marked for installation and have
// their settings copied.
void backupUserPrinters() {
    try {
        std::vector<std::u16string> machine, user;
        lists(machine, user);
        // This clears only the install mark; the queue's other values are not touched here.
        for (const std::u16string& q : user)
            if (!contains(machine, q)) CregistryClient::regWriteUserQueueInstall(q, false);
        const RegRoot& m = HKEY_LOCAL_MACHINE;
        for (const std::u16string& q : machine) {
            // Local printers are neither marked nor copied, and reinstallUserPrinters() likewise
            // never asks for their removal.
            if (CregistryClient::regReadQueueLocalPrinter(q)) continue;
            CregistryClient::regWriteUserQueueInstall(q, true);
            // These are the same nine settings that reinstallUserPrinters() reads from the user's
            // hive to build its request, so a setting added to one side has to be added to the
            // other.
            CregistryClient::regWriteUserQueue(
                q, CregistryClient::regReadQueueCurrentLocalNameForRoot(m, q),
                CregistryClient::regReadQueueIpForRoot(m, q), CregistryClient::regReadQueuePortForRoot(m, q),
                CregistryClient::regReadQueueLprNameForRoot(m, q), CregistryClient::regReadQueueModelForRoot(m, q),
                CregistryClient::regReadQueueFollowPrintForRoot(m, q) ? 1 : 0,
                CregistryClient::regReadQueueNetworkPrintProtocolForRoot(m, q),
                CregistryClient::regReadQueueSecureMethodForRoot(m, q), CregistryClient::regReadQueueUriForRoot(m, q));
        }
        // Written last: if an exception ends the pass earlier, the name from the previous backup
        // stays.
        regWriteString(HKEY_CURRENT_USER, kUserKey, u"BackupDefaultPrinterName", getDefaultPrinter());
    } catch (const std::exception&) {
    }
}

// With A and B on the machine and B and C in the user's hive, the service is asked to delete A,
// unless it is a local printer, and to install C; B needs no request.
void reinstallUserPrinters(const ServicePipeSend& sendMessage, TrayUi* ui) {
    // The default sender drops the service's answer code and reply, so the pass goes on whatever
    // the service answers.
    const ServicePipeSend send = sendMessage ? sendMessage : [](const std::vector<uint8_t>& m) {
        uint8_t code = 0;
        std::u16string reply;
        sendServicePipeRequest(m.data(), m.size(), code, reply);
    };
    // Declared outside the try block so that queues collected before an exception are still shown
    // to the user.
    std::vector<std::u16string> notAsked;  // the queues that could not be asked for
    try {
        std::vector<std::u16string> machine, user;
        lists(machine, user);
        for (const std::u16string& q : machine) {
            if (contains(user, q) || CregistryClient::regReadQueueLocalPrinter(q)) continue;
            std::vector<uint8_t> m;
            if (buildReinstallPrintersDeleteRequest(m, 0, q)) send(m);
        }
        const RegRoot& u = HKEY_CURRENT_USER;
        for (const std::u16string& q : user) {
            if (contains(machine, q)) continue;
            const std::u16string printer = CregistryClient::regReadQueueCurrentLocalNameForRoot(u, q);
            std::vector<uint8_t> m;
            // A false result means the request is too long. That queue is logged and remembered,
            // and the loop goes on with the next one.
            if (buildReinstallQueueRequest(1, q, printer, CregistryClient::regReadQueueIpForRoot(u, q),
                                           CregistryClient::regReadQueueLprNameForRoot(u, q),
                                           CregistryClient::regReadQueueModelForRoot(u, q),
                                           CregistryClient::regReadQueuePortForRoot(u, q),
                                           CregistryClient::regReadQueueFollowPrintForRoot(u, q) ? 1 : 0,
                                           CregistryClient::regReadQueueNetworkPrintProtocolForRoot(u, q),
                                           CregistryClient::regReadQueueSecureMethodForRoot(u, q),
                                           CregistryClient::regReadQueueUriForRoot(u, q), m)) {
                send(m);
                continue;
            }
            const std::u16string named = u"\"" + printer + u"\" (queue " + q + u")";
            QUORVEL_LOG(1, quorvel::logging::LOG_TIMESTAMP,
                        "printer " + platform::text::toUtf8(named, platform::text::substitute) +
                            " not installed again: its settings make a request of " + std::to_string(m.size()) +
                            " bytes, more than the client service reads (" + std::to_string(kServicePipeMaxRequest) +
                            ")");
            notAsked.push_back(named);
        }
        // Comes after the install requests because the saved default may be one of the printers
        // they bring back. An empty name leaves the current default alone.
        const std::u16string printer = regReadString(HKEY_CURRENT_USER, kUserKey, u"BackupDefaultPrinterName");
        if (!printer.empty()) setDefaultPrinter(printer);
    } catch (const std::exception&) {
    }
    // Without a `ui` the log entries are the only report.
    if (notAsked.empty() || !ui) return;
    std::u16string text = u"These printers of yours could not be installed again, their settings being too long "
                          u"for the client service:";
    // The message is HTML, so a printer name containing an angle bracket must be escaped to appear
    // as text.
    for (const std::u16string& named : notAsked) text += u"<br>" + htmlEscaped(named);
    ui->showHtmlMessage(text, loadString(IDS_CAPTION), kErrorBox);
}

}  // namespace quorvel::tray
