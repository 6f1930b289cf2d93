// The spooler's requests for a user's default printer and printer
// connections.
#include "platform/spooler/daemon/RequestSupport.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;
using registry::Key;
using registry::Root;

namespace {

// "\\server\printer" -> (server, printer); false for anything else.
bool splitConnection(std::u16string_view name, std::u16string& server, std::u16string& printer) {
    // Five characters is the shortest form possible: two backslashes, a one-letter server, a
    // backslash and a one-letter printer.
    if (name.size() < 5 || name[0] != u'\\' || name[1] != u'\\') return false;
    const size_t slash = name.find(u'\\', 2);
    // Rejects an empty server (the third backslash straight after the first two) and an empty
    // printer. For "\\srv\Laser" the slash is at 5, so the server is the 3 characters from 2 on
    // and the printer starts at 6.
    if (slash == std::u16string_view::npos || slash == 2 || slash + 1 >= name.size()) return false;
    server = std::u16string(name.substr(2, slash - 2));
    printer = std::u16string(name.substr(slash + 1));
    // A further backslash in the printer part makes the name invalid. The outputs are filled by
    // then, so callers may use them only when the result is true.
    return printer.find(u'\\') == std::u16string::npos;
}

// The user's key of a connection to `printer` on `server`.
std::u16string connectionKey(const std::u16string& server, const std::u16string& printer) {
    // A backslash would start a new key level, so commas take its place: "\\srv\Laser" is kept
    // under the single key name ",,srv,Laser".
    return std::u16string(kConnectionsKey) + u"\\,," + server + u"," + printer;
}

// A connection the user has recorded, or one to this machine that names a
// local printer.
bool knownConnection(uint32_t uid, const std::u16string& server, const std::u16string& printer) {
    Key conn;
    if (registry::openKey(Root::user(uid), connectionKey(server, printer), registry::KEY_READ, conn) == ERROR_SUCCESS)
        return true;
    return isLocalServer(server) && resolvePrinter(printer);
}

}  // namespace

// The user's default is kept as "name,winspool,Ne00:", of which the part before the first comma
// counts. The name is checked again on each read, so a default whose printer has gone is reported
// as not found.
uint32_t Spooler::opGetDefaultPrinter(Connection& c, Writer& w) {
    Key key;
    if (registry::openKey(Root::user(c.caller.uid), kWindowsKey, registry::KEY_READ, key) != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    std::u16string device = readString(key, u"Device");
    const size_t comma = device.find(u',');
    if (comma != std::u16string::npos) device.resize(comma);
    if (device.empty()) return ERROR_FILE_NOT_FOUND;
    std::u16string server, printer;
    if (splitConnection(device, server, printer)) {
        // As SetDefaultPrinter takes it.
        if (!knownConnection(c.caller.uid, server, printer)) return ERROR_FILE_NOT_FOUND;
    } else if (auto stored = findPrinter(device)) {
        // The reply gives the name as the printer list spells it, not as the user's key has it.
        device = *stored;
    } else {
        return ERROR_FILE_NOT_FOUND;
    }
    w.text(device);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opSetDefaultPrinter(Connection& c, Reader& r) {
    std::u16string name = r.str();
    // An empty name means "any default will do": one that still works is left as it is, otherwise
    // the first listed printer is chosen and goes through the checks below. The Writer is there
    // just to satisfy the call.
    if (name.empty()) {
        Writer current;
        if (opGetDefaultPrinter(c, current) == ERROR_SUCCESS) return ERROR_SUCCESS;
        const auto printers = listPrinters();
        if (printers.empty()) return win::ERROR_INVALID_PRINTER_NAME;
        name = printers.front();
    }
    std::u16string server, printer;
    if (splitConnection(name, server, printer)) {
        if (!knownConnection(c.caller.uid, server, printer)) return win::ERROR_INVALID_PRINTER_NAME;
    } else {
        const auto stored = findPrinter(name);
        if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
        name = *stored;
    }
    Key key;
    uint32_t rc = registry::createKey(Root::user(c.caller.uid), kWindowsKey, registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    // The other half of the format that opGetDefaultPrinter reads. It cuts at the first comma, so
    // the name has to come first.
    return writeString(key, u"Device", name + u",winspool,Ne00:");
}

// The connection is recorded under the caller's own registry root, so no administrator rights are
// asked for.
uint32_t Spooler::opAddConnection(Connection& c, Reader& r) {
    const std::u16string name = r.str();
    std::u16string server, printer;
    if (!splitConnection(name, server, printer)) return win::ERROR_INVALID_PRINTER_NAME;
    // Only this machine's printers can be reached here.
    if (!isLocalServer(server) || !resolvePrinter(printer)) return win::ERROR_INVALID_PRINTER_NAME;
    Key key;
    const uint32_t rc =
        registry::createKey(Root::user(c.caller.uid), connectionKey(server, printer), registry::KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    if (const uint32_t w = writeString(key, u"Server", u"\\\\" + server); w != ERROR_SUCCESS) return w;
    return writeString(key, u"Provider", u"win32spl.dll");
}

// Does not ask whether the server is local or the printer exists, so a connection can be removed
// after its printer is gone.
uint32_t Spooler::opDeleteConnection(Connection& c, Reader& r) {
    const std::u16string name = r.str();
    std::u16string server, printer;
    if (!splitConnection(name, server, printer)) return win::ERROR_INVALID_PRINTER_NAME;
    const uint32_t rc = registry::deleteTree(Root::user(c.caller.uid), connectionKey(server, printer));
    // A connection that was not recorded is reported as a bad printer name; other errors pass
    // through unchanged.
    return rc == ERROR_FILE_NOT_FOUND ? win::ERROR_INVALID_PRINTER_NAME : rc;
}

}  // namespace platform::spooler::daemon
