#pragma once
// Printers on a port of the product's monitor take jobs only once a queue
// record of the product names them: until then the monitor keeps each job
// paused ("Not a Quorvel printer"), so such a printer is not offered to CUPS,
// where a job would be told completed while it waits here.
//
// A record names a printer as the monitor looks for it: the printer's value
// "QuorvelUUID", or a key below HKLM "SOFTWARE\Quorvel\Queues" whose
// "currentLocalName" is the printer's name.
//
// RecordWatch: while printers wait for their record, one thread sleeps on
// the registry's change wait of HKLM (written by the service, the product's
// tools or an administrator) and looks again at each change; it ends once
// none waits, so a spooler with none costs nothing.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/sync/Event.h"

namespace platform::spooler::daemon {

// The product's port monitor as it is registered with the spooler.
inline constexpr char16_t kProductMonitor[] = u"Quorvel";

// Whether a queue record of the product names the printer.
bool hasQueueRecord(const std::u16string& printer);

// Whether the product's monitors take the printer's jobs in whole only at
// their end (EndDocPort) instead of passing each byte on to a printer: every
// job on a port of the product's own monitor (`monitor`: the port's), and the
// jobs of a product queue that is not a hooked local printer (the wrapping
// monitor captures those on any port). A crash before such a job's end is
// on record prints it again, which captures it whole.
bool capturedAtItsEnd(const std::u16string& printer, const std::u16string& monitor);

class RecordWatch {
public:
    // `waits(printer)`: the printer still waits for its record; `found` is
    // called (on the watch's thread) for one that no longer does.
    RecordWatch(std::function<bool(const std::u16string&)> waits, std::function<void(const std::u16string&)> found)
        : waits_(std::move(waits)), found_(std::move(found)) {}
    ~RecordWatch() { stop(); }
    RecordWatch(const RecordWatch&) = delete;
    RecordWatch& operator=(const RecordWatch&) = delete;

    // The printer waits for its record: watched until it does not.
    void add(const std::u16string& printer);
    void stop();

private:
    void run();

    std::function<bool(const std::u16string&)> waits_;
    std::function<void(const std::u16string&)> found_;
    std::mutex mu_;
    std::set<std::u16string> printers_;
    bool running_ = false;
    bool stopping_ = false;
    platform::sync::Event stop_;
    std::thread thread_;
};

}  // namespace platform::spooler::daemon
