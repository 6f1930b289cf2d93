/*
 * Turns rows of the settings table into usable values from the registry. read() picks the row's
 * own key and passes it to readAt(), which switches on the row's type: numbers and switches go
 * through numberByRule(), the two text types through storedText(). Refused values are reported
 * through CregistryClient and replaced or kept as the rule says, so callers get a plain Value and
 * no error to check. stored() and userNumber() bypass the rules. Nothing is cached here, so each
 * call asks the registry again.
 */
#include "foundation/src/config/SettingsTable.h"

#include <optional>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/registry/TypeName.h"
#include "platform/text/Text.h"

namespace client::settings {

namespace {

// The key is written out in the table's header and again in ConfigKeys.h; a change to only one of
// them stops the build here.
static_assert(kPortMonitorKey == keys::kMonitor);

using platform::registry::REG_DWORD;
using platform::registry::REG_SZ;
using platform::registry::storedAsOtherType;

// The product's key is stored in the rows as an empty view, so code that needs a real path goes
// through here and not through setting.key.
std::u16string_view keyOf(const Setting& setting) {
    return setting.key.empty() ? std::u16string_view(keys::kProduct) : setting.key;
}

// A row as it is read: in its own key or in the one its reader names.
struct Place {
    // Held by reference, as the key is held as a view: a Place is meant to live only for the call
    // that builds it.
    const Setting& s;
    std::u16string_view key;
};

// Serves the messages only; the registry calls take the UTF-16 key and name unchanged.
std::string valuePath(const Place& at) {
    return "HKEY_LOCAL_MACHINE\\" + platform::text::toUtf8(at.key, platform::text::substitute) + "\\" +
           platform::text::toUtf8(at.s.name, platform::text::substitute);
}

// Tells a stored 0 from a missing value, which both come back as 0 from storedNumber(). A failed
// read still counts as stored when it reports a size.
bool valueStored(const Place& at) {
    uint32_t size = 0;  // asked with no buffer: the value's size, 0 when missing
    return regReadBinary(HKEY_LOCAL_MACHINE, at.key, at.s.name, nullptr, 0, &size) || size != 0;
}

// The stored number, 0 when missing; nothing when stored as another type
// (refused in words, once).
std::optional<uint32_t> storedNumber(const Place& at) {
    std::string wrongType;
    const uint32_t value = regReadDwordTyped(HKEY_LOCAL_MACHINE, at.key, at.s.name, wrongType);
    if (!wrongType.empty()) {
        CregistryClient::reportRefusedSetting(valuePath(at) + " is refused: it is " +
                                                  storedAsOtherType(wrongType, REG_DWORD) + "; it is read as not set.",
                                              __LINE__, true);
        return std::nullopt;
    }
    return value;
}

uint32_t numberByRule(const Place& at) {
    const Setting& s = at.s;
    const std::optional<uint32_t> raw = storedNumber(at);
    // From here on a value of the wrong type looks like a missing one; only UpTo goes back to raw
    // to tell them from a stored 0.
    const uint32_t value = raw.value_or(0);
    switch (s.rule) {
    case Rule::OrDefault:
        return value == 0 ? s.fallback : value;
    case Rule::Timeout:
        // 0 is the result for no limit, so a stored 0 cannot ask for it and gives the default
        // instead. For PrintSendTimeout, 0xFFFFFFFF gives 0, while 0 or a missing value gives
        // 3600.
        if (value == 0xFFFFFFFFu) return 0;
        return value == 0 ? s.fallback : value;
    case Rule::UpTo: {
        // The second registry query runs only when the number is 0. For ServicePipeWaitSeconds
        // (high 3600, default 30), a missing value gives 30, a stored 0 stays 0, and 5000 is
        // reported and gives 3600.
        if (!raw || (value == 0 && !valueStored(at))) return s.fallback;
        if (value <= s.high) return value;
        const std::string unit = s.unit.empty() ? std::string() : " " + std::string(s.unit);
        CregistryClient::reportRefusedSetting(valuePath(at) + " " + std::to_string(value) +
                                                  " is refused: allowed are " + std::to_string(s.low) + " to " +
                                                  std::to_string(s.high) + unit + "; " + std::to_string(s.high) +
                                                  unit + " is used.",
                                              __LINE__, true);
        return s.high;
    }
    case Rule::Documented:
        // Only the upper bound is tested; low appears just in the message. A RedundancyMode of 3
        // is reported and still returned as 3.
        if (value > s.high)
            CregistryClient::reportRefusedSetting(valuePath(at) + " " + std::to_string(value) +
                                                      " is none of the values " + std::to_string(s.low) + " to " +
                                                      std::to_string(s.high) +
                                                      " the settings page documents; it is used as stored "
                                                      "(quorvel-settings(5) says what it does).",
                                                  __LINE__, true);
        return value;
    case Rule::InRange:
        // Tested before the range because these rows have a low of 1, and an unset value would
        // otherwise be reported as refused. ListenerReceiveTimeout (1 to 600, default 10) gives 10
        // silently for 0, and 10 with a report for 700.
        if (value == 0) return s.fallback;
        if (value >= s.low && value <= s.high) return value;
        CregistryClient::reportRefusedSetting(
            valuePath(at) + " " + std::to_string(value) + " is refused: allowed are " + std::to_string(s.low) +
                " to " + std::to_string(s.high) + " " + std::string(s.unit) + ", or 0 for " +
                std::to_string(s.fallback) + "; " + std::to_string(s.fallback) + " " + std::string(s.unit) +
                " is used.",
            __LINE__);
        return s.fallback;
    case Rule::Bounded: {
        // Unlike InRange, 0 gets no special treatment: a missing value passes because the Bounded
        // rows have a low of 0.
        if (value >= s.low && value <= s.high) return value;
        const std::string unit = s.unit.empty() ? std::string() : " " + std::string(s.unit);
        // defaultText changes only the wording. A ServerPrintTimeout of 70000 is reported with "0
        // (no limit)" as the value used, and the number returned is fallback, 0.
        const std::string used =
            s.defaultText.empty() ? std::to_string(s.fallback) + unit : std::string(s.defaultText);
        // A row read at each use is named once.
        CregistryClient::reportRefusedSetting(valuePath(at) + " " + std::to_string(value) +
                                                  " is refused: allowed are " + std::to_string(s.low) + " to " +
                                                  std::to_string(s.high) + unit + "; " + used + " is used.",
                                              __LINE__, s.when == When::PerUse);
        return s.fallback;
    }
    case Rule::ListenerPort:
        // The limit is fixed here and does not come from the row's high. The unit is the
        // listener's name in these rows, so the message can say what does not start.
        if (value <= 0xFFFF) return value;
        CregistryClient::reportRefusedSetting(valuePath(at) + " " + std::to_string(value) +
                                                  " is refused: allowed is a TCP port, 1 to 65535, or 0 for no " +
                                                  std::string(s.unit) + "; the " + std::string(s.unit) +
                                                  " does not start.",
                                              __LINE__);
        return 0;
    // Rules without a case, such as Required, RequiredPort and IntervalMs, give the number as
    // stored; their further conditions are not applied here.
    default:
        return value;
    }
}

}  // namespace

// Neither default nor range applies: a missing PrintSendTimeout gives 0 here but 3600 through
// read().
uint32_t stored(const Setting& s) { return storedNumber({s, keyOf(s)}).value_or(0); }

namespace {

// A text setting stored as anything but a text is refused in words (once)
// and reads as not set.
std::u16string storedText(const Place& at) {
    std::string wrongType;
    std::u16string text = regReadStringTyped(HKEY_LOCAL_MACHINE, at.key, at.s.name, wrongType);
    if (!wrongType.empty())
        CregistryClient::reportRefusedSetting(valuePath(at) + " is refused: it is " +
                                                  storedAsOtherType(wrongType, REG_SZ) + "; it is read as not set.",
                                              __LINE__, true);
    return text;
}

}  // namespace

Value read(const Setting& s) { return readAt(s, keyOf(s)); }

Value readAt(const Setting& s, std::u16string_view key) {
    const Place at{s, key};
    // Only the member that belongs to the row's type is filled; the others stay 0 or empty.
    Value v;
    switch (s.type) {
    case Type::Number:
    case Type::Switch:
        v.number = numberByRule(at);
        // Done after the rule, so a switch stored as 5 reads as 1.
        if (s.type == Type::Switch) v.number = v.number != 0;
        break;
    case Type::Text:
        v.text = storedText(at);
        // The rule check matters: in other text rows defaultText is wording for the settings page,
        // such as "empty (off)", and must not be returned as a value. testPrintQueueUUID is
        // OrDefault and gives "TEST" when empty.
        if (v.text.empty() && s.rule == Rule::OrDefault)
            v.text = platform::text::toUtf16(s.defaultText, platform::text::substitute);
        break;
    // The rule is not consulted for this type, so the default text of SessionCreationRetries is
    // not filled in here; an unset row gives an empty string.
    case Type::Utf8Text:
        (void)platform::text::toUtf8(storedText(at), v.utf8, platform::text::report);  // "" when it does not convert
        break;
    }
    return v;
}

// Does not read the machine's value itself: 0 tells the caller to do so.
uint32_t userNumber(const Setting& s) {
    // Kept without the hive because the messages name the same path under both HKEY_CURRENT_USER
    // and HKEY_LOCAL_MACHINE.
    const std::string key = platform::text::toUtf8(keyOf(s), platform::text::substitute) + "\\" +
                            platform::text::toUtf8(s.name, platform::text::substitute);
    std::string wrongType;
    const uint32_t value = regReadDwordTyped(HKEY_CURRENT_USER, keyOf(s), s.name, wrongType);
    if (!wrongType.empty()) {
        CregistryClient::reportRefusedSetting("HKEY_CURRENT_USER\\" + key + " is refused: it is " +
                                                  storedAsOtherType(wrongType, REG_DWORD) + "; HKEY_LOCAL_MACHINE\\" +
                                                  key + " is used.",
                                              __LINE__, true);
        return 0;
    }
    // A missing value arrives as 0 and passes silently only if the row's low is 0, as with
    // UILanguage (0 to 0xFFFF). With a higher low, each user without a value of their own would be
    // reported as refused.
    if (value >= s.low && value <= s.high) return value;
    CregistryClient::reportRefusedSetting("HKEY_CURRENT_USER\\" + key + " " + std::to_string(value) +
                                              " is refused: allowed are " + std::to_string(s.low) + " to " +
                                              std::to_string(s.high) + "; HKEY_LOCAL_MACHINE\\" + key + " is used.",
                                          __LINE__, true);
    return 0;
}

}  // namespace client::settings
