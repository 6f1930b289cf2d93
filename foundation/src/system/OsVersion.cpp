/*
 * Answers questions about the operating system's version from the facts the platform layer
 * reports. fieldEquals compares a single field with a value, and probe finds a field's value by
 * trying numbers against it. The public functions fetch the version anew on each call and keep no
 * state.
 */
#include "foundation/src/system/OsUtils.h"
#include "platform/system/System.h"

namespace quorvel::os {
namespace {

// What VerifyVersionInfoW with VER_EQUAL answers for one field.
bool fieldEquals(const platform::system::OsVersion& v, uint32_t value, uint32_t mask) {
    // The mask is compared as a whole, not bit by bit, so two masks combined, such as 0x03, give
    // false.
    switch (mask) {
    case VER_MINORVERSION:
        return v.minor == value;
    case VER_MAJORVERSION:
        return v.major == value;
    case VER_BUILDNUMBER:
        return v.build == value;
    case VER_PLATFORMID:
        return v.platformId == value;
    case VER_SERVICEPACKMINOR:
        return v.servicePackMinor == value;
    case VER_SERVICEPACKMAJOR:
        return v.servicePackMajor == value;
    case VER_SUITENAME:
        return value == 0;  // no product suites here
    case VER_PRODUCT_TYPE:
        return v.productType == value;
    default:
        return false;
    }
}

// Counts up from 0 until the comparison holds. 0xFFFF means "not found": an unknown mask gives it,
// and so does a field above 0xFFFE, such as a build number of 70000.
uint16_t probe(const platform::system::OsVersion& v, uint32_t mask) {
    for (uint32_t value = 0; value < 0xFFFF; ++value)
        if (fieldEquals(v, value, mask)) return static_cast<uint16_t>(value);
    return 0xFFFF;
}

}  // namespace

bool isOsVersionField(uint32_t value, uint32_t mask) {
    return fieldEquals(platform::system::osVersion(), value, mask);
}

uint16_t probeOsVersionField(uint32_t mask) { return probe(platform::system::osVersion(), mask); }

void getOsVersion(uint32_t* major, uint32_t* minor, uint16_t* servicePackMajor, uint16_t* servicePackMinor,
                  uint16_t* processorArchitecture, uint8_t* productType) {
    // The version of the system's own files: major and minor only, no
    // service pack.
    const auto v = platform::system::osVersion();
    if (major) *major = v.major;
    if (minor) *minor = v.minor;
    if (servicePackMajor) *servicePackMajor = 0;
    if (servicePackMinor) *servicePackMinor = 0;
    if (processorArchitecture) *processorArchitecture = v.processorArchitecture;
    // The probe works on the same snapshot `v` as the other fields; the cast keeps the low byte of
    // its answer.
    if (productType) *productType = static_cast<uint8_t>(probe(v, VER_PRODUCT_TYPE));
}

}  // namespace quorvel::os
