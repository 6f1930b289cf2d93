#pragma once
// The wrapping port monitor (quorvelnetmon): loads the spooler's Standard
// TCP/IP monitor ("tcpmon.dll" in the system folder), lets it initialise and
// replaces every entry of its MONITOR2 table by a wrapper that logs and
// calls the saved entry. StartDocPort, WritePort and EndDocPort capture the
// jobs of product printers instead (JobCapture).
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "monitors/common/JobCapture.h"
#include "platform/spooler/PortMonitor.h"

namespace quorvel::monitors::net {

// The size the table reports: the 64-bit MONITOR2 with its 22 entries.
inline constexpr uint32_t kMonitor2Size = 184;
static_assert(sizeof(MONITOR2) == kMonitor2Size);

// One product job between StartDocPort and EndDocPort, keyed by the system
// monitor's port handle.
struct OpenPortRecord {
    PM_HANDLE port = nullptr;
    CaptureJob job;
};

// The open product ports, newest first.
class CPortList {
public:
    virtual ~CPortList() = default;
    // A new record at the head; null when none could be made.
    OpenPortRecord* addPort(PM_HANDLE port);
    bool removePort(PM_HANDLE port);
    OpenPortRecord* findByHandle(PM_HANDLE port);

private:
    std::mutex mu_;
    std::list<OpenPortRecord> records_;
};

// What InitializeConfiguration reads from HKLM "SOFTWARE\Quorvel".
struct MonitorConfiguration {
    uint32_t portLog = 0;
    std::u16string portLogUserName;
    CaptureSettings capture;  // DeleteOnNoPipeContact, ClearDevMode, PreSpoolCheck, RedundancyMode,
                              // SpoolPath, PortDeleteJobOnSpoolDone
};

// Library load and unload (DllMain's process attach and detach). attach()
// is false when the system monitor could not be loaded.
bool attach();
void detach();

MONITOR2* initializePrintMonitor2(MONITORINIT* init, PM_HANDLE* monitor);
// WritePort with the bytes as a file (PFN_WritePortFromFile) for product
// jobs; the wrapped monitor's ports decline it (ERROR_NOT_SUPPORTED).
PM_BOOL writePortFromFile(PM_HANDLE port, int fd, uint64_t offset, uint32_t size, uint32_t* written);
// The job's spool file for the capture of product jobs (PFN_TakeSpoolFile).
PM_BOOL takeSpoolFile(PM_HANDLE port, int fd);
// Saves and replaces the entries of the system monitor's table; the texts
// "Fake: ..." (wrapped) and "Real: ..." (left null) that it logs.
std::pair<std::string, std::string> registerFakeInterfaces(MONITOR2* table);
bool initializeConfiguration();
const MonitorConfiguration& configuration();

// A printer of a product queue that is not a local printer.
bool isProductPrinter(const std::u16string& printerName);

}  // namespace quorvel::monitors::net
