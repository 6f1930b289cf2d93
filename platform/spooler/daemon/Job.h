#pragma once
// A job the spooler holds (Spooler::jobs_): what it is, where it stands,
// and the state of its record (JobRecords).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/Durable.h"
#include "platform/spooler/SpoolerTypes.h"

namespace platform::spooler::daemon {

struct Job {
    uint32_t id = 0;
    std::u16string printer;  // stored printer name
    JobInfo info;            // document, names, devmode, priority, pages ...
    uint32_t ownerGid = 0;
    uint32_t status = 0;     // JOB_STATUS_* as shown
    uint64_t size = 0;       // bytes spooled
    uint64_t writtenBack = 0;  // the disk was asked to write the data up to here
    bool spooling = true;    // still being written
    bool paused = false;
    // Held for release (its printer holds every job): paused from its first
    // moment, its status text the reason, resumed only by an administrator.
    bool held = false;
    bool deleting = false;
    bool restart = false;
    bool printing = false;
    bool error = false;
    bool sentToPrinter = false;
    bool printed = false;
    // Its last byte may have gone to a port that passes bytes on to a
    // printer (on disk before that byte): a start ends it as printed,
    // unconfirmed, instead of printing it again. Never set for a port that
    // takes the job in whole at its end (ProductPrinters.h): a crash before
    // that end prints it again.
    bool sentWhole = false;
    int64_t order = 0;       // queue order (position)
    uint64_t bytesPrinted = 0;
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::steady_clock::time_point printStart{};
    platform::files::DurableFile spool;  // open while spooling
    // The record last queued for the disk and its ticket (JobRecords::persist).
    std::vector<uint8_t> record;
    uint64_t recordTicket = 0;
    // Its first record's ticket: no port gets the job before that record is
    // on disk (after a power cut the spooler knows every job a port had).
    uint64_t firstTicket = 0;
    // Its last record did not reach the disk (shown as an error until one does).
    bool recordFailed = false;
    // Why a write of its data failed: it is not whole and is never printed.
    uint32_t dataError = 0;
    // A cancel of it was answered with a disk error: its outcome may not be
    // on disk, so it stays (stopped) until a cancel gets it there.
    bool cancelNotOnDisk = false;
    // Closes the spool file if it is open.
    // Released either way; the data is synced by name with its record.
    void closeSpoolFile() { (void)spool.close(); }
};

}  // namespace platform::spooler::daemon
