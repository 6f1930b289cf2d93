#pragma once
// What a session creation tells the server about this desktop, collected
// once when the session table is made.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorvel::tray {

struct ClientSessionSettings {
    std::u16string userName;
    std::u16string logonDomain;
    std::u16string localeName;     // "LocaleName" in its system form
    std::u16string localeSetting;  // "LocaleName" as stored
    std::string uiLocaleName;      // "LocaleName" in its user-interface form
    std::string clientUniqueId;
    std::string productVersion;
    std::string lastBootTime;  // yyyymmddHHMMSS.000000+UUU (local time)
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
    bool kerberosHklmCheck = false;
};

class ClientSessionSettingsException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the display size comes from: the program that shows the tray icon
// sets its screen here; without one the console's frame buffer is read.
// The source gives false when it cannot tell.
using DisplaySizeSource = std::function<bool(uint32_t& width, uint32_t& height)>;
void setDisplaySizeSource(DisplaySizeSource source);

// Fills every field; throws ClientSessionSettingsException("Failed to read
// quorvel client version") when HKLM "ProductVersion" is empty.
ClientSessionSettings collectSessionSettings();

// HKLM "KerberosHKLMCheck": empty or missing, or naming an HKLM key that
// exists: true.
bool readKerberosHklmCheck();
// The machine's boot time as a WMI date-time text; empty when unknown.
std::string getLastBootTime();
// The boot time (seconds since 1970) as the WMI date-time text in the local
// time zone.
std::string formatWmiDateTime(int64_t seconds);
// The session number and logon id of this process.
bool readTokenSessionIds(uint32_t& sessionId, uint32_t& logonIdLow, uint32_t& logonIdHigh);

}  // namespace quorvel::tray
