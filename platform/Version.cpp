/*
 * Hands out QUORVEL_VERSION, which the build must define as a string.
 */
#include "platform/Version.h"

namespace platform {

const char* productVersion() { return QUORVEL_VERSION; }

}  // namespace platform
