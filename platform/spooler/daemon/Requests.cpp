// The spooler's requests: the dispatcher from a message's op to its
// handler. The handlers are in Requests<aspect>.cpp: printers, data,
// security, defaults, ports, drivers, jobs, notifications.
#include "platform/spooler/cups/CupsNames.h"
#include "platform/spooler/daemon/RequestSupport.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

// Reads the op, lets its handler work on the rest of the message, and writes the reply into w as a
// result code that the handler's output follows on success. A failed request is therefore answered
// with the code alone, and a handler can't send details along with an error.
void Spooler::handle(Connection& c, Reader& r, Writer& w, std::vector<int>& fds) {
    using wire::Op;
    // Handler output is gathered apart from w, because the result code has to come first and is
    // known only once the handler has returned. It also keeps output written before a late failure
    // out of the reply.
    Writer body;
    uint32_t rc = ERROR_INVALID_FUNCTION;
    try {
        const auto op = Op(r.u32());
        // For ops on an open handle, the u32 after the op is the handle's id. It is taken here, so
        // the handler's reader starts at the next field. The lookup uses this connection's own
        // table, so an id that is not in it ends with ERROR_INVALID_HANDLE before the handler has
        // read or changed anything.
        auto withHandle = [&](auto fn) -> uint32_t {
            const uint32_t id = r.u32();
            auto it = c.handles.find(id);
            if (it == c.handles.end()) return ERROR_INVALID_HANDLE;
            return fn(it->second);
        };
        switch (op) {
            case Op::OpenPrinter: rc = opOpenPrinter(c, r, body); break;
            // The id goes in as a number, not through withHandle, so opClosePrinter does its own
            // lookup; disconnect calls it in the same way.
            case Op::ClosePrinter: rc = opClosePrinter(c, r.u32()); break;
            case Op::GetPrinter: rc = withHandle([&](Handle& h) { return opGetPrinter(c, h, r, body); }); break;
            case Op::SetPrinter: rc = withHandle([&](Handle& h) { return opSetPrinter(c, h, r); }); break;
            case Op::AddPrinter: rc = opAddPrinter(c, r); break;
            case Op::DeletePrinter: rc = withHandle([&](Handle& h) { return opDeletePrinter(c, h); }); break;
            case Op::EnumPrinters: rc = opEnumPrinters(c, r, body); break;
            case Op::SetPrinterDataEx: rc = withHandle([&](Handle& h) { return opSetPrinterDataEx(h, r); }); break;
            case Op::GetPrinterDataEx:
                rc = withHandle([&](Handle& h) { return opGetPrinterDataEx(h, r, body); });
                break;
            case Op::DeletePrinterDataEx:
                rc = withHandle([&](Handle& h) { return opDeletePrinterDataEx(h, r); });
                break;
            case Op::DeletePrinterKey: rc = withHandle([&](Handle& h) { return opDeletePrinterKey(h, r); }); break;
            case Op::EnumPrinterKey: rc = withHandle([&](Handle& h) { return opEnumPrinterKey(h, r, body); }); break;
            case Op::DocumentProperties:
                rc = withHandle([&](Handle& h) { return opDocumentProperties(c, h, r, body); });
                break;
            case Op::GetPrinterSecurity: rc = opGetPrinterSecurity(c, r, body); break;
            case Op::SetPrinterSecurity: rc = opSetPrinterSecurity(c, r); break;
            case Op::GetDefaultPrinter: rc = opGetDefaultPrinter(c, body); break;
            case Op::SetDefaultPrinter: rc = opSetDefaultPrinter(c, r); break;
            case Op::AddConnection: rc = opAddConnection(c, r); break;
            case Op::DeleteConnection: rc = opDeleteConnection(c, r); break;
            case Op::EnumPorts: rc = opEnumPorts(r, body); break;
            case Op::AddPortEx: rc = opAddPortEx(c, r); break;
            case Op::DeletePort: rc = opDeletePort(c, r); break;
            case Op::XcvData: rc = withHandle([&](Handle& h) { return opXcvData(h, r, body); }); break;
            case Op::AddMonitor: rc = opAddMonitor(c, r); break;
            case Op::DeleteMonitor: rc = opDeleteMonitor(c, r); break;
            case Op::EnumMonitors: rc = opEnumMonitors(r, body); break;
            case Op::AddDriver: rc = opAddDriver(c, r); break;
            case Op::EnumDrivers: rc = opEnumDrivers(r, body); break;
            case Op::GetDriver: rc = withHandle([&](Handle& h) { return opGetDriver(h, r, body); }); break;
            case Op::DeleteDriver: rc = opDeleteDriver(c, r); break;
            case Op::GetDriverDirectory: rc = opGetDriverDirectory(r, body); break;
            case Op::GetPrintProcessorDirectory: rc = opGetPrintProcessorDirectory(r, body); break;
            case Op::AddPrintProcessor: rc = opAddPrintProcessor(c, r); break;
            case Op::DeletePrintProcessor: rc = opDeletePrintProcessor(c, r); break;
            case Op::EnumPrintProcessors: rc = opEnumPrintProcessors(r, body); break;
            case Op::EnumDatatypes: rc = opEnumDatatypes(r, body); break;
            case Op::StartDoc: rc = withHandle([&](Handle& h) { return opStartDoc(c, h, r, body); }); break;
            case Op::StartPage: rc = withHandle([&](Handle& h) { return opStartPage(h); }); break;
            case Op::EndPage:
                // Ending a page does no work of its own; it just checks that a document was
                // started on the handle.
                rc = withHandle([&](Handle& h) { return h.doc ? ERROR_SUCCESS : ERROR_SPL_NO_STARTDOC; });
                break;
            case Op::Write: rc = withHandle([&](Handle& h) { return opWrite(h, r); }); break;
            case Op::WriteFromFd:
                rc = withHandle([&](Handle& h) {
                    // The descriptor travels beside the message, not in its bytes, so a message
                    // can arrive without one. Just the first descriptor is used.
                    if (fds.empty()) return ERROR_INVALID_HANDLE;
                    return opWriteFromFd(h, fds[0], body);
                });
                break;
            case Op::EndDoc: rc = withHandle([&](Handle& h) { return opEndDoc(h); }); break;
            case Op::AbortDoc: rc = withHandle([&](Handle& h) { return opAbortDoc(h); }); break;
            case Op::EnumJobs: rc = withHandle([&](Handle& h) { return opEnumJobs(h, r, body); }); break;
            case Op::GetJob: rc = withHandle([&](Handle& h) { return opGetJob(h, r, body); }); break;
            case Op::SetJob: rc = withHandle([&](Handle& h) { return opSetJob(c, h, r); }); break;
            case Op::FindFirstChange:
                rc = withHandle([&](Handle& h) { return opFindFirstChange(c, h, r, body); });
                break;
            // The three change ops below also carry a u32 in the place of the handle id. It is
            // skipped, since their handlers work on the connection and not on a Handle, but it
            // must be read or the next fields would be taken from the wrong place.
            case Op::WaitChange: r.u32(); rc = opWaitChange(c, r, body); break;
            case Op::FindNextChange: r.u32(); rc = opFindNextChange(c, r, body); break;
            case Op::FindCloseChange: r.u32(); rc = opFindCloseChange(c, r); break;
            case Op::Shutdown: rc = opShutdown(c); break;
            case Op::JobOutcome: rc = opJobOutcome(r, body); break;
            case Op::JobState: rc = opJobState(c, r, body); break;
            case Op::CupsQueue: rc = opCupsQueue(c, r, body); break;
            case Op::CupsState: rc = opCupsState(r, body); break;
            // The op is cast from a plain number, so a value outside the enum can get this far and
            // is answered as an invalid function.
            default: rc = ERROR_INVALID_FUNCTION; break;
        }
    } catch (const wire::Error&) {
        // A wire::Error thrown while the op is read or in a handler becomes an ordinary error
        // reply. What a handler changed before the throw is not undone, which is why handlers
        // should read their fields first and act afterwards.
        rc = ERROR_INVALID_PARAMETER;
        body = Writer();
    }
    // For GetPrinterDataEx a success reads as 0, the value's type, then its data; a missing value
    // reads as 2 (ERROR_FILE_NOT_FOUND) and nothing more.
    w.u32(rc);
    if (rc == ERROR_SUCCESS) {
        auto& b = body.bytes();
        w.bytes().insert(w.bytes().end(), b.begin(), b.end());
    }
}

// Winds up what a connection leaves open. The handles are walked once to note ids and cut-off CUPS
// jobs, and closed in a later loop, so that opClosePrinter is free to change c.handles without
// upsetting the iteration.
void Spooler::disconnect(Connection& c) {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> lostCupsJobs;  // documents of CUPS jobs cut off
    for (auto& [id, h] : c.handles) {
        ids.push_back(id);
        // The id is already noted, so a handle with no document is still closed below.
        if (!h.doc) continue;
        // Held just while the document's state is read. It is released at the end of each round,
        // so lostCupsJob and opClosePrinter run without this function holding mu_.
        std::lock_guard lock(mu_);
        // A document that has finished spooling, or is being deleted, was not cut off by the
        // disconnect. Of the others, those whose parameters name a CUPS job are noted.
        if (h.doc->spooling && !h.doc->deleting)
            if (const auto cupsJob = cups::cupsJobOf(h.doc->info.pParameters.view())) lostCupsJobs.push_back(*cupsJob);
    }
    // The lost jobs are reported before the handles close, so the job numbers must be collected up
    // front, while the documents can still be reached through their handles.
    for (const uint32_t cupsJob : lostCupsJobs) lostCupsJob(cupsJob);
    for (uint32_t id : ids) opClosePrinter(c, id);
    c.subs.clear();
}

// Asks for the stop and returns, so that handle can still write the reply to the caller.
uint32_t Spooler::opShutdown(Connection& c) {
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    requestStop();
    return ERROR_SUCCESS;
}

// Offers a printer to CUPS or withdraws it, as the first field says. An attempt that fails still
// returns ERROR_SUCCESS: the outcome is in the boolean and the report, and an error code would
// make handle drop both.
uint32_t Spooler::opCupsQueue(Connection& c, Reader& r, Writer& w) {
    const bool offer = r.boolean();
    const std::u16string printer = r.str();
    if (!mayAdministerServer(c.caller)) return ERROR_ACCESS_DENIED;
    // A withdrawal has to name its printer. An offer may come with an empty name, which is passed
    // on to cupsQueues_ as it is.
    if (!offer && printer.empty()) return ERROR_INVALID_PARAMETER;
    std::string report;
    const bool done = offer ? cupsQueues_.offer(printer, &report) : cupsQueues_.withdraw(printer, &report);
    w.boolean(done);
    w.text(platform::text::toUtf16(report, platform::text::substitute));
    return ERROR_SUCCESS;
}

// Needs no administrator rights, unlike opCupsQueue: it reads the state and changes nothing.
uint32_t Spooler::opCupsState(Reader& r, Writer& w) {
    const std::u16string printer = r.str();
    w.text(platform::text::toUtf16(cupsQueues_.state(printer), platform::text::substitute));
    return ERROR_SUCCESS;
}

}  // namespace platform::spooler::daemon
