// The exports of quorvelport. The library's load and unload stand in for
// DllMain's process attach and detach.
#include "monitors/port/OwnMonitor.h"

namespace {

// Runs while the library is being loaded, so the entry table is filled before a caller can reach
// an export.
__attribute__((constructor)) void onLoad() { quorvel::monitors::port::attach(); }
// Deletes the state that also holds the table returned by InitializePrintMonitor, so that pointer
// ends with the library.
__attribute__((destructor)) void onUnload() { quorvel::monitors::port::detach(); }

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up by name in the loaded library.
extern "C" __attribute__((visibility("default"))) MONITOREX* InitializePrintMonitor(char16_t* registryRoot) {
    return quorvel::monitors::port::initializePrintMonitor(registryRoot);
}

extern "C" __attribute__((visibility("default"))) PM_BOOL WaitForOutput(const char* path, uint32_t milliseconds) {
    return quorvel::monitors::port::waitForOutput(path, milliseconds);
}

extern "C" __attribute__((visibility("default"))) PM_BOOL WritePortFromFile(PM_HANDLE port, int fd, uint64_t offset,
                                                                            uint32_t size, uint32_t* written) {
    return quorvel::monitors::port::writePortFromFile(port, fd, offset, size, written);
}

extern "C" __attribute__((visibility("default"))) PM_BOOL TakeSpoolFile(PM_HANDLE port, int fd) {
    return quorvel::monitors::port::takeSpoolFile(port, fd);
}
