/*
 * Looks up in the registry which queue record names a printer, and watches for records that do not
 * exist yet. Both public lookups rest on queueRecordOf. RecordWatch keeps the waiting printers in
 * a set under mu_; add() starts a thread when none runs, and that thread asks waits_ about each
 * printer, reports the settled ones through found_ and sleeps until the registry changes. It ends
 * when the set is empty, and stop() ends it for good.
 */
#include "platform/spooler/daemon/ProductPrinters.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/spooler/daemon/Store.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

namespace reg = platform::registry;

namespace {

constexpr char16_t kQueuesKey[] = u"SOFTWARE\\Quorvel\\Queues";

// What the registry's changes are watched for: keys made or deleted, values set.
constexpr uint32_t kChanges = reg::REG_NOTIFY_CHANGE_NAME | reg::REG_NOTIFY_CHANGE_LAST_SET;

// The queue record that names the printer: its QuorvelUUID, or a queue whose
// currentLocalName it is; none when no record does.
std::optional<std::u16string> queueRecordOf(const std::u16string& printer) {
    reg::Key key;
    if (reg::openKey(reg::Root::localMachine(), printerKeyPath(printer), reg::KEY_READ, key) == ERROR_SUCCESS) {
        // The printer's own value goes first; an empty one counts as missing and leads to the
        // search below.
        std::u16string queue = readString(key, u"QuorvelUUID");
        if (!queue.empty()) return queue;
    }
    reg::Key queues;
    if (reg::openKey(reg::Root::localMachine(), kQueuesKey, reg::KEY_READ, queues) != ERROR_SUCCESS)
        return std::nullopt;
    for (const auto& queue : subKeys(queues)) {
        reg::Key q;
        // An exact comparison, unlike the monitor name's, so a difference in case is no match.
        if (queues.openSubKey(queue, reg::KEY_READ, q) == ERROR_SUCCESS &&
            readString(q, u"currentLocalName") == printer)
            return queue;
    }
    return std::nullopt;
}

}  // namespace

bool hasQueueRecord(const std::u16string& printer) { return queueRecordOf(printer).has_value(); }

// The product's own monitor answers true without a look at the registry, and no record answers
// false. A record whose key cannot be opened, or whose localPrinter is anything but 1, answers
// true.
bool capturedAtItsEnd(const std::u16string& printer, const std::u16string& monitor) {
    if (text::equalsIgnoreCase(monitor, kProductMonitor)) return true;
    const auto queue = queueRecordOf(printer);
    if (!queue) return false;
    reg::Key q;
    if (reg::openKey(reg::Root::localMachine(), std::u16string(kQueuesKey) + u"\\" + *queue, reg::KEY_READ, q) !=
        ERROR_SUCCESS)
        return true;
    return readDword(q, u"localPrinter") != 1;
}

void RecordWatch::add(const std::u16string& printer) {
    std::lock_guard lock(mu_);
    printers_.insert(printer);
    // A thread that cleared running_ does not take mu_ again, so joining it with the lock held
    // cannot deadlock.
    if (running_ || stopping_) return;
    // One that ended has nothing left to do.
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread(&RecordWatch::run, this);
        // The new thread may already be running, but it stops at mu_ until add() returns, so it
        // cannot clear the flag before it is set here.
        running_ = true;
    } catch (const std::system_error&) {
        std::fprintf(stderr, "spoolerd: no thread to watch for queue records: a printer waiting for its record is "
                             "offered to applications once the spooler starts again or it is offered by hand\n");
    }
}

void RecordWatch::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // Wakes the thread from its registry wait. mu_ is released by then, because run() needs it to
    // see stopping_ and leave.
    stop_.set();
    if (thread_.joinable()) thread_.join();
}

void RecordWatch::run() {
    // Armed before the first look, so that no record written meanwhile goes unseen.
    reg::Key root;
    bool watched = reg::openKey(reg::Root::localMachine(), u"", reg::KEY_READ | reg::KEY_NOTIFY, root) ==
                       ERROR_SUCCESS &&
                   root.armChangeWait(true, kChanges) == ERROR_SUCCESS;
    for (;;) {
        std::set<std::u16string> printers;
        {
            std::lock_guard lock(mu_);
            // Works on a copy, so the callbacks run without mu_ and may call add() themselves.
            printers = printers_;
        }
        for (const auto& printer : printers) {
            if (waits_(printer)) continue;
            {
                std::lock_guard lock(mu_);
                // Erased before found_ is called, so a printer added again from there is not lost.
                printers_.erase(printer);
            }
            found_(printer);
        }
        {
            std::lock_guard lock(mu_);
            if (!watched && !printers_.empty() && !stopping_)
                std::fprintf(stderr, "spoolerd: the registry's changes cannot be watched: a printer waiting for its "
                                     "queue record is offered to applications once the spooler starts again or once "
                                     "it is offered by hand\n");
            // The decision to end and the clearing of running_ share one hold of mu_: a printer
            // added before keeps the thread going, one added after starts a new thread.
            if (printers_.empty() || stopping_ || !watched) {
                printers_.clear();
                running_ = false;
                return;
            }
        }
        // Waits without limit, so stop_ is the way out besides a change. An aborted wait still
        // counts as watched, and the next pass leaves through stopping_.
        const uint32_t rc = root.waitForChange(true, kChanges, std::chrono::milliseconds(-1), stop_.fd());
        watched = rc == ERROR_SUCCESS || rc == platform::win::ERROR_OPERATION_ABORTED;
    }
}

}  // namespace platform::spooler::daemon
