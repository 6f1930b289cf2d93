// The spooler's printer data requests: values and keys below a printer,
// and the document properties (DEVMODE) of a printer.
#include "platform/spooler/daemon/RequestSupport.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
using registry::Key;
using registry::Root;

namespace {

// Takes over from `in` just the members its dmFields marks as set; the others keep the value in
// base. If `in` has dmCopies 3 and dmOrientation 2 but sets DM_COPIES alone, base gets 3 copies
// and keeps its own orientation.
void mergeDevMode(DevMode& base, const DevMode& in) {
    const uint32_t f = in.dmFields;
    if (f & DM_ORIENTATION) base.dmOrientation = in.dmOrientation;
    if (f & DM_PAPERSIZE) base.dmPaperSize = in.dmPaperSize;
    if (f & DM_PAPERLENGTH) base.dmPaperLength = in.dmPaperLength;
    if (f & DM_PAPERWIDTH) base.dmPaperWidth = in.dmPaperWidth;
    if (f & DM_SCALE) base.dmScale = in.dmScale;
    if (f & DM_COPIES) base.dmCopies = in.dmCopies;
    if (f & DM_DEFAULTSOURCE) base.dmDefaultSource = in.dmDefaultSource;
    if (f & DM_PRINTQUALITY) base.dmPrintQuality = in.dmPrintQuality;
    if (f & DM_COLOR) base.dmColor = in.dmColor;
    if (f & DM_DUPLEX) base.dmDuplex = in.dmDuplex;
    if (f & DM_YRESOLUTION) base.dmYResolution = in.dmYResolution;
    if (f & DM_TTOPTION) base.dmTTOption = in.dmTTOption;
    if (f & DM_COLLATE) base.dmCollate = in.dmCollate;
    if (f & DM_FORMNAME) base.dmFormName = in.dmFormName;
    // In a Windows DEVMODE, dmNup and dmDisplayFlags share the same storage, so the N-up setting
    // is carried in dmDisplayFlags.
    if (f & DM_NUP) base.dmDisplayFlags = in.dmDisplayFlags;
    if (f & DM_ICMMETHOD) base.dmICMMethod = in.dmICMMethod;
    if (f & DM_ICMINTENT) base.dmICMIntent = in.dmICMIntent;
    if (f & DM_MEDIATYPE) base.dmMediaType = in.dmMediaType;
    if (f & DM_DITHERTYPE) base.dmDitherType = in.dmDitherType;
    // Must list the same bits as the tests above. A bit missing here would leave a copied member
    // unmarked, and a bit too many would mark a member that was not copied.
    constexpr uint32_t kSupported = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_SCALE |
                                    DM_COPIES | DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR | DM_DUPLEX |
                                    DM_YRESOLUTION | DM_TTOPTION | DM_COLLATE | DM_FORMNAME | DM_NUP |
                                    DM_ICMMETHOD | DM_ICMINTENT | DM_MEDIATYPE | DM_DITHERTYPE;
    // Added to the bits base already has, so members that were valid before the merge stay marked
    // as valid.
    base.dmFields |= f & kSupported;
    // The driver's private data has no dmFields bit and its layout is not known here, so it is
    // replaced as a whole or, when `in` brings none, left alone. dmDriverExtra has to follow the
    // new size.
    if (!in.driverExtra.empty()) {
        base.driverExtra = in.driverExtra;
        base.dmDriverExtra = uint16_t(in.driverExtra.size());
    }
}

// An empty key name gives the printer's own key; "PrinterDriverData" gives the key of that name
// below it. Callers for which the printer's own key is off limits must reject the empty name
// themselves.
std::u16string dataKeyPath(const std::u16string& printer, std::u16string_view keyName) {
    std::u16string path = printerKeyPath(printer);
    if (!keyName.empty()) {
        path += u'\\';
        path += keyName;
    }
    return path;
}
}  // namespace

// Stores one value in a key below the printer and creates the key if it is missing. The handle
// must carry administer access.
uint32_t Spooler::opSetPrinterDataEx(Handle& h, Reader& r) {
    const std::u16string keyName = r.str();
    const std::u16string valueName = r.str();
    const uint32_t type = r.u32();
    const std::vector<uint8_t> data = r.blob();
    if (const uint32_t rc = checkPrinterHandle(h, PRINTER_ACCESS_ADMINISTER); rc != ERROR_SUCCESS) return rc;
    // An empty name would lead to the printer's own key rather than to a data key below it.
    if (keyName.empty()) return ERROR_INVALID_PARAMETER;
    // A handle can outlast its printer. Without this check createKey would make a key again for a
    // printer that is gone.
    if (!findPrinter(h.printer)) return win::ERROR_INVALID_PRINTER_NAME;
    Key key;
    uint32_t rc = registry::createKey(Root::localMachine(), dataKeyPath(h.printer, keyName),
                                      registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = key.setValue(valueName, type, data.data(), uint32_t(data.size()));
    // Watchers hear of the change only once the value has been written.
    if (rc == ERROR_SUCCESS) emitPrinter(h.printer, PRINTER_CHANGE_SET_PRINTER, {});
    return rc;
}

// Reading needs a printer handle but no administer access. An empty key name is allowed and reads
// from the printer's own key.
uint32_t Spooler::opGetPrinterDataEx(Handle& h, Reader& r, Writer& w) {
    const std::u16string keyName = r.str();
    const std::u16string valueName = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    Key key;
    // Whatever the reason the key can't be opened, the caller sees ERROR_FILE_NOT_FOUND, the same
    // as for a missing key.
    if (registry::openKey(Root::localMachine(), dataKeyPath(h.printer, keyName), registry::KEY_READ, key) !=
        ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const uint32_t rc = key.getValue(valueName, &type, data);
    if (rc != ERROR_SUCCESS) return rc;
    w.u32(type);
    w.blob(data);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opDeletePrinterDataEx(Handle& h, Reader& r) {
    const std::u16string keyName = r.str();
    const std::u16string valueName = r.str();
    if (const uint32_t rc = checkPrinterHandle(h, PRINTER_ACCESS_ADMINISTER); rc != ERROR_SUCCESS) return rc;
    Key key;
    // Opened, not created: deleting from a key that does not exist must not leave an empty one
    // behind.
    if (registry::openKey(Root::localMachine(), dataKeyPath(h.printer, keyName), registry::KEY_ALL_ACCESS, key) !=
        ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    return key.deleteValue(valueName);
}

uint32_t Spooler::opDeletePrinterKey(Handle& h, Reader& r) {
    const std::u16string keyName = r.str();
    if (const uint32_t rc = checkPrinterHandle(h, PRINTER_ACCESS_ADMINISTER); rc != ERROR_SUCCESS) return rc;
    // With an empty name the path would be the printer's own key, and deleteTree would take the
    // whole printer with it.
    if (keyName.empty()) return ERROR_INVALID_PARAMETER;
    return registry::deleteTree(Root::localMachine(), dataKeyPath(h.printer, keyName));
}

uint32_t Spooler::opEnumPrinterKey(Handle& h, Reader& r, Writer& w) {
    const std::u16string keyName = r.str();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    Key key;
    if (registry::openKey(Root::localMachine(), dataKeyPath(h.printer, keyName), registry::KEY_READ, key) !=
        ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    // Names of the subkeys of the given key; for an empty key name, of those below the printer
    // itself.
    w.textList(subKeys(key));
    return ERROR_SUCCESS;
}

// Works out the settings a document would print with: the caller's effective DevMode for this
// printer, with the caller's own changes merged in on request. The result goes into the reply and
// is not stored.
uint32_t Spooler::opDocumentProperties(Connection& c, Handle& h, Reader& r, Writer& w) {
    const uint32_t mode = r.u32();
    const std::optional<DevMode> in = r.devMode();
    if (h.kind != HandleKind::Printer) return ERROR_INVALID_HANDLE;
    PrinterRecord rec;
    const uint32_t rc = loadPrinter(h.printer, rec);
    if (rc != ERROR_SUCCESS) return rc;
    DevMode dm = effectiveDevMode(c.caller, rec);
    // Mode 0 asks for the size alone: the first number of the reply is then the byte size of the
    // DevMode and no DevMode follows. In the other modes that number is IDOK.
    if (mode == 0) {
        w.i32(int32_t(dm.totalSize()));
        w.devMode(std::nullopt);
        return ERROR_SUCCESS;
    }
    // Both the flag and a DevMode are needed. If either is missing the input is passed over
    // without an error.
    if ((mode & DM_IN_BUFFER) && in) mergeDevMode(dm, *in);
    // Set from the printer's record, so the reply names this printer whatever name the DevMode
    // carried.
    dm.setDeviceName(rec.name);
    w.i32(IDOK);
    w.devMode((mode & DM_OUT_BUFFER) ? std::optional<DevMode>(dm) : std::nullopt);
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
