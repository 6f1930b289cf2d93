// The change notifications that jobs, printers and the server raise.
#include <algorithm>

#include "platform/spooler/Spooler.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

namespace {

// Limit for each subscription's own queue, not for all of them together. pushData empties a queue
// that has reached it, so a subscriber that never reads can't make the daemon's memory grow
// without bound.
constexpr size_t kMaxQueuedNotifications = 10000;

// Job fields where only the newest value matters, because they move again and again while a job
// spools or prints. pushData may overwrite a queued value of these. JOB_NOTIFY_FIELD_STATUS is
// left out on purpose of that rule: each status change keeps its own entry.
bool isProgressField(uint16_t type, uint16_t field) {
    return type == JOB_NOTIFY_TYPE &&
           (field == JOB_NOTIFY_FIELD_TOTAL_BYTES || field == JOB_NOTIFY_FIELD_BYTES_PRINTED ||
            field == JOB_NOTIFY_FIELD_TOTAL_PAGES || field == JOB_NOTIFY_FIELD_PAGES_PRINTED ||
            field == JOB_NOTIFY_FIELD_TIME || field == JOB_NOTIFY_FIELD_POSITION);
}

// A subscription without options gets change flags but no field data. The search goes on past an
// entry of the right type that lacks the field, so a type listed twice counts with the fields of
// both entries.
bool wants(const Subscription& s, uint16_t type, uint16_t field) {
    if (!s.options) return false;
    for (const auto& t : s.options->Types)
        if (t.Type == type && std::find(t.Fields.begin(), t.Fields.end(), field) != t.Fields.end()) return true;
    return false;
}

// Changes the subscription's queue without locking; emitJob and emitPrinter call it with notifyMu_
// held.
void pushData(Subscription& s, PrinterNotifyInfoData d) {
    if (isProgressField(d.Type, d.Field) && !s.data.empty()) {
        auto& last = s.data.back();
        // Only the newest entry is compared, so the order of the queue stays true. Bytes printed
        // of 100 and then 200 for job 7 leave one entry, 200; with a status entry between them, or
        // an entry of job 8, both values stay.
        if (last.Type == d.Type && last.Field == d.Field && last.Id == d.Id) {
            last = std::move(d);
            return;
        }
    }
    // With 10000 entries queued, the next one drops them all and is then queued alone. The flag
    // tells the reader that data was lost and that it must read the current state afresh.
    if (s.data.size() >= kMaxQueuedNotifications) {
        s.data.clear();
        s.flags |= PRINTER_NOTIFY_INFO_DISCARDED;
    }
    s.data.push_back(std::move(d));
}

PrinterNotifyInfoData numberData(uint16_t type, uint16_t field, uint32_t id, uint32_t v) {
    PrinterNotifyInfoData d;
    d.Type = type;
    d.Field = field;
    d.Id = id;
    d.adwData[0] = v;
    return d;
}
PrinterNotifyInfoData textData(uint16_t type, uint16_t field, uint32_t id, const std::u16string& s) {
    PrinterNotifyInfoData d;
    d.Type = type;
    d.Field = field;
    d.Id = id;
    d.isText = true;
    d.text = s;
    return d;
}
}  // namespace

// Builds a fresh JobInfo on each call, so every field asked for costs a full jobInfo. Status and
// bytes printed come from the job itself.
PrinterNotifyInfoData Spooler::jobField(const Job& j, uint16_t field) {
    const JobInfo i = jobInfo(j);
    const uint16_t T = JOB_NOTIFY_TYPE;
    switch (field) {
        case JOB_NOTIFY_FIELD_PRINTER_NAME:
            return textData(T, field, j.id, i.pPrinterName.str());
        case JOB_NOTIFY_FIELD_MACHINE_NAME:
            return textData(T, field, j.id, i.pMachineName.str());
        case JOB_NOTIFY_FIELD_PORT_NAME:
            return textData(T, field, j.id, {});
        case JOB_NOTIFY_FIELD_USER_NAME:
            return textData(T, field, j.id, i.pUserName.str());
        case JOB_NOTIFY_FIELD_NOTIFY_NAME:
            return textData(T, field, j.id, i.pNotifyName.str());
        case JOB_NOTIFY_FIELD_DATATYPE:
            return textData(T, field, j.id, i.pDatatype.str());
        case JOB_NOTIFY_FIELD_PRINT_PROCESSOR:
            return textData(T, field, j.id, i.pPrintProcessor.str());
        case JOB_NOTIFY_FIELD_PARAMETERS:
            return textData(T, field, j.id, i.pParameters.str());
        case JOB_NOTIFY_FIELD_DRIVER_NAME:
            return textData(T, field, j.id, i.pDriverName.str());
        case JOB_NOTIFY_FIELD_STATUS:
            return numberData(T, field, j.id, j.status);
        case JOB_NOTIFY_FIELD_STATUS_STRING:
            return textData(T, field, j.id, i.pStatus.str());
        case JOB_NOTIFY_FIELD_DOCUMENT:
            return textData(T, field, j.id, i.pDocument.str());
        case JOB_NOTIFY_FIELD_PRIORITY:
            return numberData(T, field, j.id, i.Priority);
        case JOB_NOTIFY_FIELD_POSITION:
            return numberData(T, field, j.id, i.Position);
        case JOB_NOTIFY_FIELD_START_TIME:
            return numberData(T, field, j.id, i.StartTime);
        case JOB_NOTIFY_FIELD_UNTIL_TIME:
            return numberData(T, field, j.id, i.UntilTime);
        case JOB_NOTIFY_FIELD_TIME:
            return numberData(T, field, j.id, i.Time);
        case JOB_NOTIFY_FIELD_TOTAL_PAGES:
            return numberData(T, field, j.id, i.TotalPages);
        case JOB_NOTIFY_FIELD_PAGES_PRINTED:
            return numberData(T, field, j.id, i.PagesPrinted);
        case JOB_NOTIFY_FIELD_TOTAL_BYTES:
            return numberData(T, field, j.id, i.Size);
        case JOB_NOTIFY_FIELD_BYTES_PRINTED:
            // The notification holds 32 bits, so a larger count stops at the maximum instead of
            // wrapping: 5368709120 bytes are reported as 4294967295, where a bare cast would give
            // 1073741824.
            return numberData(T, field, j.id, uint32_t(std::min<uint64_t>(j.bytesPrinted, 0xFFFFFFFFu)));
        default:
            // An unknown field still gives a valid entry, with its type, field and job id and the
            // number 0.
            return numberData(T, field, j.id, 0);
    }
}

// The job count and the pending deletion are passed in because they come from the spooler's job
// state, which emitPrinter reads under mu_. Printer entries carry the id 0.
PrinterNotifyInfoData Spooler::printerField(const PrinterRecord& rec, uint16_t field, uint32_t cJobs, bool pending) {
    const uint16_t T = PRINTER_NOTIFY_TYPE;
    switch (field) {
        case PRINTER_NOTIFY_FIELD_PRINTER_NAME:
            return textData(T, field, 0, rec.name);
        case PRINTER_NOTIFY_FIELD_SHARE_NAME:
            return textData(T, field, 0, rec.shareName);
        case PRINTER_NOTIFY_FIELD_PORT_NAME:
            return textData(T, field, 0, rec.portName);
        case PRINTER_NOTIFY_FIELD_DRIVER_NAME:
            return textData(T, field, 0, rec.driverName);
        case PRINTER_NOTIFY_FIELD_COMMENT:
            return textData(T, field, 0, rec.comment);
        case PRINTER_NOTIFY_FIELD_LOCATION:
            return textData(T, field, 0, rec.location);
        case PRINTER_NOTIFY_FIELD_ATTRIBUTES:
            return numberData(T, field, 0, rec.attributes);
        case PRINTER_NOTIFY_FIELD_PRIORITY:
            return numberData(T, field, 0, rec.priority);
        case PRINTER_NOTIFY_FIELD_STATUS:
            return numberData(T, field, 0, rec.status | (pending ? PRINTER_STATUS_PENDING_DELETION : 0));
        case PRINTER_NOTIFY_FIELD_CJOBS:
            return numberData(T, field, 0, cJobs);
        default:
            return numberData(T, field, 0, 0);
    }
}

// Locks only notifyMu_, and reads the job while holding it, so the caller must keep the job alive
// and unchanged for the call.
void Spooler::emitJob(const Job& j, uint32_t change, std::initializer_list<uint16_t> fields) {
    std::lock_guard lock(notifyMu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
        auto s = it->lock();
        if (!s) {
            // Subscriptions are held weakly, and one whose owner is gone is dropped here. erase
            // already gives the next element, so only the live path advances the iterator, and it
            // must do so before the first continue below.
            it = subs_.erase(it);
            continue;
        }
        ++it;
        // An empty printer name means the subscription covers the jobs of every printer.
        if (!s->printer.empty() && !text::equalsIgnoreCase(s->printer, j.printer)) continue;
        bool signal = false;
        if (s->filter & change) {
            // Bits add up in the subscription, and only those it asked for: a filter of add and
            // delete, given a change of add and set, gains just add.
            s->change |= s->filter & change;
            signal = true;
        }
        // Field data doesn't depend on the filter: a subscription whose filter misses the change
        // is still woken if it wants one of the fields.
        for (uint16_t f : fields) {
            if (wants(*s, JOB_NOTIFY_TYPE, f)) {
                pushData(*s, jobField(j, f));
                signal = true;
            }
        }
        if (signal) {
            s->signal();
        }
    }
}

// jobsLocked says that the caller already holds mu_. In that case notifyMu_ is taken inside mu_,
// so nothing that runs under notifyMu_ may wait for mu_, or two threads could block each other.
void Spooler::emitPrinter(const std::u16string& printer, uint32_t change, std::initializer_list<uint16_t> fields,
                          bool jobsLocked) {
    // Its CUPS queue follows what it shows: the name and the location.
    if ((change & (PRINTER_CHANGE_ADD_PRINTER | PRINTER_CHANGE_DELETE_PRINTER)) ||
        ((change & PRINTER_CHANGE_SET_PRINTER) &&
         std::find(fields.begin(), fields.end(), PRINTER_NOTIFY_FIELD_LOCATION) != fields.end()))
        cupsQueues_.changed(printer);
    // Loaded when the first subscription wants a field, then shared by the rest, so a change
    // nobody wants data for reads no record.
    std::optional<PrinterRecord> rec;
    uint32_t cJobs = 0;
    bool pending = false;
    {
        // If it is locked here, mu_ is released at the end of this block, before notifyMu_ is
        // taken.
        std::unique_lock jobsLock(mu_, std::defer_lock);
        if (!jobsLocked) jobsLock.lock();
        cJobs = jobCountLocked(printer);
        pending = pendingDelete_.count(upperKey(printer)) > 0;
    }
    std::lock_guard lock(notifyMu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
        auto s = it->lock();
        if (!s) {
            it = subs_.erase(it);
            continue;
        }
        ++it;
        if (!s->printer.empty() && !text::equalsIgnoreCase(s->printer, printer)) continue;
        bool signal = false;
        if (s->filter & change) {
            s->change |= s->filter & change;
            signal = true;
        }
        for (uint16_t f : fields) {
            if (!wants(*s, PRINTER_NOTIFY_TYPE, f)) continue;
            if (!rec) {
                PrinterRecord r;
                // A record that can't be loaded still yields entries: the name as passed in, and
                // the defaults of PrinterRecord for the other stored fields.
                if (loadPrinter(printer, r) != ERROR_SUCCESS) r.name = printer;
                rec = std::move(r);
            }
            pushData(*s, printerField(*rec, f, cJobs, pending));
            signal = true;
        }
        if (signal) {
            s->signal();
        }
    }
}

// Not tied to a printer, so a subscription to a single printer is woken too if its filter matches.
// It queues no field data, and it skips expired subscriptions, leaving their removal to emitJob
// and emitPrinter.
void Spooler::emitServer(uint32_t change) {
    std::lock_guard lock(notifyMu_);
    for (auto& w : subs_) {
        auto s = w.lock();
        if (!s || !(s->filter & change)) continue;
        s->change |= s->filter & change;
        s->signal();
    }
}

}  // namespace platform::spooler::daemon
