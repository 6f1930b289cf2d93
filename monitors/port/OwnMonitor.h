#pragma once
// The own port monitor (quorvelport): a complete monitor whose ports have no
// device behind them; every job printed to one of them is captured into a
// spool file and handed to the service. The exported entries
// (InitializePrintMonitor, WaitForOutput) call these.
#include <cstdint>
#include <string>

#include "platform/spooler/PortMonitor.h"

namespace quorvel::monitors::port {

inline constexpr char16_t kJobEventName[] = u"QVL Print Monitor";

MONITOREX* initializePrintMonitor(const char16_t* registryRoot);
PM_BOOL waitForOutput(const char* path, uint32_t milliseconds);
// WritePort with the bytes as a file (PFN_WritePortFromFile).
PM_BOOL writePortFromFile(PM_HANDLE port, int fd, uint64_t offset, uint32_t size, uint32_t* written);
// The job's spool file for the capture (PFN_TakeSpoolFile).
PM_BOOL takeSpoolFile(PM_HANDLE port, int fd);

// The spooler's port list holds the name (ignoring case); 1 also when the
// spooler cannot be asked (then `error` is set), as the monitor must not
// add a port it cannot check.
int isPortKnownToSpooler(const char16_t* serverName, const std::u16string& portName, uint32_t* error);

// Library load and unload.
void attach();
void detach();

}  // namespace quorvel::monitors::port
