/*
 * Builds the request bytes for commands to the client service, sends them over the service pipe
 * and turns the one-byte reply code into English text. A command runs through
 * executeServiceCommand, which gathers the user, default printer or inventory, has the message
 * built and encoded, checks its size, sends it and stores code and texts back in the
 * ServiceCommand. The two request functions wrap that for callers with a few plain arguments. The
 * callbacks that supply printer data are shared behind a mutex and must be set before a command
 * needs them. The last three builders only encode a request and leave sending to the caller.
 */
#include <mutex>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/security/SecurityHelpers.h"

namespace {

// Guards sources, which may be replaced while another thread is executing a command.
std::mutex sourcesMutex;
ServicePipeSources sources;

// Returns a copy made under the lock, so the callbacks themselves run unlocked: a slow inventory
// does not block setServicePipeSources, and a callback may call it without deadlock. A command
// that already took its copy keeps using the old callbacks after a replacement.
ServicePipeSources currentSources() {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return sources;
}

const std::u16string kPipeError = u"Pipe error - service not started?";
const std::u16string kUnknownReply = u"Unknown reply recieved from client service";
const std::u16string kUnauthorized = u"UNAUTHORIZED";

// The reply text has two roles here: on success it is the name the printer was installed under, on
// failure of an install by UUID it is put where the printer name belongs. An install by name
// ignores it on failure, since the name is already known from the command.
std::u16string installText(uint8_t code, const ServiceCommand& c, const std::u16string& reply) {
    // The same test as in commandMessage: a non-empty UUID wins over the name, so the text
    // describes the queue that was really asked for.
    const bool byUuid = !c.queueUuid.empty();
    if (code == SERVICE_PIPE_NO_REPLY) return kPipeError;
    if (code == SERVICE_PIPE_SUCCEEDED) {
        std::u16string text = byUuid ? u"Installation of printer with UUID " + c.queueUuid
                                     : u"Installation of printer with name " + c.queueName;
        return text + u" succeeded\n" + u"Printer was installed as " + reply;
    }
    std::u16string text = byUuid
                              ? u"Installation of printer " + reply + u" failed\n" + u"(UUID: " + c.queueUuid + u")\n"
                              : u"Installation of printer " + c.queueName + u" failed\n";
    switch (code) {
        case 2: return text + u" - Installation failed";
        case 3: return text + u" - Installation completed, but config could not be set";
        case 4: return text + u" - Unable to contact server";
        case 9: return text + u" - Printer is already installed";
        case 10: return text + u" - A printer with the same name already exists";
        case 11: return text + u" - Server reported: No driver deployed for the client OS";
        case 13: return text + u" - Server reported: No such queue exists";
        case 16: return text + u" - Quorvel Client version too old (driver file format incompatibility).";
        case 17:
            return text + u" - Installation failed, client configuration error. Incorrect serverUUID configured.";
        default: return text + u" - " + kUnknownReply;
    }
}

// The prefix is composed first and the code only adds the ending. With printerName "Lobby", no
// UUID and code 5 the result is "Deletion of printer Lobby failed - UNAUTHORIZED".
std::u16string deleteText(uint8_t code, const ServiceCommand& c) {
    std::u16string text = c.noAutoDelete ? u"Disable of auto delete" : u"Deletion";
    text += !c.queueUuid.empty() ? u" of printer with UUID " + c.queueUuid : u" of printer " + c.printerName;
    switch (code) {
        // The prefix is left out here: without an answer the text names just the pipe error, not
        // the printer.
        case 0: return u"failed - " + kPipeError;
        case 1: return text + u" succeeded";
        case 2: return text + u" failed";
        case 4: return text + u" failed - Unable to contact server";
        case 5: return text + u" failed - " + kUnauthorized;
        default: return text + u" failed - " + kUnknownReply;
    }
}

std::u16string hookText(uint8_t code, const ServiceCommand& c) {
    // Only the value 1 counts as set, here and in commandMessage, so the wording matches the
    // request that was sent.
    const bool allLocal = c.allLocal == 1;
    const std::u16string base = allLocal ? u"Hook all failed" : u"Hook failed";
    switch (code) {
        case 0: return kPipeError;
        case 1: return allLocal ? u"Hook all local succeeded" : u"Hook succeeded";
        case 2: return base;
        case 4: return base + u" - Unable to contact server";
        case 5: return base + u" - Server replied UNAUTHORIZED";
        case 6: return base + u" - Server replied ignore";
        case 7: return base + u" - No such queue on workstation";
        case 8: return base + u" - queue was already hooked";
        default: return base + u" - " + kUnknownReply;
    }
}

std::u16string unhookText(uint8_t code, const ServiceCommand& c) {
    const bool all = c.all == 1;
    const std::u16string base = all ? u"Unhook all failed" : u"Unhook failed";
    switch (code) {
        case 0: return kPipeError;
        case 1: return all ? u"Unhook all succeeded" : u"Unhook succeeded";
        case 2: return base;
        case 4: return base + u" - Unable to contact server";
        case 5: return base + u" - " + kUnauthorized;
        default: return base + u" - " + kUnknownReply;
    }
}

// A failure the service explains in its reply's text: the reason on a line
// of its own.
std::u16string withReason(uint8_t code, const std::u16string& reply, std::u16string text) {
    // Only code 2 is extended: it is the general failure, whereas the other codes already have a
    // cause in their own text. An empty reply leaves the text as it was, without a trailing line
    // break.
    if (code == 2 && !reply.empty()) text += u"\n" + reply;
    return text;
}

std::u16string migrateText(uint8_t code) {
    switch (code) {
        case 0: return kPipeError;
        case 1: return u"Migrate succeeded";
        case 2: return u"Migrate failed";
        case 4: return u"Migrate failed\nUnable to contact server";
        case 5: return u"Migrate failed - server replied UNAUTHORIZED";
        case 6: return u"Migrate failed - server replied ignore";
        case 7: return u"Migrate failed - no such queue on workstation";
        // Already installed counts as success for a migration, while installText reports the same
        // code 9 as a failure.
        case 9: return u"Migrate succeeded - already installed";
        case 12: return u"Migration disabled on server (for this workstation)";
        default: return u"Migrate failed\n" + kUnknownReply;
    }
}

std::u16string updateText(uint8_t code, const ServiceCommand& c) {
    // The scope is chosen once and used for success and failure alike; all is tested before
    // allLocal. With all = 1 and code 7 the text becomes "Update all failed - no such queue on
    // workstation".
    const std::u16string scope = c.all == 1 ? u"Update all" : c.allLocal == 1 ? u"Update all local" : u"Update";
    const std::u16string base = scope + u" failed";
    switch (code) {
        case 0: return kPipeError;
        case 1: return scope + u" succeeded";
        case 2: return u"Update failed";
        case 3: return base + u" - Update completed, but config could not be set";
        case 4: return base + u" - Unable to contact server";
        case 5: return base + u" - Update (Installation) UNAUTHORIZED";
        case 7: return base + u" - no such queue on workstation";
        case 11: return base + u" - No valid driver for the client OS exists";
        case 13: return base + u" - no such queue on server";
        default: return base + u" - " + kUnknownReply;
    }
}

std::u16string inventoryText(uint8_t code) {
    switch (code) {
        case 0: return kPipeError;
        case 1: return u"Inventory succeeded";
        case 2: return u"Inventory failed";
        case 4: return u"Inventory failed\nUnable to contact server";
        case 12: return u"Inventory disabled on server (for this workstation)";
        default: return u"Inventory failed\n" + kUnknownReply;
    }
}

// The texts of the commands whose codes mean the same for every variant.
// Code 5 (the service refused a command the sender may not give): the
// failed text + " - UNAUTHORIZED".
std::u16string simpleText(uint8_t code, const std::u16string& succeeded, const std::u16string& failed,
                          const std::u16string& noServer, const std::u16string& other,
                          const std::u16string& failedBase = {}) {
    switch (code) {
        case 0: return kPipeError;
        case 1: return succeeded;
        case 2: return failed;
        // failedBase is for commands whose code 2 text is not a failure phrase. Auto delete passes
        // "Auto delete failed" there; without it a refusal would read "Auto delete found no
        // printers that should be deleted - UNAUTHORIZED".
        case 5: return (failedBase.empty() ? failed : failedBase) + u" - " + kUnauthorized;
        case 4:
            // An empty noServer means that the command has no wording for code 4, which then reads
            // as an unknown reply. Exec, for instance, gives "Exec - " followed by the unknown
            // reply text.
            if (!noServer.empty()) return noServer;
            [[fallthrough]];
        default: return other;
    }
}

// The gate for every ServiceCommand: commandMessage and serviceCommandResultText have a case for
// each type accepted here. The range covers types 2 to 9 without a gap, so 1, 10 and 11 are
// refused, as is type 22, which has its own builder below. A type added here needs a case in both
// functions.
bool isExecutedType(uint32_t type) {
    return type == MESSAGE_TYPE_INSTALL || (type >= MESSAGE_TYPE_DELETE && type <= MESSAGE_TYPE_INVENTORY) ||
           type == MESSAGE_TYPE_EXEC || type == MESSAGE_TYPE_AUTO_DELETE || type == MESSAGE_TYPE_CLEANUP ||
           type == MESSAGE_TYPE_REPLACE_SERVER_UUID;
}

}  // namespace

// Replaces all callbacks at once, so a command sees either the old set or the new one, never a
// mixture.
void setServicePipeSources(ServicePipeSources newSources) {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    sources = std::move(newSources);
}

namespace {

// The request of an executed type as its message.
client::ServicePipeMessage commandMessage(uint32_t type, uint8_t wait, const ServiceCommand& c,
                                          const std::u16string& user, const std::u16string& domain,
                                          const std::u16string& defaultPrinter,
                                          const std::vector<InventoryPrinter>& inventory) {
    // The messages below are filled by position, so the order of the arguments must follow the
    // field order in ServicePipeMessages.h. Many neighbouring fields have the same type, and a
    // swap would still compile.
    const bool byUuid = !c.queueUuid.empty();
    switch (type) {
        case MESSAGE_TYPE_INSTALL:
            return client::InstallRequest{wait, byUuid, byUuid ? c.queueUuid : c.queueName, c.installText};
        case MESSAGE_TYPE_DELETE:
            return client::DeleteRequest{wait, byUuid, byUuid ? c.queueUuid : c.printerName, user, domain,
                                         c.noAutoDelete};
        case MESSAGE_TYPE_DELETE_ALL: return client::DeleteAllRequest{wait, user, domain};
        case MESSAGE_TYPE_HOOK:
            // Hooking all local printers sends an empty printer name, whatever the command holds.
            // The message's all field is fed from allLocal here, but from all in the unhook
            // request below.
            return client::HookRequest{wait, c.allLocal == 1 ? std::u16string() : c.printerName, c.allLocal, user,
                                       domain, c.autoHook};
        case MESSAGE_TYPE_UNHOOK: return client::UnhookRequest{wait, c.printerName, c.all, user, domain};
        case MESSAGE_TYPE_MIGRATE:
            return client::MigrateRequest{wait, c.migrateNormal, c.migrateProductPrinters, user, domain,
                                          defaultPrinter};
        case MESSAGE_TYPE_MIGRATE_CONNECTION: {
            // The connection's texts in the order of the printer's twelve.
            const std::array<std::u16string, 10>& t = c.connectionTexts;
            // One name, ten texts and the extra text fill the twelve text fields in order: t[0] is
            // the share name, t[7] the address, t[9] the LPR queue and the extra text the SNMP
            // community. The two numbers become port number and SNMP index, which travel as u16
            // and u8, so larger values do not fit.
            InventoryPrinter p{c.queueName, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9],
                               c.connectionExtraText, c.connectionNumber, c.connectionFlag};
            return client::MigrateConnectionRequest{wait, user, domain, defaultPrinter, std::move(p)};
        }
        case MESSAGE_TYPE_UPDATE: return client::UpdateRequest{wait, c.printerName, c.all, c.allLocal};
        case MESSAGE_TYPE_INVENTORY: return client::InventoryRequest{wait, user, domain, inventory};
        case MESSAGE_TYPE_EXEC: return client::ExecRequest{wait, c.execText1, c.execText2};
        case MESSAGE_TYPE_AUTO_DELETE: return client::AutoDeleteRequest{wait, c.daysOld};
        case MESSAGE_TYPE_CLEANUP:
            // The wait flag comes last because a clean-up request carries its reply flag at byte
            // 7, behind the three options.
            return client::CleanupRequest{c.cleanupRegistry, c.cleanupInstalledDrivers, c.cleanupCachedDrivers, wait};
        // Reached only for the replace-server-UUID type, because the caller has already refused
        // all types without a case. The "old;new" pairs travel in queueUuid, which is no queue's
        // UUID for this command.
        default: return client::ReplaceServerUuidRequest{wait, c.queueUuid};
    }
}

}  // namespace

std::vector<uint8_t> buildServiceCommandRequest(uint32_t type, uint8_t wait, const ServiceCommand& c,
                                                const std::u16string& user, const std::u16string& domain,
                                                const std::u16string& defaultPrinter,
                                                const std::vector<InventoryPrinter>& inventory) {
    // An empty vector means that the type is no command. The size is not checked here, so whoever
    // sends the result must compare it with kServicePipeMaxRequest.
    if (!isExecutedType(type)) return {};
    return client::encodeServicePipeMessage(commandMessage(type, wait, c, user, domain, defaultPrinter, inventory));
}

std::u16string serviceCommandResultText(uint32_t type, uint8_t code, const ServiceCommand& c,
                                        const std::u16string& reply) {
    // This code and the next are set on this side by executeServiceCommand when nothing was sent.
    // They are tested before the switch because the functions per type would call them an unknown
    // reply.
    if (code == SERVICE_PIPE_REQUEST_TOO_LARGE) {
        return u"Request too large for the client service (more than 4096 bytes); nothing was sent";
    }
    if (code == SERVICE_PIPE_INVENTORY_UNAVAILABLE) return u"Inventory failed\nPrinter inventory not available";
    switch (type) {
        case MESSAGE_TYPE_INSTALL: return installText(code, c, reply);
        case MESSAGE_TYPE_DELETE: return withReason(code, reply, deleteText(code, c));
        case MESSAGE_TYPE_DELETE_ALL:
            return withReason(code, reply,
                              simpleText(code, u"Delete all succeeded", u"Delete all failed",
                                         u"Delete all failed\nUnable to contact server",
                                         u"Delete all failed\n" + kUnknownReply));
        case MESSAGE_TYPE_HOOK: return withReason(code, reply, hookText(code, c));
        case MESSAGE_TYPE_UNHOOK: return withReason(code, reply, unhookText(code, c));
        case MESSAGE_TYPE_MIGRATE:
        case MESSAGE_TYPE_MIGRATE_CONNECTION: return migrateText(code);
        case MESSAGE_TYPE_UPDATE: return updateText(code, c);
        case MESSAGE_TYPE_INVENTORY: return inventoryText(code);
        case MESSAGE_TYPE_EXEC:
            return simpleText(code, u"Exec succeeded", u"Exec failed", u"", u"Exec - " + kUnknownReply);
        case MESSAGE_TYPE_AUTO_DELETE:
            // Code 2 with a reason: queues that should have gone stayed.
            if (code == 2 && !reply.empty()) return u"Auto delete failed\n" + reply;
            // Code 2 without a reason means that no printer was old enough, which is no failure;
            // the case with a reason has returned above.
            return simpleText(code, u"Auto delete succeeded", u"Auto delete found no printers that should be deleted",
                              u"Auto delete failed\nUnable to contact server", u"Auto delete failed\n" + kUnknownReply,
                              u"Auto delete failed");
        case MESSAGE_TYPE_CLEANUP:
            return withReason(
                code, reply,
                simpleText(code, u"Cleanup succeeded", u"Cleanup failed", u"", u"Cleanup - " + kUnknownReply));
        case MESSAGE_TYPE_REPLACE_SERVER_UUID:
            // Code 2 only says that nothing was replaced, so the failure wording is passed
            // separately and used for code 5.
            return simpleText(code, u"Replace serveruuid succeeded (at least one printer queue had its UUID replaced)",
                              u"Replace serveruuid did not replace serverUUIDs on any printer queues. This may not be "
                              u"an error.",
                              u"", u"Replace serveruuid - " + kUnknownReply, u"Replace serveruuid failed");
        default: return {};
    }
}

// For a type that is no command it returns at once and leaves the command as it was, its result
// code included. Otherwise resultCode is set on every path, and the texts only where the caller
// provided a place for them.
void executeServiceCommand(uint32_t type, uint8_t wait, ServiceCommand& command) {
    if (!isExecutedType(type)) return;
    std::u16string user, domain, defaultPrinter, reply;
    std::vector<InventoryPrinter> inventory;
    // Stands until something else is known, so a request that gets no answer is reported as a pipe
    // error.
    uint8_t code = SERVICE_PIPE_NO_REPLY;
    getLoggedOnUser(user, domain);
    ServicePipeSources from = currentSources();
    // The default printer is looked up only for the two migrate types, whose messages carry it.
    // Without a callback it stays empty and the request is sent all the same.
    if ((type == MESSAGE_TYPE_MIGRATE || type == MESSAGE_TYPE_MIGRATE_CONNECTION) && from.defaultPrinter) {
        defaultPrinter = from.defaultPrinter();
    }
    bool send = true;
    if (type == MESSAGE_TYPE_INVENTORY) {
        std::optional<std::vector<InventoryPrinter>> printers;
        // Having no inventory differs from having an empty one. A missing callback or nullopt
        // stops the command, while an empty list is a valid result and is sent with no printers.
        if (from.inventory) printers = from.inventory();
        if (printers) {
            inventory = std::move(*printers);
        } else {
            code = SERVICE_PIPE_INVENTORY_UNAVAILABLE;
            send = false;
        }
    }
    if (send) {
        std::vector<uint8_t> request =
            buildServiceCommandRequest(type, wait, command, user, domain, defaultPrinter, inventory);
        // The service drops a longer request unread, which would look like a service that is not
        // running. Checking first gives the caller the real cause; exactly 4096 bytes still pass.
        if (request.size() > kServicePipeMaxRequest) {
            code = SERVICE_PIPE_REQUEST_TOO_LARGE;
        } else {
            sendServicePipeRequest(request.data(), request.size(), code, reply);
        }
    }
    command.resultCode = code;
    // Empty when nothing was sent.
    if (command.replyText) *command.replyText = reply;
    if (command.resultText) *command.resultText = serviceCommandResultText(type, code, command, reply);
    // Filled whatever the code is, so after a failure it can hold something other than a printer
    // name. Check resultCode before using it.
    if (type == MESSAGE_TYPE_INSTALL && command.installedName) *command.installedName = reply;
}

// Which argument counts depends on the type: install uses queueName and delete uses printerName,
// each only when queueUuid is empty. For the replace-server-UUID type, queueUuid carries the
// replacement list.
uint8_t requestServiceCommand(uint32_t type, uint8_t wait, std::u16string queueName, std::u16string queueUuid,
                              std::u16string printerName, std::u16string& resultText) {
    ServiceCommand command;
    command.queueName = std::move(queueName);
    command.queueUuid = std::move(queueUuid);
    command.printerName = std::move(printerName);
    // The empty string is a request for the text: executeServiceCommand writes resultText only
    // when it holds a value. For a type that is no command it stays empty.
    command.resultText = std::u16string();
    executeServiceCommand(type, wait, command);
    resultText = command.resultText.value_or(std::u16string());
    return command.resultCode;
}

// The counterpart for commands steered by flags, such as hook, unhook and update. No UUID can be
// given, so the printer is addressed by name.
uint8_t requestServiceCommandFlags(uint32_t type, uint8_t wait, std::u16string printerName, uint8_t allLocal,
                                   uint8_t all, uint8_t autoHook, std::u16string& resultText) {
    ServiceCommand command;
    command.printerName = std::move(printerName);
    command.allLocal = allLocal;
    command.all = all;
    command.autoHook = autoHook;
    command.resultText = std::u16string();
    executeServiceCommand(type, wait, command);
    resultText = command.resultText.value_or(std::u16string());
    return command.resultCode;
}

// out is filled even when the result is false, so the caller must test the result before sending.
bool buildReinstallQueueRequest(uint8_t wait, const std::u16string& queueUuid, const std::u16string& currentLocalName,
                                const std::u16string& ip, const std::u16string& lprName, const std::u16string& model,
                                uint32_t port, uint32_t followPrint, uint32_t networkPrintProtocol,
                                uint32_t secureMethod, const std::u16string& uri, std::vector<uint8_t>& out) {
    out = client::encodeServicePipeMessage(ReinstallQueueRequest{wait, queueUuid, currentLocalName, ip, lprName, model,
                                                                 port, followPrint, networkPrintProtocol,
                                                                 secureMethod, uri});
    // The service reads no more of a request: a longer one would be dropped.
    return fitsServicePipe(out.size());
}

bool buildReinstallPrintersDeleteRequest(std::vector<uint8_t>& out, uint8_t wait, const std::u16string& queueUuid) {
    out = client::encodeServicePipeMessage(
        client::DeleteRequest{wait, true, queueUuid, u"Quorvel ReinstallPrinters feature", u"Quorvel", 0});
    return true;
}

// The message has no content beyond its type and the wait flag, which decides whether the service
// replies.
bool buildRedundancySyncRequest(std::vector<uint8_t>& out, uint8_t wait) {
    out = client::encodeServicePipeMessage(client::RedundancySyncRequest{wait});
    return true;
}
