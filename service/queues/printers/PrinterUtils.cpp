// Printer removal, ports in use, drivers, comment, location and attributes.
#include "service/queues/printers/PrinterUtils.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/printers/SpoolerCalls.h"

namespace sp = platform::spooler;
using client::CregistryClient;

namespace queues::detail {

// Removes and changes printers through the spooler. The helpers at the top open a printer with
// full access and do the two-step reads, a size query and then the real call; the public functions
// build on them, mostly as open, read, edit and write back. Removing a queue deletes the printer,
// then its record, and leaves an unshared port to a detached thread. Those threads share a counter
// guarded by gDeletionsMu, which waitForPortDeletions watches until it reaches zero.
uint32_t openPrinterAllAccess(const std::u16string& printerName, sp::ScopedPrinter& out) {
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    return sp::openPrinter(printerName, out.put(), &defaults);
}

uint32_t readPrinter(sp::PrinterHandle h, uint32_t level, sp::PrinterInfo& out) {
    uint32_t needed = 0;
    uint32_t rc = sp::getPrinter(h, level, nullptr, 0, &needed);
    // The size query is expected to fail with "insufficient buffer". Success would mean there is
    // no data to fetch, so it becomes an error and the caller does not use an empty structure.
    if (rc != sp::ERROR_INSUFFICIENT_BUFFER) return rc == sp::ERROR_SUCCESS ? sp::ERROR_INVALID_DATA : rc;
    return sp::getPrinter(h, level, &out, needed, &needed);
}

uint32_t enumLocalPrinters(std::vector<sp::PrinterInfo>& out) {
    out.clear();
    uint32_t needed = 0, returned = 0;
    uint32_t rc = sp::enumPrinters(sp::PRINTER_ENUM_LOCAL, u"", 2, nullptr, 0, &needed, &returned);
    if (rc == sp::ERROR_SUCCESS) return rc;  // no printers at all
    if (rc != sp::ERROR_INSUFFICIENT_BUFFER) return rc;
    return sp::enumPrinters(sp::PRINTER_ENUM_LOCAL, u"", 2, &out, needed, &needed, &returned);
}

uint32_t enumLocalPorts(std::vector<sp::PortInfo>& out) {
    out.clear();
    uint32_t needed = 0, returned = 0;
    uint32_t rc = sp::enumPorts(u"", 2, nullptr, 0, &needed, &returned);
    // Success without a buffer means there are no ports: `out` stays empty and the call still
    // succeeds.
    if (rc == sp::ERROR_SUCCESS) return rc;
    if (rc != sp::ERROR_INSUFFICIENT_BUFFER) return rc;
    return sp::enumPorts(u"", 2, &out, needed, &needed, &returned);
}

}  // namespace queues::detail

using namespace queues::detail;

namespace {

// Port deletions still running.
std::mutex gDeletionsMu;
std::condition_variable gDeletionsDone;
// Read and written only with gDeletionsMu held.
size_t gDeletionsRunning = 0;

}  // namespace

void startPortDeletion(const std::u16string& portName) {
    {
        // Counted before the thread starts; counting inside it would let a wait that begins right
        // away see zero and return too early.
        std::lock_guard lock(gDeletionsMu);
        ++gDeletionsRunning;
    }
    try {
        // The name is captured by copy because the detached thread can outlive the caller's
        // string. The lock is taken after the deletion, so a slow spooler does not block other
        // callers.
        std::thread([portName] {
            (void)sp::deletePort(u"", nullptr, portName);
            std::lock_guard lock(gDeletionsMu);
            --gDeletionsRunning;
            gDeletionsDone.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started, so the count is taken back; otherwise each later wait would
        // run into its timeout. The port then stays.
        std::lock_guard lock(gDeletionsMu);
        --gDeletionsRunning;
        gDeletionsDone.notify_all();
    }
}

bool waitForPortDeletions(std::chrono::milliseconds timeout) {
    std::unique_lock lock(gDeletionsMu);
    // Returns true at once when nothing is running. After a timeout it returns false and the
    // deletions carry on.
    return gDeletionsDone.wait_for(lock, timeout, [] { return gDeletionsRunning == 0; });
}

bool removePrinterQueue(const std::u16string& queueId) {
    const std::u16string printer = CregistryClient::regReadQueueLocalName(queueId);
    // A record that names no printer has nothing in the spooler: only it goes.
    if (printer.empty()) return !CregistryClient::regQueueExists(queueId) || CregistryClient::regDeleteQueue(queueId);
    // Port and user count are read while the printer still exists, because its name leads nowhere
    // once it is deleted.
    const std::u16string port = getPrinterPortName(printer);
    const int32_t users = isPortInUse(port);
    // The count still includes this printer, so 1 means nobody else uses the port. With 2 another
    // printer needs it, and -1 means the use is unknown; both keep the port.
    const bool portMayGo = !port.empty() && (users == 0 || users == 1);
    // The record stays when the printer could not be deleted, so the removal can be tried again
    // with the same queue id.
    if (!deletePrinter(printer)) return false;
    const bool gone = CregistryClient::regDeleteQueue(queueId);
    if (portMayGo) startPortDeletion(port);
    return gone;
}

bool deletePrinter(const std::u16string& printerName) {
    // Waiting jobs would hold up the deletion. A failed purge is ignored, as the open and delete
    // below decide the result.
    purgePrinter(printerName);
    sp::ScopedPrinter h;
    const uint32_t rc = openPrinterAllAccess(printerName, h);
    // Only a printer that does not exist counts as deleted: a spooler that
    // does not answer or refuses access leaves the printer where it is.
    if (rc != sp::ERROR_SUCCESS) return rc == platform::win::ERROR_INVALID_PRINTER_NAME;
    return sp::deletePrinter(h.get()) == sp::ERROR_SUCCESS;
}

bool purgePrinter(const std::u16string& printerName) {
    sp::ScopedPrinter h;
    if (openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    // Level 0 with no structure sends the command alone and changes no settings.
    return sp::setPrinter(h.get(), 0, nullptr, sp::PRINTER_CONTROL_PURGE) == sp::ERROR_SUCCESS;
}

int32_t isPortInUse(const std::u16string& portName) {
    // This port name is answered with -1 without counting, which keeps removePrinterQueue from
    // deleting it.
    if (portName == u"Quorvel") return -1;
    std::vector<sp::PrinterInfo> printers;
    if (enumLocalPrinters(printers) != sp::ERROR_SUCCESS) return -1;
    int32_t count = 0;
    for (const sp::PrinterInfo& p : printers)
        if (p.pPortName.str() == portName) ++count;
    return count;
}

bool deleteIPrintQueue(const std::u16string& printerName) {
    // The printer name stays one argument whatever it holds.
    const std::u16string program =
        platform::text::toUtf16((platform::paths::installDir() / "iprntcmd").string(), platform::text::substitute);
    // The exit code is not used: success is judged by whether the printer disappears, which the
    // loop below also checks when no command line could be built.
    if (auto commandLine = platform::process::buildCommandLine({program, u"-d", printerName}))
        quorvel::os::runProcessAndWait(*commandLine, 30);
    // The printer may vanish some time after the command ends, so it is looked for up to 30 times,
    // with a second after each look that still finds it.
    for (int i = 0; i < 30; ++i) {
        if (!printerExists(printerName)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    return false;
}

bool isPrinterDriverInstalled(const std::u16string& model) {
    std::vector<sp::DriverInfo> drivers;
    uint32_t needed = 0, returned = 0;
    // Success on the size query means the driver list is empty, so it gives false just like a real
    // error.
    if (sp::enumPrinterDrivers(u"", u"", 1, nullptr, 0, &needed, &returned) != sp::ERROR_INSUFFICIENT_BUFFER)
        return false;
    if (sp::enumPrinterDrivers(u"", u"", 1, &drivers, needed, &needed, &returned) != sp::ERROR_SUCCESS) return false;
    for (const sp::DriverInfo& d : drivers)
        if (platform::text::equalsIgnoreCase(d.pName.view(), model)) return true;
    return false;
}

namespace {

// Reads PRINTER_INFO_2, lets `change` edit it and writes it back with the
// printer's security left alone.
template <typename Change>
bool changePrinterInfo2(const std::u16string& printerName, Change change) {
    // The full structure is read first because level 2 is written as a whole: fields left blank
    // would overwrite the printer's current values.
    sp::ScopedPrinter h;
    if (openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    sp::PrinterInfo info;
    if (readPrinter(h.get(), 2, info) != sp::ERROR_SUCCESS) return false;
    info.pSecurityDescriptor = nullptr;
    change(info);
    return sp::setPrinter(h.get(), 2, &info, 0) == sp::ERROR_SUCCESS;
}

template <typename Change>
bool changePrinterInfo5(const std::u16string& printerName, Change change) {
    // Same steps at level 5, which is smaller and carries no security descriptor, so there is none
    // to clear.
    sp::ScopedPrinter h;
    if (openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    sp::PrinterInfo info;
    if (readPrinter(h.get(), 5, info) != sp::ERROR_SUCCESS) return false;
    change(info);
    return sp::setPrinter(h.get(), 5, &info, 0) == sp::ERROR_SUCCESS;
}

}  // namespace

bool setPrinterDriver(const std::u16string& printerName, const std::u16string& model) {
    return changePrinterInfo2(printerName, [&](sp::PrinterInfo& info) { info.pDriverName = model; });
}

bool setPrinterCommentAndLocation(const std::u16string& printerName, const std::u16string& location,
                                  const std::u16string& comment) {
    // Both texts go out in one write. Location comes before comment in the parameters, and as both
    // are strings a swapped call would still compile.
    return changePrinterInfo2(printerName, [&](sp::PrinterInfo& info) {
        info.pLocation = location;
        info.pComment = comment;
    });
}

bool getPrinterAttributes(const std::u16string& printerName, uint32_t& attributes) {
    sp::ScopedPrinter h;
    if (openPrinterAllAccess(printerName, h) != sp::ERROR_SUCCESS) return false;
    sp::PrinterInfo info;
    if (readPrinter(h.get(), 5, info) != sp::ERROR_SUCCESS) return false;
    // Reached only after a successful read, so the caller's variable is unchanged on failure.
    attributes = info.Attributes;
    return true;
}

bool setPrinterAttributes(const std::u16string& printerName, uint32_t attributes) {
    // Replaces the entire set of bits; addPrinterAttributes is the one that keeps those it was not
    // asked about.
    return changePrinterInfo5(printerName, [&](sp::PrinterInfo& info) { info.Attributes = attributes; });
}

bool addPrinterAttributes(const std::u16string& printerName, uint32_t bitsToSet, uint32_t bitsToClear) {
    // Bits are set first and cleared second, so a bit named in both ends up cleared. For example,
    // 0x41 with 0x08 to set and 0x40 to clear becomes 0x49 and then 0x09.
    return changePrinterInfo5(
        printerName, [&](sp::PrinterInfo& info) { info.Attributes = (info.Attributes | bitsToSet) & ~bitsToClear; });
}
