// The spooler's printer security requests: a printer's security
// descriptor read and changed as SDDL.
#include "platform/spooler/daemon/RequestSupport.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

namespace {
// The record of a local printer named by its name or share name.
uint32_t loadNamedPrinter(std::u16string_view name, PrinterRecord& rec) {
    // The record is loaded under the name the lookup gives back, since the caller may have used
    // the share name.
    const auto stored = resolvePrinter(name);
    if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
    return loadPrinter(*stored, rec);
}
}  // namespace

uint32_t Spooler::opGetPrinterSecurity(Connection& c, Reader& r, Writer& w) {
    const std::u16string name = r.str();
    const uint32_t info = r.u32();
    PrinterRecord rec;
    uint32_t rc = loadNamedPrinter(name, rec);
    if (rc != ERROR_SUCCESS) return rc;
    uint32_t desired = kReadControl;
    // The descriptor's own grants don't count for the SACL: a caller who isn't root is refused
    // before they are looked at.
    if (info & SACL_SECURITY_INFORMATION) {
        if (!c.caller.root()) return ERROR_ACCESS_DENIED;
    }
    if ((rc = checkPrinterAccess(c.caller, rec.security, desired, nullptr)) != ERROR_SUCCESS) return rc;
    w.text(selectSecurity(rec.security, info));
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetPrinterSecurity(Connection& c, Reader& r) {
    const std::u16string name = r.str();
    const uint32_t info = r.u32();
    const std::u16string sddl = r.str();
    // Held from the load to the save, so two changes at once can't both start from the same record
    // and one undo the other.
    std::lock_guard admin(adminMu_);
    PrinterRecord rec;
    uint32_t rc = loadNamedPrinter(name, rec);
    if (rc != ERROR_SUCCESS) return rc;
    uint32_t desired = 0;
    if (info & DACL_SECURITY_INFORMATION) desired |= kWriteDac;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) desired |= kWriteOwner;
    if ((info & SACL_SECURITY_INFORMATION) && !c.caller.root()) return ERROR_ACCESS_DENIED;
    // A request for the DACL and owner needs both kWriteDac and kWriteOwner. One for the SACL
    // alone leaves desired at 0, and being root is then the whole check.
    if (desired && (rc = checkPrinterAccess(c.caller, rec.security, desired, nullptr)) != ERROR_SUCCESS) return rc;
    std::u16string merged;
    // The result goes to a separate string, so a failed merge leaves the record as it was and
    // nothing is saved.
    if ((rc = mergeSecurity(rec.security, info, sddl, merged)) != ERROR_SUCCESS) return rc;
    rec.security = merged;
    return savePrinter(rec);
}

}  // namespace platform::spooler::daemon
