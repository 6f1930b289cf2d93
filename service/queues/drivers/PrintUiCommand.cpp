/*
 * Turns a list of command-line options into print spooler calls. Both entry points parse into the
 * same Options struct; one then only answers whether a properties window was asked for, while the
 * other deletes or adds a printer. The install path first settles where the driver comes from, an
 * INF file or the drivers the spooler already lists, and adds the printer only once that has
 * succeeded. Failures come back as Windows error codes, and nothing is kept between calls.
 */
#include "service/queues/drivers/PrintUiCommand.h"

#include <optional>

#include "platform/WinError.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/InfPrinterInstaller.h"

namespace client {

namespace spl = platform::spooler;
namespace win = platform::win;
using platform::text::equalsIgnoreCase;

namespace {

// The optional members keep "not given" apart from "given as an empty text": /if accepts an empty
// port but refuses a missing one.
struct Options {
    bool properties = false;
    bool installPrinter = false;
    bool deletePrinter = false;
    bool useExistingDriver = false;
    std::optional<std::u16string> basePrinterName;  // /b
    std::optional<std::u16string> printerName;      // /n
    std::optional<std::u16string> port;             // /r
    std::optional<std::u16string> model;            // /m
    std::optional<std::u16string> infFile;          // /f
};

// Names are compared without regard to case. A listing that fails counts as "not installed", so
// the caller sees no separate error for it.
bool driverInstalled(const std::u16string& name) {
    std::vector<spl::DriverInfo> drivers;
    uint32_t needed = 0, returned = 0;
    (void)spl::enumPrinterDrivers(u"", u"", 2, &drivers, 0, &needed, &returned);
    // The call above passes a size of 0 only to learn `needed`, which is why its result is
    // dropped; the list is emptied before the real read.
    drivers.clear();
    if (spl::enumPrinterDrivers(u"", u"", 2, &drivers, needed, &needed, &returned) != win::ERROR_SUCCESS)
        return false;
    for (const auto& d : drivers)
        if (equalsIgnoreCase(d.pName.view(), name)) return true;
    return false;
}

uint32_t failWith(uint32_t code, const std::u16string& text, std::u16string* message) {
    if (message) *message = text;
    return code;
}

// Reads the options; ERROR_SUCCESS or ERROR_INVALID_PARAMETER with the reason.
uint32_t parseOptions(const std::vector<std::u16string>& args, Options& o, std::u16string* message) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::u16string& a = args[i];
        // Takes the next argument whatever it looks like, so "/b /n" names the printer "/n".
        // Advancing `i` here keeps the loop from reading the value as an option. A repeated option
        // overwrites the earlier value.
        auto value = [&](std::optional<std::u16string>& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        bool ok = true;
        if (equalsIgnoreCase(a, u"/p")) o.properties = true;
        else if (equalsIgnoreCase(a, u"/if")) o.installPrinter = true;
        else if (equalsIgnoreCase(a, u"/dl")) o.deletePrinter = true;
        else if (equalsIgnoreCase(a, u"/u")) o.useExistingDriver = true;
        else if (equalsIgnoreCase(a, u"/z") || equalsIgnoreCase(a, u"/q") || equalsIgnoreCase(a, u"/Gw")) continue;
        else if (equalsIgnoreCase(a, u"/b")) ok = value(o.basePrinterName);
        else if (equalsIgnoreCase(a, u"/n")) ok = value(o.printerName);
        else if (equalsIgnoreCase(a, u"/r")) ok = value(o.port);
        else if (equalsIgnoreCase(a, u"/m")) ok = value(o.model);
        else if (equalsIgnoreCase(a, u"/f")) ok = value(o.infFile);
        else ok = false;
        if (!ok) return failWith(win::ERROR_INVALID_PARAMETER, u"Invalid option: " + a, message);
    }
    return win::ERROR_SUCCESS;
}

}  // namespace

bool printUiPropertiesRequest(const std::vector<std::u16string>& args, std::u16string& printer) {
    Options o;
    printer.clear();
    // Parsing stops at the first bad option, so the answer depends on what came before it: "/p /n"
    // gives true with an empty printer, "/x /p" gives false.
    if (parseOptions(args, o, nullptr) != win::ERROR_SUCCESS || !o.properties) return o.properties;
    printer = o.printerName.value_or(u"");
    return true;
}

uint32_t runPrintUiEntry(const std::vector<std::u16string>& args, std::u16string* message) {
    Options o;
    if (const uint32_t rc = parseOptions(args, o, message); rc != win::ERROR_SUCCESS) return rc;
    if (o.properties)
        return failWith(win::ERROR_NOT_SUPPORTED, u"/p shows the printer properties window: run rundll32", message);
    // The flags are equal when both or neither were given, and either case is refused.
    if (o.installPrinter == o.deletePrinter)
        return failWith(win::ERROR_INVALID_PARAMETER, u"Give one of /if and /dl", message);

    if (o.deletePrinter) {
        // /b stands in only when /n is absent; an /n given as an empty text is used as it is.
        const std::u16string name = o.printerName.value_or(o.basePrinterName.value_or(u""));
        spl::PrinterDefaults access;
        access.DesiredAccess = spl::PRINTER_ALL_ACCESS;
        spl::ScopedPrinter printer;
        uint32_t rc = spl::openPrinter(name, printer.put(), &access);
        if (rc == win::ERROR_SUCCESS) rc = spl::deletePrinter(printer.get());
        return rc == win::ERROR_SUCCESS ? rc : failWith(rc, u"The printer could not be deleted", message);
    }

    if (!o.basePrinterName || o.basePrinterName->empty() || !o.port || !o.model || o.model->empty())
        return failWith(win::ERROR_INVALID_PARAMETER, u"/if needs /b, /r and /m", message);
    std::u16string printProcessor = u"winprint";
    std::u16string dataType = u"RAW";
    const bool installed = driverInstalled(*o.model);
    // The INF is skipped only when /u was given and the driver is already there. With /f and no /u
    // it is installed even over a listed driver; with /f and /u but no such driver it is still
    // used.
    const bool fromInf = o.infFile && !o.infFile->empty() && !(o.useExistingDriver && installed);
    if (fromInf) {
        CInfPrinterInstaller installer;
        std::u16string text;
        if (!installer.installDriver(*o.infFile, *o.model, 0, &text))
            return failWith(win::ERROR_UNKNOWN_PRINTER_DRIVER, text, message);
        // The INF's own print processor and data type replace the defaults only where it names
        // them.
        if (!installer.printProcessor().empty()) printProcessor = installer.printProcessor();
        if (!installer.defaultDataType().empty()) dataType = installer.defaultDataType();
    } else if (!installed) {
        return failWith(win::ERROR_UNKNOWN_PRINTER_DRIVER, u"The driver is not installed", message);
    }
    spl::PrinterInfo info;
    info.pPrinterName = *o.basePrinterName;
    info.pPortName = *o.port;
    info.pDriverName = *o.model;
    info.pPrintProcessor = printProcessor;
    info.pDatatype = dataType;
    info.Attributes = spl::PRINTER_ATTRIBUTE_LOCAL;
    spl::ScopedPrinter printer;
    // The empty server name means the local machine, and level 2 matches the PrinterInfo filled in
    // above.
    const uint32_t rc = spl::addPrinter(u"", 2, info, printer.put());
    if (rc != win::ERROR_SUCCESS) return failWith(rc, u"The printer could not be added", message);
    if (message) *message = u"Printer Installed Successfully";
    return win::ERROR_SUCCESS;
}

}  // namespace client
