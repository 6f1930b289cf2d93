// The spooler's change notifications: FindFirstPrinterChangeNotification
// and its wait, next and close.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/spooler/daemon/RequestSupport.h"

#include "platform/PollTime.h"

namespace platform::spooler::daemon {

using wire::Reader;
using wire::Writer;

// Registers one subscription in two places: in subs_, under notifyMu_, and in the connection's own
// table, where opWaitChange, opFindNextChange and opFindCloseChange look it up by the id returned
// here.
uint32_t Spooler::opFindFirstChange(Connection& c, Handle& h, Reader& r, Writer& w) {
    const uint32_t filter = r.u32();
    // This value is not used but must be read, as the options follow it in the request.
    r.u32();
    std::optional<PrinterNotifyOptions> options;
    if (PrinterNotifyOptions o; getOptional(r, o)) options = std::move(o);
    if (h.kind != HandleKind::Printer && h.kind != HandleKind::Server) return ERROR_INVALID_HANDLE;
    // A filter of 0 is accepted only when the options name at least one type; otherwise there
    // would be nothing to report.
    if (filter == 0 && (!options || options->Types.empty())) return ERROR_INVALID_PARAMETER;
    auto s = std::make_shared<Subscription>();
    // An empty name stands for the whole server: opFindNextChange then takes the jobs of every
    // printer.
    s->printer = h.kind == HandleKind::Printer ? h.printer : std::u16string();
    s->filter = filter;
    s->options = std::move(options);
    {
        std::lock_guard lock(notifyMu_);
        subs_.push_back(s);
    }
    const uint32_t id = c.nextId++;
    c.subs[id] = s;
    w.u32(id);
    return ERROR_SUCCESS;
}

// Waits until the subscription is signalled, without clearing the signal. A second wait therefore
// returns at once until opFindNextChange has collected the change.
uint32_t Spooler::opWaitChange(Connection& c, Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    const int32_t timeout = r.i32();
    auto it = c.subs.find(id);
    if (it == c.subs.end()) return ERROR_INVALID_HANDLE;
    auto s = it->second;
    // Fixed once, so an interrupted poll does not lengthen the wait: of 5000 ms, about 3000 remain
    // after a wake at 2000. A negative timeout leaves ms at -1, and poll waits without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        {
            std::lock_guard lock(notifyMu_);
            if (s->signalled) {
                w.u32(0);  // WAIT_OBJECT_0
                return ERROR_SUCCESS;
            }
        }
        // Tested after the signal, so a change that is already pending is still reported during a
        // stop.
        if (stopRequested_) return RPC_S_SERVER_UNAVAILABLE;
        int ms = -1;
        if (timeout >= 0) {
            ms = platform::pollMilliseconds(deadline);
            if (ms == 0) {
                w.u32(WAIT_TIMEOUT);
                return ERROR_SUCCESS;
            }
        }
        // The subscription's event, the stop, and a client that goes away
        // (it sends nothing while it waits for this reply).
        pollfd p[3] = {{s->event.fd(), POLLIN, 0}, {stopFd(), POLLIN, 0}, {c.fd, POLLRDHUP, 0}};
        const int ready = ::poll(p, 3, ms);
        if (ready < 0 && errno != EINTR) return ERROR_BROKEN_PIPE;
        // poll reports POLLHUP and POLLERR even when they are not asked for. Any other wake goes
        // round the loop, which tests the signal and the stop again.
        if (ready > 0 && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) return ERROR_BROKEN_PIPE;
    }
}

uint32_t Spooler::opFindNextChange(Connection& c, Reader& r, Writer& w) {
    const uint32_t id = r.u32();
    const uint32_t flags = r.u32();
    auto it = c.subs.find(id);
    if (it == c.subs.end()) return ERROR_INVALID_HANDLE;
    auto s = it->second;
    std::vector<PrinterNotifyInfoData> data;
    uint32_t change = 0, infoFlags = 0;
    // Without stored options a refresh has no fields to read and takes the ordinary branch below.
    if ((flags & PRINTER_NOTIFY_OPTIONS_REFRESH) && s->options) {
        // The current value of every field asked for.
        std::lock_guard lock(mu_);
        std::vector<std::shared_ptr<Job>> list;
        for (const auto& [jid, j] : jobs_)
            if (s->printer.empty() || text::equalsIgnoreCase(s->printer, j->printer)) list.push_back(j);
        for (const auto& t : s->options->Types) {
            if (t.Type == JOB_NOTIFY_TYPE) {
                // Entries are grouped by job: two jobs and three fields give six entries.
                for (const auto& j : list)
                    for (uint16_t f : t.Fields) data.push_back(jobField(*j, f));
            } else if (t.Type == PRINTER_NOTIFY_TYPE && !s->printer.empty()) {
                PrinterRecord rec;
                if (loadPrinter(s->printer, rec) == ERROR_SUCCESS)
                    for (uint16_t f : t.Fields)
                        data.push_back(printerField(rec, f, jobCountLocked(rec.name),
                                                    pendingDelete_.count(upperKey(rec.name)) > 0));
            }
        }
        // Taken while mu_ is still held, so the order is mu_, then notifyMu_. The queued entries
        // are dropped because the values just read replace them.
        std::lock_guard nlock(notifyMu_);
        s->data.clear();
        change = s->change;
        s->change = 0;
        s->flags = 0;
        s->clearSignal();
    } else {
        std::lock_guard lock(notifyMu_);
        data.assign(s->data.begin(), s->data.end());
        s->data.clear();
        change = s->change;
        infoFlags = s->flags;
        s->change = 0;
        s->flags = 0;
        // Cleared under the same lock that emptied the data, so a later change signals afresh.
        s->clearSignal();
    }
    w.u32(change);
    w.u32(infoFlags);
    wire::putList(w, data);
    return ERROR_SUCCESS;
}

uint32_t Spooler::opFindCloseChange(Connection& c, Reader& r) {
    const uint32_t id = r.u32();
    return c.subs.erase(id) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace platform::spooler::daemon
