/*
 * Builds registry paths for the configuration code and looks up keys. Names are joined to a parent
 * through child, which queueKey uses with the machine's or the user's queue parent depending on
 * the root. The two lookups answer false when a key cannot be opened.
 */
#include "foundation/src/config/ConfigKeys.h"

#include "platform/WinError.h"

namespace client::keys {

// A name that is not a valid single key element gives no path at all, so callers must test the
// result; "A\B" and "q1" give "A\B\q1".
std::optional<std::u16string> child(std::u16string_view parent, std::u16string_view name) {
    if (!regIsKeyNameElement(name)) return std::nullopt;
    std::u16string path(parent);
    path.push_back(u'\\');
    path += name;
    return path;
}

std::optional<std::u16string> queueKey(const RegRoot& root, std::u16string_view queue) {
    return child(isMachine(root) ? kQueues : kUserQueues, queue);
}

// Adds to names without clearing it. When an exception ends the reading, the result is false but
// names already added stay.
bool subKeyNames(const RegRoot& root, std::u16string_view path, std::vector<std::u16string>& names) {
    try {
        RegKey key;
        if (regOpenKey(root, path, platform::registry::KEY_READ, key) != platform::win::ERROR_SUCCESS) return false;
        std::u16string name;
        for (uint32_t index = 0; key.enumKey(index, name) == platform::win::ERROR_SUCCESS; ++index) {
            names.push_back(name);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool keyExists(const RegRoot& root, std::u16string_view path) {
    RegKey key;
    return regOpenKey(root, path, platform::registry::KEY_READ, key) == platform::win::ERROR_SUCCESS;
}

}  // namespace client::keys
