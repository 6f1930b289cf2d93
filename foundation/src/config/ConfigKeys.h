#pragma once
// Key paths of the client configuration and small helpers shared by the
// configuration accessors.
//
// On failure: results only: nothing (nullopt) for a name that is no single key
// name, false for a key that cannot be opened; nothing throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/src/registry/RegistryHelpers.h"

namespace client::keys {

inline constexpr std::u16string_view kProduct = u"SOFTWARE\\Quorvel";
inline constexpr std::u16string_view kUserProduct = u"Software\\Quorvel";
inline constexpr std::u16string_view kQueues = u"SOFTWARE\\Quorvel\\Queues";
inline constexpr std::u16string_view kUserQueues = u"SOFTWARE\\Quorvel\\QuorvelClient\\Queues";
inline constexpr std::u16string_view kServers = u"SOFTWARE\\Quorvel\\Servers";
inline constexpr std::u16string_view kInstalledModels = u"SOFTWARE\\Quorvel\\InstalledModels";
inline constexpr std::u16string_view kDriverPackages = u"SOFTWARE\\Quorvel\\DriverPackages";
inline constexpr std::u16string_view kPrinters = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr std::u16string_view kMonitor = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";
inline constexpr std::u16string_view kCryptography = u"SOFTWARE\\Microsoft\\Cryptography";

inline bool isMachine(const RegRoot& root) { return root.kind == RegRoot::Kind::LocalMachine; }
inline bool isCurrentUser(const RegRoot& root) { return root.kind == RegRoot::Kind::CurrentUser; }

// parent + "\" + name, or nothing when name is no single key name.
std::optional<std::u16string> child(std::u16string_view parent, std::u16string_view name);

// The machine queue key for HKLM, the per-user one for any other root.
std::optional<std::u16string> queueKey(const RegRoot& root, std::u16string_view queue);
inline std::optional<std::u16string> machineQueueKey(std::u16string_view queue) {
    return child(kQueues, queue);
}
inline std::optional<std::u16string> printerKey(std::u16string_view printer) { return child(kPrinters, printer); }

// The names of the key's sub-keys in enumeration order; false when the key
// cannot be opened.
bool subKeyNames(const RegRoot& root, std::u16string_view path, std::vector<std::u16string>& names);

bool keyExists(const RegRoot& root, std::u16string_view path);

}  // namespace client::keys
