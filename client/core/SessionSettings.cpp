/*
 * Gathers the facts about the user's session, such as names, locale, ids, display size and boot
 * time, into one settings object. Each value comes from its own small reader, and
 * collectSessionSettings calls them in turn. An unknown user or display size leaves those fields
 * at their defaults, but a missing product version makes the whole collection throw. The display
 * size can come from a replaceable source, the one piece of shared mutable state here, guarded by
 * a mutex.
 */
#include "client/core/SessionSettings.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/security/SecurityHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "foundation/src/text/StringUtils.h"
#include "foundation/src/text/SystemHelpers.h"
#include "platform/session/Session.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

using namespace quorvel::text;
using namespace quorvel::os;

namespace {

std::mutex displaySizeLock;
// Returns a reference to the shared source, so callers must hold displaySizeLock while they use
// it.
DisplaySizeSource& displaySizeSource() {
    static DisplaySizeSource source;
    return source;
}

bool readDisplaySize(uint32_t& width, uint32_t& height) {
    DisplaySizeSource source;
    {
        std::lock_guard<std::mutex> lock(displaySizeLock);
        // Copied under the lock and called outside it, so a slow source blocks nobody and one that
        // calls setDisplaySizeSource does not deadlock.
        source = displaySizeSource();
    }
    width = height = 0;
    if (source) return source(width, height);
    return getScreenResolution(width, height);
}
}  // namespace

// An empty source brings back the default, the screen resolution query.
void setDisplaySizeSource(DisplaySizeSource source) {
    std::lock_guard<std::mutex> lock(displaySizeLock);
    displaySizeSource() = std::move(source);
}

// With no path configured the check counts as passed; otherwise it passes only if the key can be
// opened with the right to query values.
bool readKerberosHklmCheck() {
    const std::u16string path = client::settings::text(client::settings::id(u"KerberosHKLMCheck"));
    if (path.empty()) return true;
    RegKey key;
    return regOpenKey(HKEY_LOCAL_MACHINE, path, platform::registry::KEY_QUERY_VALUE, key) == 0;
}

std::string formatWmiDateTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return {};
    char text[64];
    const long offsetMinutes = local.tm_gmtoff / 60;
    // The sign is printed apart from the number so that the offset keeps three digits: -3600
    // seconds is -60 minutes and prints as "-060", where a padded negative number would give
    // "-60".
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offsetMinutes < 0 ? '-' : '+', offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
    return text;
}

std::string getLastBootTime() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        // The kernel's "btime" line holds the boot time in seconds since the epoch. Once it is
        // found the search ends, and an unreadable or non-positive number gives an empty string.
        if (line.rfind("btime ", 0) == 0) {
            std::istringstream in(line.substr(6));
            int64_t seconds = 0;
            if (in >> seconds && seconds > 0) return formatWmiDateTime(seconds);
            return {};
        }
    }
    return {};
}

bool readTokenSessionIds(uint32_t& sessionId, uint32_t& logonIdLow, uint32_t& logonIdHigh) {
    sessionId = platform::session::currentSessionId();
    // The audit session id names the logon; unset (-1) gives 0.
    uint32_t logon = 0;
    std::ifstream in("/proc/self/sessionid");
    uint64_t value = 0;
    // A file that is absent or cannot be parsed also leaves the logon id at 0, and the function
    // still reports success.
    if (in >> value && value != 0xFFFFFFFFu) logon = static_cast<uint32_t>(value);
    logonIdLow = logon;
    logonIdHigh = 0;
    return true;
}

ClientSessionSettings collectSessionSettings() {
    ClientSessionSettings s;
    std::u16string user, domain;
    if (getLoggedOnUser(user, domain)) {
        s.userName = user;
        s.logonDomain = domain;
    }
    s.localeSetting = client::CregistryClient::regReadLocaleName();
    s.localeName = s.localeSetting;
    resolveLocaleName(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &s.localeName, false);
    // Starts again from the raw setting rather than the resolved localeName, since the last
    // argument asks for a different resolution.
    std::u16string ui = s.localeSetting;
    resolveLocaleName(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ui, true);
    s.uiLocaleName = platform::text::toUtf8(ui, platform::text::substitute);
    uint32_t session = 0, low = 0, high = 0;
    if (readTokenSessionIds(session, low, high)) {
        s.sessionId = session;
        s.logonIdLow = low;
        s.logonIdHigh = high;
    }
    s.clientUniqueId =
        platform::text::toUtf8(client::CregistryClient::regReadClientUniqueId(), platform::text::substitute);
    uint32_t width = 0, height = 0;
    if (readDisplaySize(width, height)) {
        s.displayWidth = width;
        s.displayHeight = height;
    }
    s.lastBootTime = getLastBootTime();
    s.kerberosHklmCheck = readKerberosHklmCheck();
    s.productVersion = platform::text::toUtf8(client::settings::text(client::settings::id(u"productVersion")),
                                              platform::text::substitute);
    // The one value that must be present: throwing here discards everything collected above.
    if (s.productVersion.empty()) throw ClientSessionSettingsException("Failed to read quorvel client version");
    return s;
}

}  // namespace quorvel::tray
