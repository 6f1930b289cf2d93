/*
 * Carries one invocation from its argument list to an exit code, with a RunRecord as the shared
 * state: parsing fills in the request, the command's function sets resultCode and resultText,
 * ResultDetail may reword the text, and output and exit code are taken from the record last. Some
 * commands work on the registry and the spooler directly; the others are copied into a
 * ServiceCommand and handed to executeServiceCommand. ResultDetail has to be built before the
 * command runs, because it notes the state that the command may change.
 */
#include "tools/quorvel/Commands.h"

#include <chrono>
#include <memory>
#include <thread>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/network/IPAddress.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/printers/PrinterInventory.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/common/MiniDumper.h"

namespace tools {
namespace {

using client::CregistryClient;
namespace keys = client::keys;

constexpr uint32_t kBoxPlain = 0;
constexpr uint32_t kBoxExclamation = 48;
// MiniDumpWithDataSegs | MiniDumpWithPrivateReadWriteMemory.
constexpr uint32_t kDumpType = 513;
constexpr uint32_t kEnumConnections = 4;
// runSetDefault takes 2 off its timeout for each of these pauses, so the timeout counts seconds
// only while this stays at 2000.
constexpr uint32_t kSetDefaultIntervalMs = 2000;

// The inventory gives every address to IPAddress, an empty one too (which
// reads "0.0.0.0"); a migration request leaves an empty address unresolved.
std::vector<InventoryPrinter> inventoryOf(uint32_t enumFlags, bool resolveEmptyAddress) {
    CPrinterInventoryList list;
    enumeratePrinterInventory(list, enumFlags, 1, 1, 1, 1, 1, 1);
    std::vector<InventoryPrinter> printers;
    for (const auto& item : list) {
        InventoryPrinter p;
        p.printerName = item->getPrinterName();
        p.shareName = item->getShareName();
        p.serverName = item->getServerName();
        p.driverName = item->getDriverName();
        p.location = item->getLocation();
        p.comment = item->getComment();
        p.portMonitor = item->getPortMonitor();
        p.portName = item->getPortName();
        // The host name stands in when there is no IP address, so address may hold a name.
        p.address = item->getIpAddress().empty() ? item->getHostName() : item->getIpAddress();
        if (resolveEmptyAddress || !p.address.empty())
            p.resolvedAddress = quorvel::network::IPAddress(p.address).toWideString();
        p.lprQueue = item->getLprQueue();
        p.snmpCommunity = item->getSnmpCommunity();
        p.portNumber = item->getPortNumber();
        p.snmpIndex = item->getSnmpIndex();
        printers.push_back(std::move(p));
    }
    return printers;
}

// The callbacks capture nothing and enumerate nothing until they are called, so the printers are
// read when a request needs them.
void useSpoolerSources() {
    ServicePipeSources sources;
    sources.defaultPrinter = [] { return getDefaultPrinter(); };
    sources.inventory = []() -> std::optional<std::vector<InventoryPrinter>> {
        return inventoryOf(kEnumConnections, true);
    };
    setServicePipeSources(std::move(sources));
}

ServiceCommand commandOf(const RunRecord& r) {
    ServiceCommand c;
    c.resultText = std::u16string();
    c.queueName = r.queueName;
    // /replaceserveruuid has to send "old;new" exactly as typed, so the raw text goes first. For
    // /install -uuid abc the raw text is empty and the upper-cased ABC is sent.
    c.queueUuid = r.rawUuid.empty() ? r.queueUuid : r.rawUuid;
    c.printerName = r.printerName;
    c.allLocal = r.allLocal;
    c.all = r.all;
    c.migrateNormal = r.normal;
    c.migrateProductPrinters = r.quorvel;
    c.autoHook = r.autoHook;
    c.execText1 = r.command1;
    c.execText2 = r.command2;
    c.daysOld = static_cast<uint32_t>(r.days);
    c.noAutoDelete = r.noAutoDelete;
    c.cleanupRegistry = r.registry;
    c.cleanupInstalledDrivers = r.installedDrivers;
    c.cleanupCachedDrivers = r.cachedDrivers;
    c.installText = CregistryClient::regReadActiveServer();
    return c;
}

// -verbose says every outcome; -wait says a failure (its exit status alone
// would not say why) and is silent on success.
void showResult(const RunRecord& r, MessageSink& sink) {
    const bool failed = !isSuccessCode(r.resultCode);
    if (!r.verbose && !(r.wait && failed)) return;
    sink.show(r.resultText, u"Quorvel", failed ? kBoxExclamation : kBoxPlain);
}

// What the service's answer alone does not tell: that a delete by name found
// no queue (the service answers success then, and "succeeded" would not be
// true), which print server could not be contacted, or that a hook whose
// answer is a failure hooked the printer all the same (the answer's code is
// then the installation's that the server asked for).
class ResultDetail {
public:
    // Reads the registry as it stands before the command: after a delete the queue is gone in
    // either case, so only this earlier look tells "was not there" from "was just deleted". The
    // message type is tested first, so other commands cost no registry reads.
    explicit ResultDetail(const RunRecord& r)
        : nothingByName_(r.messageType == MESSAGE_TYPE_DELETE && r.queueUuid.empty() && !r.printerName.empty() &&
                         CregistryClient::regReadPrinterQueueUuid(r.printerName).empty()),
          nothingByUuid_(r.messageType == MESSAGE_TYPE_DELETE && !r.queueUuid.empty() &&
                         !CregistryClient::regQueueExists(r.queueUuid)),
          hookOfAnUnhookedPrinter_(r.messageType == MESSAGE_TYPE_HOOK && !r.allLocal && !r.autoHook &&
                                   !r.printerName.empty() && !CregistryClient::regPrinterHasQueue(r.printerName)) {}

    // The first matching branch wins, and resultCode is left as it is. Only the hook branch sets
    // partlyDone, the case the usage text lists as exit code 3.
    void apply(RunRecord& r) const {
        const std::u16string nothing = r.noAutoDelete ? u"Nothing was changed: " : u"Nothing was deleted: ";
        // The printer had no queue before the request; finding one now shows that the hook took
        // effect although the answer is a failure.
        if (hookOfAnUnhookedPrinter_ && r.wait && r.resultCode != SERVICE_PIPE_NO_REPLY &&
            !isSuccessCode(r.resultCode) && CregistryClient::regPrinterHasQueue(r.printerName)) {
            r.partlyDone = true;
            r.resultText = u"Printer \"" + r.printerName +
                           u"\" is hooked: its jobs are held for release. The installation the print server asked "
                           u"for did not complete (answer " +
                           platform::text::toUtf16(std::to_string(r.resultCode), platform::text::substitute) +
                           u"; the service's event log says why); \"quorvel /update -name " + r.printerName +
                           u"\" tries it again.";
        } else if (nothingByName_ && r.resultCode == SERVICE_PIPE_SUCCEEDED) {
            r.resultText = nothing + u"no printer \"" + r.printerName + u"\" belongs to a queue here.";
        } else if (nothingByUuid_ && r.resultCode == SERVICE_PIPE_SUCCEEDED) {
            r.resultText = nothing + u"this machine has no queue with UUID " + r.queueUuid + u".";
        } else if (r.resultCode == SERVICE_PIPE_NO_SERVER_CONTACT) {
            std::u16string server = CregistryClient::regReadActiveServer();
            if (server.empty()) server = CregistryClient::regReadDefaultServer();
            // Appended, so that the answer's own text stays the first line.
            r.resultText += u"\nPrint server " + server + u" at " + CregistryClient::regReadServerIp(server) + u":" +
                            platform::text::toUtf16(std::to_string(CregistryClient::regReadServerPort(server)),
                                                    platform::text::substitute) +
                            u".";
        }
    }

private:
    bool nothingByName_;
    bool nothingByUuid_;
    bool hookOfAnUnhookedPrinter_;
};

HelpLayout currentLayout() {
    HelpLayout layout;
    quorvel::os::getOsVersion(&layout.major, &layout.minor, nullptr, nullptr, nullptr, &layout.productType);
    return layout;
}

}  // namespace

RunHooks defaultRunHooks() {
    RunHooks hooks;
    hooks.relaunch = [](const std::u16string& arguments) { return quorvel::os::restartSelfWithWait(arguments); };
    hooks.installCrashDumps = [] {
        // Static, so that the dumper stays in place after the hook returns; a local one would be
        // destroyed at once.
        static std::unique_ptr<client::MiniDumper> dumper;
        const std::u16string self = platform::process::ownExecutablePath().filename().u16string();
        dumper = std::make_unique<client::MiniDumper>(
            u"Quorvel", self, u"1.0.0.0", kDumpType,
            [](int32_t level, const std::string& file, const std::string& function, int32_t line,
               const std::string& text) { quorvel::logging::logToEventLog(level, file, function, line, text); });
    };
    hooks.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return hooks;
}

// A name wins over a UUID when both are given. Success is recorded per user, and a later run
// asking for the same default stops early unless -force is given.
void runSetDefault(RunRecord& r, const RunHooks& hooks) {
    bool recordedIsUuid = false;
    const std::u16string recorded = CregistryClient::regReadDefaultPrinter(recordedIsUuid);
    const bool byName = !r.printerName.empty();
    const std::u16string& wanted = byName ? r.printerName : r.queueUuid;
    // The kind has to match as well as the text, so a recorded printer name does not count as a
    // UUID that is spelled alike.
    if (!recorded.empty() && recordedIsUuid == !byName && recorded == wanted && !r.force) {
        r.resultText =
            u"This default has already been set once for this user, use -force to force setting of the default "
            u"printer.";
        r.resultCode = 0;
        return;
    }
    r.resultText = u"Default printer failed to be set.";
    r.resultCode = 2;
    int32_t timeout = r.timeout;
    // The body runs once even with timeout 0. Timeout 5 gives tries at 0, 2 and 4 seconds and
    // counts down 5, 3, 1, -1.
    do {
        // Looked up anew on each try, so a queue that gets its local name during the wait is
        // picked up.
        const std::u16string name = byName ? r.printerName : CregistryClient::regReadQueueLocalName(r.queueUuid);
        if (!name.empty() && setDefaultPrinter(name)) {
            r.resultCode = 1;
            r.resultText = u"Default printer successfully set.";
            // Recorded only after the spooler accepted the printer, so a failed run can be
            // repeated without -force.
            CregistryClient::regWriteDefaultPrinter(wanted, !byName);
        }
        if (timeout > 0) {
            if (hooks.sleep) hooks.sleep(kSetDefaultIntervalMs);
            timeout -= 2;
        }
    } while (timeout > 0);
}

// The server's entry is checked first, so a UUID that is not configured here is not written as the
// active server.
void runSetActiveServer(RunRecord& r) {
    if (!CregistryClient::regServerExists(r.rawUuid)) {
        r.resultCode = 2;
        r.resultText = u"Failed to set active server, server not configured on client!";
    } else if (CregistryClient::regWriteActiveServer(r.rawUuid)) {
        r.resultCode = 1;
        r.resultText = u"Active server successfully set.";
    } else {
        r.resultCode = 2;
        r.resultText = u"Failed to set active server, registry write error!";
    }
}

// Compares the UUID that the migration recorded with the one this user last took over, so a new
// recording is applied once per user. The code is 2 unless a printer was set, so with -wait the
// "Nothing to do" outcomes end with exit code 1.
void runMigrateDefaultPrinter(RunRecord& r) {
    const std::u16string recorded = CregistryClient::regReadMigrationDefaultPrinterUUID();
    r.resultCode = 2;
    if (recorded.empty()) {
        r.resultText = u"Nothing to do, old default printer setting has not been recorded by migration process.";
        return;
    }
    if (recorded == CregistryClient::regReadMigratedDefaultPrinterUUID() && !r.force) {
        r.resultText = u"Nothing to do, default printer already migrated for this user.";
        return;
    }
    r.resultText = u"Default printer migration failure. (Should not happen.)";
    const std::u16string name = CregistryClient::regReadQueueLocalName(recorded);
    if (!name.empty() && setDefaultPrinter(name)) {
        r.resultCode = 1;
        r.resultText = u"Default printer successfully migrated.";
        CregistryClient::regWriteMigratedDefaultPrinterUUID(recorded);
    }
}

void runCleanupUserRegistry(RunRecord& r) {
    regDeleteKeyTree(HKEY_CURRENT_USER, keys::kUserProduct);
    r.resultCode = 1;
    r.resultText = u"Cleanup successful";
}

// Starts from success, so a user without connections succeeds. A failure stays in resultCode when
// a later connection succeeds: answers 7 and then 1 leave 7.
bool runMigrateConnections(RunRecord& r) {
    r.resultCode = 1;
    const std::u16string server = CregistryClient::regReadActiveServer();
    // The loop walks a list taken beforehand, so deleting a connection below does not disturb it.
    for (const InventoryPrinter& p : inventoryOf(kEnumConnections, false)) {
        ServiceCommand c;
        c.resultText = std::u16string();
        c.queueName = p.printerName;
        c.connectionTexts = {p.shareName, p.serverName, p.driverName, p.location,        p.comment,
                             p.portMonitor, p.portName, p.address,    p.resolvedAddress, p.lprQueue};
        c.connectionExtraText = p.snmpCommunity;
        c.connectionNumber = static_cast<uint16_t>(p.portNumber);
        c.connectionFlag = static_cast<uint8_t>(p.snmpIndex);
        c.noAutoDelete = r.noAutoDelete;
        c.installText = server;
        // The answer decides whether the connection is deleted. needsRelaunch hands /migrate -unc
        // without -wait to a copy that has -wait, so that copy gets the answer.
        executeServiceCommand(MESSAGE_TYPE_MIGRATE_CONNECTION, r.wait ? 1 : 0, c);
        r.resultText = c.resultText.value_or(std::u16string());
        switch (c.resultCode) {
            case SERVICE_PIPE_SUCCEEDED:
            // The old connection goes only once its replacement is there; after another answer the
            // user keeps it.
            case SERVICE_PIPE_ALREADY_INSTALLED:
                (void)platform::spooler::deletePrinterConnection(p.printerName);
                break;
            // These answers concern the service or the server, not this one printer, so further
            // requests are not sent. Other failures go on to the next connection.
            case SERVICE_PIPE_NO_REPLY:
            case SERVICE_PIPE_NO_SERVER_CONTACT:
            case SERVICE_PIPE_DISABLED_ON_SERVER: r.resultCode = c.resultCode; return false;
            default: r.resultCode = c.resultCode; break;
        }
    }
    return true;
}

void runServiceCommand(RunRecord& r) {
    ServiceCommand c = commandOf(r);
    executeServiceCommand(r.messageType, r.wait ? 1 : 0, c);
    r.resultCode = c.resultCode;
    r.resultText = c.resultText.value_or(std::u16string());
}

int runControlProgram(const std::vector<std::u16string>& args, MessageSink& sink, const RunHooks& hooks) {
    // A root that is not there is not made: nothing of the system is there.
    std::string noRoot;
    const bool rootThere = platform::paths::rootExists(&noRoot);
    if (rootThere) {
        RegKey key;
        regCreateKey(HKEY_CURRENT_USER, keys::kProduct, platform::registry::KEY_WRITE, key);
    }
    CregistryClient::regDetectMultipleServers();
    switch (startAction(args)) {
        case StartAction::TooFewArguments:
            sink.show(u"No command given; see quorvel --help or quorvel /?", u"Quorvel", kBoxExclamation);
            return 1;
        case StartAction::Help: {
            const std::u16string topic = *helpTopic(args);
            sink.show(helpText(topic, currentLayout()), helpCaption(topic), kBoxPlain);
            return 0;
        }
        case StartAction::Command: break;
    }
    // Tested after the switch, so that help also works without a system root.
    if (!rootThere) {
        sink.show(platform::text::toUtf16(noRoot, platform::text::substitute), u"Quorvel", kBoxExclamation);
        return 1;
    }
    // Looks at the raw arguments, because the dump writer is to be in place before parsing starts.
    if (hasVerboseArgument(args) && hooks.installCrashDumps) hooks.installCrashDumps();
    RunRecord r = parseCommandLine(args);
    if (r.invalid) {
        // An unknown argument is reported in any case, other mistakes only with -verbose: "/hook
        // -name" ends silently with 1.
        if (r.verbose || r.unknownArgument)
            sink.show(u"Invalid command line\n" + r.invalidReason, u"Quorvel", kBoxExclamation);
        return invalidExitCode(r);
    }
    // The copy's added -wait keeps it from relaunching in turn. This process ends with 0 without
    // knowing the outcome.
    if (needsRelaunch(r)) {
        if (hooks.relaunch) hooks.relaunch(argumentText(args));
        return 0;
    }
    useSpoolerSources();
    const ResultDetail detail(r);
    switch (r.messageType) {
        case MESSAGE_TYPE_SET_DEFAULT: runSetDefault(r, hooks); break;
        case MESSAGE_TYPE_SET_ACTIVE_SERVER: runSetActiveServer(r); break;
        case MESSAGE_TYPE_MIGRATE_DEFAULT_PRINTER: runMigrateDefaultPrinter(r); break;
        case MESSAGE_TYPE_MIGRATE:
            if (r.unc) {
                // The connections come first. The service request follows only if the walk was not
                // stopped, and its result then replaces that of the walk.
                if (runMigrateConnections(r) && (r.normal || r.quorvel)) runServiceCommand(r);
            } else {
                runServiceCommand(r);
            }
            break;
        case MESSAGE_TYPE_CLEANUP:
            // -userregistry takes precedence: driver options on the same line are not sent to the
            // service.
            if (r.userRegistry) {
                runCleanupUserRegistry(r);
            } else {
                runServiceCommand(r);
            }
            break;
        default: runServiceCommand(r); break;
    }
    detail.apply(r);
    showResult(r, sink);
    return finishExitCode(r);
}

}  // namespace tools
