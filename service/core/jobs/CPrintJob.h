#pragma once
// One job held by the service: a spool file (or a paused spooler job), the
// queue and server data it goes to, the server's job UUID, the server
// timers and the state of printing without the server. Persisted in the job
// store as a record of version 9 (writeRecord / readRecord).
//
// Fields are guarded by the job list lock (CQVLService::jobListLock) except
// where the printing paths own the job (busy, or handed to printing without
// the server).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"
#include "foundation/src/pipe/PrintJobInfo.h"

namespace quorvel::network {
class CancelFlag;
}

namespace client {

// Version of the job store records.
inline constexpr uint32_t kJobRecordVersion = 9;
// The tag of the data's SHA-256 among the extensions behind a record
// (written by earlier programs, and kept for their records).
inline constexpr uint8_t kRecordExtensionDigest = 1;
// The print request's values of a capture whose request may have gone
// (announcePending 0, no server id yet): the same values as behind the
// last byte (session, logon ids, narrow text, job kind).
inline constexpr uint8_t kRecordExtensionAnnounced = 2;
// The data's checksum (16 bytes, platform::checksum): a tag of its own, so
// that a reader that knows only the SHA-256 skips it and checks the size.
inline constexpr uint8_t kRecordExtensionDataSum = 3;

// UUID texts: 36 characters, lower case.
std::string createUuidText();
std::u16string createUuidTextW();

// What the job store knows of a job; not part of the job's record. Guarded
// by the job list lock.
struct JobStoreMark {
    uint64_t key = 0;     // the job's place in the store; 0: not kept there
    bool queued = false;  // a change waits to be written
    std::string error;    // why the last write of the job failed; empty when it did not
};

class CPrintJob : public std::enable_shared_from_this<CPrintJob> {
public:
    // Every field zero or empty, spoolerJobId -1, lastExistenceCheck now
    // (and the existence check's age counts from now).
    CPrintJob();
    // A job made by the service itself (test print, hand-over, re-adopted file).
    CPrintJob(const std::u16string& userName, const std::u16string& documentName, const std::string& serverAddress,
              uint16_t serverPort, bool exempt);

    // ---- store record ---------------------------------------------------
    // Appends the record (version 9) to `out`.
    void writeRecord(std::vector<uint8_t>& out) const;
    // False for another version. Throws std::runtime_error ("Trying to read
    // outside buffer", "Skipping too far") for a record that overruns its
    // length. On success the job is filled and timeoutExempt is 1.
    bool readRecord(const uint8_t* data, size_t length);

    // ---- printer and job data -------------------------------------------
    // Replaces printJobInfo by the unpacked block (throws as unpackPrintJobInfo).
    void setPrintJobInfoFromPacked(const uint8_t* data, size_t length);
    // Keeps exactly the carried subset of the two spooler records.
    void setPrintJobInfo(const platform::spooler::PrinterInfo& printer, const platform::spooler::JobInfo& job);
    void setPrinterName(const std::u16string& name);

    std::u16string getPrinterName() const { return printJobInfo.job.pPrinterName.str(); }
    std::u16string getPortName() const { return printJobInfo.printer.pPortName.str(); }
    std::u16string getUserName() const { return printJobInfo.job.pUserName.str(); }
    std::u16string getDocumentName() const { return printJobInfo.job.pDocument.str(); }
    std::u16string getMachineName() const { return printJobInfo.job.pMachineName.str(); }
    std::u16string getNotifyName() const { return printJobInfo.job.pNotifyName.str(); }
    // The CUPS job it came from as CUPS names it ("Follow_Me-12": its CUPS
    // queue and job id), from the parameters the CUPS backend gives the
    // spooler job; "" for a job that did not come through CUPS.
    std::string getCupsJobName() const;
    uint16_t getTotalPages() const { return uint16_t(printJobInfo.job.TotalPages); }
    uint32_t getJobSize() const { return printJobInfo.job.Size; }
    uint16_t getPaperSize() const;
    uint16_t getCopies() const;
    uint8_t getDuplex() const;
    uint8_t getColor() const;

    // ---- spooler-held job -------------------------------------------------
    bool isSpoolerJob() const { return spoolerJobId != -1; }

    // ---- spool file -------------------------------------------------------
    // Moves `file` to <spoolFolder>\<new UUID>.quorvel.2 (takeSpoolFile).
    bool jobRenameSpooledFileWhenRecieved(const std::u16string& spoolFolder, const std::u16string& file,
                                          std::optional<std::filesystem::path>* unsynced = nullptr);
    // Gives `file` its name of intake, <spoolFolder>\<fileId>.quorvel.2; a
    // file that a crashed intake renamed already is taken as it is (`file`
    // is deleted). True and spoolFileName updated on success. With
    // `unsynced` a plain rename is left for the caller to flush (see
    // moveJobFile).
    bool takeSpoolFile(const std::u16string& spoolFolder, const std::u16string& file, const std::u16string& fileId,
                       std::optional<std::filesystem::path>* unsynced = nullptr);
    // Renames the spool file to <spoolFolder>\<jobUuid>.quorvel.x; on failure
    // the job keeps its name. Refused when jobUuid is not a single path
    // element. The native path it was renamed to; the caller makes the
    // rename durable (syncMovedJobFile) before a record naming it.
    std::optional<std::filesystem::path> renameSpoolFileX(const std::u16string& spoolFolder);
    // Deletes the file named by spoolFileName (if any).
    void deleteSpoolFile() const;
    // spoolFileSize and dataDigest from the held file as it is now (at
    // capture, when its capture brought none); a file that cannot be read
    // gives size 0 and no digest.
    void takeDataFacts();

    // ---- redundancy and timers --------------------------------------------
    void markRedundancyStarted();
    void markRedundancyFinished();
    void markRedundancySkipped();
    void setRedundancyHandled() { redundancyHandled = 1; }
    bool isRedundancyFinished() const { return redundancyEndTime != 0; }
    // Each tells the job timers' listener (setJobTimersListener) that a
    // deadline may have come nearer.
    void startServerTimers(uint32_t printTimeoutSeconds);
    void restartReplyTimer(uint32_t limitSeconds);
    void stopReplyTimer();
    void stopServerTimers() { replyTimerStart = printTimerStart = 0; }
    bool isServerContactTimedOut(int32_t serverReplyTimeout) const;
    // The timer clock's second (jobTimerNow) from which
    // isServerContactTimedOut is true, as the timers stand; nullopt: never.
    std::optional<int64_t> serverContactDeadline(int32_t serverReplyTimeout) const;
    bool isExistenceCheckDue(uint64_t ageSeconds);

    // While a sender prints the job: its abort flag, which a delete or the
    // service's stop cancels (not part of the record).
    std::shared_ptr<quorvel::network::CancelFlag> printAbort;

    // ---- fields (declaration order of the record) ---------------------------
    uint8_t busy = 0;
    uint8_t deletePending = 0;
    uint64_t spoolFileSize = 0;
    PrintJobInfo printJobInfo;
    std::u16string spoolFileName;  // Windows path
    std::u16string queueUuid;
    std::string redundancyQueue;
    std::u16string serverAddress;
    std::u16string owner;
    uint16_t serverPort = 0;
    std::u16string printerAddress;
    uint16_t printerPort = 0;
    std::string lprQueueName;
    std::string jobUuid;
    std::string captureTag;
    int32_t spoolerJobId = -1;
    uint64_t redundancyStartTime = 0;
    uint64_t redundancyEndTime = 0;
    // The two timers count on the timer clock (jobTimerNow); 0: not running.
    uint64_t replyTimerStart = 0;
    uint64_t printTimerStart = 0;
    // Stored: the wall time of construction or of the last existence check.
    uint64_t lastExistenceCheck = 0;
    // Not stored: the same moment on the timer clock, from which the check's
    // age counts (a job read from the store counts from this start).
    uint64_t existenceCheckTimer = 0;
    uint32_t sessionId = 0;
    uint8_t serviceCreated = 0;
    uint32_t replyTimeout = 0;
    uint32_t printTimeout = 0;
    uint8_t timeoutExempt = 0;
    uint8_t redundancyStatus = 0;
    uint8_t redundancyHandled = 0;
    uint8_t followPrintQueue = 0;
    uint32_t networkPrintProtocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
    // 1 from the moment the server's job UUID is kept until the server has
    // been told that the job is spooled (spool done): a stop in between
    // leaves the notice owed, and the next start sends it. Stored after the
    // other values, as an optional last byte: a record without it reads as
    // 0, and a reader that does not know it skips it.
    uint8_t spoolDoneOwed = 0;
    // 1 from a capture's intake until its print request may be on its way
    // (set to 0 on disk before the first byte of it is sent): a start that
    // finds it 1 announces the capture as new, with what the spool-done
    // message gave for the request (announce). Stored in the same last byte
    // (bit 1), followed then by the request's values; a record without it
    // reads as 0 (the request may have been sent).
    uint8_t announcePending = 0;
    struct AnnounceValues {
        uint32_t logonIdLow = 0;
        uint32_t logonIdHigh = 0;
        std::string narrowText;
        uint8_t jobKind = 0;
    } announce;
    // 1 once a print worker sent the job whole to a printer (its sender
    // committed it): a delete from then on is answered as too late. Bit 2
    // of the last byte.
    uint8_t printedWhole = 0;
    // 1 once the server deleted the job: it is never printed or taken in
    // again, and its record stays (with this mark) only while its data
    // cannot be removed. Bit 3 of the last byte.
    uint8_t deletedByServer = 0;
    // 1 from the moment a release resumes the job's spooler job until the
    // job no longer refers to it: a start that finds it 1 waits for the
    // spooler's end of it and settles the job as the release would have
    // (the server told, or the status of printing without it). Bit 4 of
    // the last byte.
    uint8_t spoolerReleased = 0;
    // The checksum of the held file's data, taken as it was captured: 16
    // bytes (platform::checksum), or the 32-byte SHA-256 a record of an
    // earlier program holds; empty when none was taken (a spooler-held job,
    // a record of a still earlier program). Stored behind spoolDoneOwed
    // (then always written) as an extension: a u8 tag (3 for the checksum,
    // 1 for a SHA-256), a u8 length and the bytes; a reader skips tags it
    // does not know, and an earlier reader stops after spoolDoneOwed.
    std::vector<uint8_t> dataDigest;

    // Not stored.
    JobStoreMark store;
    // Of a job the server deleted: its data is being removed, or could not
    // be (the job then stays in the list, deletePending, as a mark); undone:
    // neither the data nor the mark could go to disk, the job is held again.
    enum class DataRemoval : uint8_t { none, underWay, failed, done, undone };
    DataRemoval dataRemoval = DataRemoval::none;
    // Why its last announcement brought no answer from a server it reached
    // (redundancyPrint's cause); empty: the server could not be reached.
    std::string noContactCause;
    // Read from the job store at this start (what the start-up scan decides on).
    bool loadedAtStart = false;
    // While its intake (or its announcement at start) runs, which decides on
    // a cancel of its spooler job itself.
    bool intakeRunning = false;
};

// Seconds since 1970 (UTC): the time stamps a job stores or reports.
uint64_t jobClockNow();
// Seconds on a clock that a step of the wall clock (an NTP step, date -s)
// does not move: the monotonic clock, on which time asleep does not count.
// Every wait and time-out of a job counts on it. Never 0; tests may replace it.
uint64_t jobTimerNow();
void setJobTimerClockForTesting(uint64_t (*clock)());

// Called (under the job list lock) whenever a job's server timers were
// started or changed, so that a thread sleeping until the next deadline
// looks again. Null: nobody listens.
void setJobTimersListener(void (*listener)());

}  // namespace client
