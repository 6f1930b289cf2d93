// A satellite library for tests: German (0x0407) or Swedish (0x041D) texts
// of a few string ids; built without its string export when
// SATELLITE_WITHOUT_STRINGS is set.
#include <cstdint>

#define SATELLITE_EXPORT extern "C" __attribute__((visibility("default")))

SATELLITE_EXPORT uint16_t quorvel_satellite_language() { return SATELLITE_LANGUAGE; }

#ifndef SATELLITE_WITHOUT_STRINGS
SATELLITE_EXPORT const char16_t* quorvel_satellite_string(uint32_t id) {
#if SATELLITE_LANGUAGE == 0x0407
    switch (id) {
        case 101: return u"Über QuorvelSearch...";
        case 121: return u"Quorvel-Client Version %s";
        case 179: return u"Kostenstelle angeben";
        case 208: return u"Quorvel (Deutsch)";
        default: return nullptr;
    }
#else
    switch (id) {
        case 101: return u"Om QuorvelSearch...";
        case 208: return u"Quorvel (svenska)";
        default: return nullptr;
    }
#endif
}
#endif
