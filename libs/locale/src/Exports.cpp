// The library's two exports. Nothing may leave them as an exception.
#include <cstdint>

#include "libs/locale/src/LocaleNames.h"

#define LOCALE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int32_t guarded(bool useLcid, uint32_t lcid, char16_t* buffer, uint32_t* length) noexcept {
    try {
        return quorvel::locale::getLocaleName(useLcid, lcid, buffer, length);
    } catch (...) {
        // A C export: nothing may leave it, whatever its type.
        if (length) *length = 0;
        return quorvel::locale::kUnknownLcid;
    }
}

}  // namespace

// The system default locale's name.
LOCALE_EXPORT int32_t getLocale(char16_t* buffer, uint32_t* length) { return guarded(false, 0, buffer, length); }

// The name of the given LCID.
LOCALE_EXPORT int32_t getLocaleByLCID(uint32_t lcid, char16_t* buffer, uint32_t* length) {
    return guarded(true, lcid, buffer, length);
}
