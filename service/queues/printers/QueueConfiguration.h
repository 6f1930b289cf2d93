#pragma once
// The last phase of installing or updating a queue's printer: restricted
// access rules, comment and location, attributes, the queue's last-access
// time, and the configuration that came with the server's driver reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/common/ServiceLog.h"

namespace queues {

// Configuration formats of the server's driver reply.
constexpr uint32_t kConfigDriverDataHive = 0;
constexpr uint32_t kConfigProgramFile = 1;
constexpr uint32_t kConfigOldRundll = 2;
constexpr uint32_t kConfigSettingsRecord = 3;

// The two access rules of RestrictNetworkPrinterRights: before Windows 6.2,
// and from 6.2 on (with the rules for app containers).
inline constexpr char16_t kRestrictedPrinterSddl[] =
    u"D:(A;OIIO;GA;;;CO)(A;CIIO;GX;;;WD)(A;OICIIO;GA;;;BA)(A;;SWRC;;;WD)(A;;LCSWDTSDRCWDWO;;;BA)";
inline constexpr char16_t kRestrictedPrinterSddl62[] =
    u"D:(A;OIIO;GA;;;CO)(A;CIIO;GX;;;WD)(A;OICIIO;GA;;;BA)(A;;SWRC;;;WD)(A;;LCSWDTSDRCWDWO;;;BA)"
    u"(A;OIIO;GA;;;AC)(A;;SWRC;;;AC)(A;CIIO;GX;;;AC)";

struct QueueConfigurationInput {
    std::u16string printerName;
    std::u16string location;
    std::u16string comment;
    std::u16string model;
    std::u16string queueId;
    std::u16string ip;  // the queue's printer address
    bool update = false;
    // Present only when the server sent a configuration.
    std::optional<std::vector<uint8_t>> configData;
    uint32_t configFormat = 0;
    std::string configId;
};

// The service settings this phase reads (HKLM "SOFTWARE\Quorvel") and
// the machine's version, given by the caller.
struct QueueConfigurationSettings {
    bool restrictNetworkPrinterRights = false;
    bool bidiPort = false;
    bool bidiPortLoopback = false;
    bool printerAttributeQueued = false;
    uint32_t osMajor = 10;
    uint32_t osMinor = 0;
};

// The access rule for the OS version.
const char16_t* restrictedPrinterSddl(uint32_t osMajor, uint32_t osMinor);

// Whether only the printing preferences of the configuration are applied:
// never for a printer that is not on a Standard TCP/IP port, with
// bidiPortLoopback, or for a queue without an address; otherwise by the
// queue-name lists, then the model lists (registry texts of ";"-separated
// entries, matched as substrings without regard to case).
bool decidePreferencesOnly(const QueueConfigurationInput& input, const QueueConfigurationSettings& settings);

// The configuration program's command line: the install folder's
// quorvelconfig.exe, the file, the printer and "1" or "0". Every part is one
// argument whatever it holds.
std::u16string configProgramCommandLine(const std::u16string& installDir, const std::u16string& file,
                                        const std::u16string& printerName, bool preferencesOnly);

// Runs the phase. `result` is the installation's result so far (1); the
// return value is it, or 3 when a configuration could not be applied.
// Failures of the rights, comment, location and attribute steps do not
// change it; formats 2 and above 3 are reported as error entries to `log`
// and leave it.
uint32_t applyQueueRightsAndConfiguration(const QueueConfigurationInput& input,
                                          const QueueConfigurationSettings& settings, uint32_t result,
                                          client::ServiceLog& log = client::sharedEventLog());

}  // namespace queues
