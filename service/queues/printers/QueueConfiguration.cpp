// Rights, comment, location, attributes and configuration of an installed
// queue's printer.
#include "service/queues/printers/QueueConfiguration.h"

#include <unistd.h>

#include <mutex>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/text/Text.h"
#include "service/common/FileHelpers.h"
#include "service/common/OsFacts.h"
#include "service/common/ServiceLocks.h"
#include "service/common/ServiceLog.h"
#include "service/queues/printers/PrinterSecurity.h"
#include "service/queues/printers/PrinterSettingsRestore.h"
#include "service/queues/printers/PrinterUtils.h"

namespace sp = platform::spooler;
using client::CregistryClient;
using platform::text::substitute;
using platform::text::toUtf8;

namespace queues {

namespace {

// Takes the place of the caller's result when a configuration of format 0, 1 or 3 was present but
// not applied. The formats that are only logged keep the caller's result.
constexpr uint32_t kInstalledConfigNotApplied = 3;

// Reads the registry on each call and keeps nothing, so a decision uses the lists as they are at
// that moment.
std::vector<std::u16string> settingList(const char16_t* name) {
    return client::splitSemicolonList(regReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name));
}

// The first entry that `text` contains, compared without regard to case.
bool containsAny(const std::u16string& text, const std::vector<std::u16string>& entries) {
    // Both sides are upper-cased, so the entry "lab" matches the printer "Label-2". The text is
    // folded once, outside the loop.
    const std::u16string folded = platform::text::upper(text);
    for (const std::u16string& e : entries)
        if (folded.find(platform::text::upper(e)) != std::u16string::npos) return true;
    // An empty list matches nothing, which lets decidePreferencesOnly fall through to its next
    // list.
    return false;
}

// The configuration in a new temporary file for `apply`; false when the file
// cannot be made or written whole (logged), or `apply` fails. The file goes
// afterwards.
template <typename Apply>
bool withConfigFile(const std::vector<uint8_t>& data, client::ServiceLog& log, Apply apply) {
    // The configuration is handed over by path, because the readers of formats 0 and 1 take a file
    // name, not bytes.
    const std::string path = createQuorvelTempFile();
    if (path.empty()) {
        log.writeEventLog("Config file not applied: no temporary file could be made", 0, client::kServiceLogError);
        return false;
    }
    std::string why;
    const bool written = writeQuorvelTempFile(path, data, why);
    if (!written) log.writeEventLog("Config file not applied: " + why, 0, client::kServiceLogError);
    // A file that was not written whole never reaches `apply`. `apply` must be finished with the
    // file when it returns, since the file is unlinked right after; its own failure is not logged
    // here.
    const bool ok = written && apply(path);
    // A temporary file for `apply`, not kept state.
    ::unlink(path.c_str());
    return ok;
}

// Starts with a space because it is appended straight after the closing full stop or bracket of a
// log text.
std::string configIdText(const std::string& configId) { return " The config id was: " + configId + "."; }

}  // namespace

const char16_t* restrictedPrinterSddl(uint32_t osMajor, uint32_t osMinor) {
    // The minor version counts only for major 6: 6.1 gives the older rule, while 6.2, 6.3 and 10.0
    // give the one with the app container entries. The returned pointer is to a constant, so
    // callers do not free it.
    const bool from62 = osMajor >= 10 || (osMajor == 6 && osMinor >= 2);
    return from62 ? kRestrictedPrinterSddl62 : kRestrictedPrinterSddl;
}

// The first test that applies decides, from the port over the queue names to the models. False
// means that all settings of the configuration are applied.
bool decidePreferencesOnly(const QueueConfigurationInput& input, const QueueConfigurationSettings& settings) {
    if (!client::printerUsesStandardTcpIpPort(input.printerName) || settings.bidiPortLoopback || input.ip.empty())
        return false;

    // Both name lists are asked; a name in both gets all settings.
    if (containsAny(input.printerName, settingList(u"ConfigApplyAllSettingsForQueueNames"))) return false;
    // Reached only when the all-settings name list did not match, which is what gives that list
    // precedence for a name found in both.
    if (containsAny(input.printerName, settingList(u"configApplyPreferencesOnlyForQueueNames"))) return true;

    // A list with entries settles the matter for every model. With the single entry "X1", a model
    // "Y2" gets all settings, and ConfigApplyAllSettingsForModels is not read.
    const auto preferencesModels = settingList(u"ConfigApplyPreferencesOnlyForModels");
    if (!preferencesModels.empty()) return containsAny(input.model, preferencesModels);
    // This list works the other way round: once it has entries, a model that is not on it gets
    // preferences only. Without either model list, all settings are applied.
    const auto allSettingsModels = settingList(u"ConfigApplyAllSettingsForModels");
    if (!allSettingsModels.empty()) return !containsAny(input.model, allSettingsModels);
    return false;
}

std::u16string configProgramCommandLine(const std::u16string& installDir, const std::u16string& file,
                                        const std::u16string& printerName, bool preferencesOnly) {
    // The folder is joined without a separator, so `installDir` has to end with one.
    std::u16string program = installDir + u"quorvelconfig.exe";
    // The program's own path cannot hold a quote; anything else is quoted as one argument.
    if (program.find(u' ') != std::u16string::npos) program = u"\"" + program + u"\"";
    // The last argument is the preferences-only flag. File and printer name are quoted separately,
    // so spaces in a printer name do not shift the flag to another position.
    return program + u" " + platform::process::quoteArgument(file) + u" " +
           platform::process::quoteArgument(printerName) + (preferencesOnly ? u" 1" : u" 0");
}

// The steps up to the configuration are best effort and their results are dropped. Only the
// configuration step can change the value returned.
uint32_t applyQueueRightsAndConfiguration(const QueueConfigurationInput& input,
                                          const QueueConfigurationSettings& settings, uint32_t result,
                                          client::ServiceLog& log) {
    const std::u16string& printer = input.printerName;
    // When the setting is off, the printer's existing security is left untouched rather than
    // reset.
    if (settings.restrictNetworkPrinterRights)
        setObjectSecuritySddl(printer, restrictedPrinterSddl(settings.osMajor, settings.osMinor));
    setPrinterCommentAndLocation(printer, input.location, input.comment);
    // Bidirectional support stays as it is only with `bidiPort` on and `bidiPortLoopback` off; the
    // other three combinations clear the bit. This runs for updates too.
    if (!settings.bidiPort || settings.bidiPortLoopback)
        addPrinterAttributes(printer, 0, sp::PRINTER_ATTRIBUTE_ENABLE_BIDI);
    // An update skips this block, so the keep-printed-jobs and queued bits of an existing printer,
    // and its last-access time, are not changed by it.
    if (!input.update) {
        addPrinterAttributes(printer, 0, sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);
        // The bit is written in both cases, so a new printer follows the setting whatever value it
        // was created with.
        if (settings.printerAttributeQueued)
            addPrinterAttributes(printer, sp::PRINTER_ATTRIBUTE_QUEUED, 0);
        else
            addPrinterAttributes(printer, 0, sp::PRINTER_ATTRIBUTE_QUEUED);
        // The lock covers only the registry touch and ends with this block. It is therefore not
        // held while the configuration program below is waited for.
        std::lock_guard lock(client::serviceLocks().installation);
        CregistryClient::regTouchQueueLastAccessed(input.queueId);
    }
    // Tests whether a configuration was sent, not its size: one that is present but empty still
    // goes through the switch.
    if (!input.configData) return result;

    // Decided once, ahead of the switch, so formats 0, 1 and 3 follow the same rule.
    const bool preferencesOnly = decidePreferencesOnly(input, settings);
    const std::vector<uint8_t>& data = *input.configData;
    switch (input.configFormat) {
        case kConfigSettingsRecord:
            // An older record (nothing done) or a cut one is no applied configuration.
            if (restorePrinterSettings(printer, data.data(), data.size(), preferencesOnly) != kRestoreApplied)
                return kInstalledConfigNotApplied;
            return result;
        // Reported but not treated as a failure: the installation keeps its result, and the config
        // id in the entry tells which upload to replace.
        case kConfigOldRundll:
            log.writeEventLog("Not applying config file on queue " + toUtf8(printer, substitute) +
                                     ", deprecated rundll 2.0 config format. (It can cause preferences changes not "
                                     "to work subsequently.) Please upload a new rundll config and apply to the "
                                     "queue." + configIdText(input.configId),
                                 0, client::kServiceLogError);
            return result;
        case kConfigProgramFile: {
            const std::u16string installDir = CregistryClient::regReadInstallDir();
            // The program gets a Windows form of the path; if there is no such form, the path is
            // passed on as plain converted text.
            const bool ok = withConfigFile(data, log, [&](const std::string& path) {
                const auto windowsPath = platform::paths::toWindows(path);
                const std::u16string file =
                    windowsPath ? *windowsPath : platform::text::toUtf16(path, platform::text::substitute);
                // Only exit code 0 counts as applied. Any other outcome of the run makes the
                // function return 3.
                return quorvel::os::runProcessAndWait(
                           configProgramCommandLine(installDir, file, printer, preferencesOnly), 60) == 0;
            });
            return ok ? result : kInstalledConfigNotApplied;
        }
        // Here the path is converted to UTF-16 but not translated to a Windows path, unlike for
        // the configuration program.
        case kConfigDriverDataHive: {
            const bool ok = withConfigFile(data, log, [&](const std::string& path) {
                return restorePrinterDriverDataHive(platform::text::toUtf16(path, platform::text::substitute), printer,
                                                    preferencesOnly);
            });
            return ok ? result : kInstalledConfigNotApplied;
        }
        // Format 4, for example, ends here: the entry is logged and the printer counts as
        // installed with the result unchanged.
        default:
            log.writeEventLog("Not applying config file on queue " + toUtf8(printer, substitute) +
                                     ", unknown config format (need to upgrade the Quorvel client software?)" +
                                     configIdText(input.configId),
                                 0, client::kServiceLogError);
            return result;
    }
}

}  // namespace queues
