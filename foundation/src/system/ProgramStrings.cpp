/*
 * Looks a text up in up to three places, where the first source that applies wins; the mutex
 * guards only the replaceable table.
 */
#include "foundation/src/system/ProgramStrings.h"

#include "foundation/src/system/SatelliteResourceDll.h"

namespace quorvel::os {

std::u16string ProgramStrings::text(uint32_t id) const {
    std::shared_ptr<const StringTable> strings;
    {
        // Only the pointer is copied under the lock. The copy keeps the table alive while it is
        // searched, even if set() replaces it meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        strings = set_;
    }
    if (strings) {
        const auto it = strings->find(id);
        return it == strings->end() ? std::u16string() : it->second;
    }
    if (std::optional<std::u16string> translated = satelliteString(id)) return std::move(*translated);
    const auto it = own_.find(id);
    return it == own_.end() ? std::u16string() : it->second;
}

void ProgramStrings::set(std::shared_ptr<const StringTable> strings) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = std::move(strings);
}

}  // namespace quorvel::os
