// The export of quorvelnetmon. The library's load and unload stand in for
// DllMain's process attach and detach; a system monitor that does not load
// leaves InitializePrintMonitor2 without a table.
#include "monitors/monitor/NetMonitor.h"

namespace {

__attribute__((constructor)) void onLoad() { quorvel::monitors::net::attach(); }
__attribute__((destructor)) void onUnload() { quorvel::monitors::net::detach(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) MONITOR2* InitializePrintMonitor2(MONITORINIT* init,
                                                                                    PM_HANDLE* hMonitor) {
    return quorvel::monitors::net::initializePrintMonitor2(init, hMonitor);
}

extern "C" __attribute__((visibility("default"))) PM_BOOL WritePortFromFile(PM_HANDLE port, int fd, uint64_t offset,
                                                                            uint32_t size, uint32_t* written) {
    return quorvel::monitors::net::writePortFromFile(port, fd, offset, size, written);
}

extern "C" __attribute__((visibility("default"))) PM_BOOL TakeSpoolFile(PM_HANDLE port, int fd) {
    return quorvel::monitors::net::takeSpoolFile(port, fd);
}
