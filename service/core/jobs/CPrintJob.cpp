/*
 * Holds the data of one print job and does the work on it that needs no network: packing it into
 * the store's record and back, moving its spool file from the intake name to the accepted name,
 * and judging its time-outs. writeRecord and readRecord are two halves of one format and must
 * change in step. Stored times come from the wall clock, waits from the timer clock. Starting,
 * restarting or stopping the reply timer calls one process-wide listener, so that a sleeper can
 * ask serverContactDeadline again. The methods take no lock themselves; guarding the fields is up
 * to the caller.
 */
#include "service/core/jobs/CPrintJob.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "foundation/src/stream/ByteStream.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/cups/CupsNames.h"
#include "platform/text/Text.h"
#include "service/core/jobs/JobFiles.h"

namespace client {

namespace fs = std::filesystem;
namespace sp = platform::spooler;

namespace {

uint64_t monotonicSeconds() {
    using namespace std::chrono;
    // The added second keeps the result above 0 even on a clock that has just begun, since a timer
    // start of 0 means not running.
    return uint64_t(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}
std::atomic<uint64_t (*)()> g_timerClock{&monotonicSeconds};
std::atomic<void (*)()> g_timersListener{nullptr};

void timersChanged() {
    if (auto listener = g_timersListener.load()) listener();
}

}  // namespace

uint64_t jobClockNow() { return uint64_t(std::time(nullptr)); }
uint64_t jobTimerNow() { return g_timerClock.load()(); }
void setJobTimerClockForTesting(uint64_t (*clock)()) { g_timerClock.store(clock ? clock : &monotonicSeconds); }
void setJobTimersListener(void (*listener)()) { g_timersListener.store(listener); }

std::string createUuidText() {
    // One generator per thread, because a Boost generator must not be used by two threads at once
    // without a lock.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::u16string createUuidTextW() {
    const std::string text = createUuidText();
    return std::u16string(text.begin(), text.end());
}

CPrintJob::CPrintJob() : lastExistenceCheck(jobClockNow()), existenceCheckTimer(jobTimerNow()) {}

CPrintJob::CPrintJob(const std::u16string& userName, const std::u16string& documentName,
                     const std::string& address, uint16_t port, bool exempt)
    : CPrintJob() {
    serverAddress = platform::text::toUtf16(address, platform::text::substitute);
    serverPort = port;
    timeoutExempt = exempt ? 1 : 0;
    // Being 1, this keeps writeRecord from adding the extension with the print request's values,
    // even while the job has no server id.
    serviceCreated = 1;
    printJobInfo.job.pUserName = userName;
    printJobInfo.job.pDocument = documentName;
    printJobInfo.job.TotalPages = 0;
}

// ---- store record -----------------------------------------------------------

void CPrintJob::writeRecord(std::vector<uint8_t>& out) const {
    uint32_t needed = 0;
    packPrintJobInfo(&printJobInfo.printer, &printJobInfo.job, nullptr, 0, &needed);
    std::vector<uint8_t> block(needed);
    packPrintJobInfo(&printJobInfo.printer, &printJobInfo.job, block.data(), needed, &needed);

    ByteStreamWriter w;
    // Fields carry no tags up to uri, so their order and widths are the format: readRecord must
    // take them in this same sequence.
    w.writeU32(kJobRecordVersion);
    w.writeU32(uint32_t(block.size()));
    w.writeBytes(block.data(), block.size());
    w.writeWideText(spoolFileName);
    w.writeWideText(queueUuid);
    w.writeWideText(serverAddress);
    w.writeWideText(printerAddress);
    w.writeWideText(owner);
    w.writeText(lprQueueName);
    w.writeText(jobUuid);
    w.writeText(captureTag);
    w.writeU16(serverPort);
    w.writeU16(printerPort);
    w.writeU32(uint32_t(spoolerJobId));
    w.writeU64(redundancyStartTime);
    w.writeU64(redundancyEndTime);
    w.writeU64(spoolFileSize);
    w.writeU8(serviceCreated);
    w.writeU64(lastExistenceCheck);
    w.writeU8(timeoutExempt);
    w.writeText(redundancyQueue);
    w.writeU8(redundancyStatus);
    w.writeU8(redundancyHandled);
    w.writeU32(networkPrintProtocol);
    w.writeU32(secureMethod);
    w.writeWideText(uri);
    // The last byte: bit 0 spool done owed, bit 1 announcement pending
    // (then the print request's values of the capture follow), bit 2
    // printed whole, bit 3 deleted by the server, bit 4 spooler job
    // released; extensions after it.
    const uint8_t last = uint8_t((spoolDoneOwed ? 1 : 0) | (announcePending ? 2 : 0) | (printedWhole ? 4 : 0) |
                                 (deletedByServer ? 8 : 0) | (spoolerReleased ? 16 : 0));
    // A capture whose print request may have gone keeps the request's
    // values as an extension until the server's id is kept: a start that
    // finds it so announces it again with them.
    std::vector<uint8_t> sentValues;
    if (!announcePending && jobUuid.empty() && !isSpoolerJob() && serviceCreated == 0) {
        ByteStreamWriter v;
        v.writeU32(sessionId);
        v.writeU32(announce.logonIdLow);
        v.writeU32(announce.logonIdHigh);
        v.writeText(announce.narrowText);
        v.writeU8(announce.jobKind);
        sentValues = v.takeBytes();
        // The length goes out as one byte. The fixed numbers take 13 bytes, so a long narrowText
        // can push the total past 255; the whole extension is then left out instead of being cut.
        if (sentValues.size() > 255) sentValues.clear();
    }
    // Whatever follows needs this byte in front, even when it is 0, because the reader takes the
    // first byte after uri as the flags. Spool done owed plus printed whole gives 1 + 4 = 5.
    if (last != 0 || !dataDigest.empty() || !sentValues.empty()) w.writeU8(last);
    if (announcePending) {
        w.writeU32(sessionId);
        w.writeU32(announce.logonIdLow);
        w.writeU32(announce.logonIdHigh);
        w.writeText(announce.narrowText);
        w.writeU8(announce.jobKind);
    }
    if (!sentValues.empty()) {
        w.writeU8(kRecordExtensionAnnounced);
        w.writeU8(uint8_t(sentValues.size()));
        w.writeBytes(sentValues.data(), sentValues.size());
    }
    if (!dataDigest.empty() && dataDigest.size() <= 255) {
        w.writeU8(dataDigest.size() == kDigestSha256Size ? kRecordExtensionDigest : kRecordExtensionDataSum);
        w.writeU8(uint8_t(dataDigest.size()));
        w.writeBytes(dataDigest.data(), dataDigest.size());
    }
    const std::vector<uint8_t> bytes = w.takeBytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads into a fresh job and assigns it at the end, so a wrong version or an exception on the way
// leaves this object as it was.
bool CPrintJob::readRecord(const uint8_t* data, size_t length) {
    ByteStreamReader r(data, data ? length : 0);
    if (r.readU32() != kJobRecordVersion) return false;
    const uint32_t blockLength = r.readU32();
    // Checked before the block is unpacked, since the pointer behind it is computed from this
    // length and must stay inside the record.
    if (blockLength > r.remaining()) throw std::runtime_error("Skipping too far");

    CPrintJob job;
    const uint8_t* block = data + r.position();
    unpackPrintJobInfo(job.printJobInfo, block, blockLength);
    ByteStreamReader rest(block + blockLength, data + length);
    job.spoolFileName = rest.readWideText();
    job.queueUuid = rest.readWideText();
    job.serverAddress = rest.readWideText();
    job.printerAddress = rest.readWideText();
    job.owner = rest.readWideText();
    job.lprQueueName = rest.readText();
    job.jobUuid = rest.readText();
    job.captureTag = rest.readText();
    job.serverPort = rest.readU16();
    job.printerPort = rest.readU16();
    job.spoolerJobId = int32_t(rest.readU32());
    job.redundancyStartTime = rest.readU64();
    job.redundancyEndTime = rest.readU64();
    job.spoolFileSize = rest.readU64();
    job.serviceCreated = rest.readU8();
    job.lastExistenceCheck = rest.readU64();
    job.timeoutExempt = rest.readU8();
    job.redundancyQueue = rest.readText();
    job.redundancyStatus = rest.readU8();
    job.redundancyHandled = rest.readU8();
    job.networkPrintProtocol = rest.readU32();
    job.secureMethod = rest.readU32();
    job.uri = rest.readWideText();
    // A record that ends after uri has no flags byte, and all five marks read as 0.
    const uint8_t last = rest.remaining() > 0 ? rest.readU8() : 0;
    job.spoolDoneOwed = last & 1;
    job.announcePending = (last & 2) ? 1 : 0;
    job.printedWhole = (last & 4) ? 1 : 0;
    job.deletedByServer = (last & 8) ? 1 : 0;
    job.spoolerReleased = (last & 16) ? 1 : 0;
    if (job.announcePending) {
        job.sessionId = rest.readU32();
        job.announce.logonIdLow = rest.readU32();
        job.announce.logonIdHigh = rest.readU32();
        job.announce.narrowText = rest.readText();
        job.announce.jobKind = rest.readU8();
    }
    // Extensions: tag, length, bytes; an unknown tag is skipped, a cut one ends them.
    while (rest.remaining() >= 2) {
        const uint8_t tag = rest.readU8();
        const uint8_t size = rest.readU8();
        if (size > rest.remaining()) break;
        std::vector<uint8_t> value(size);
        for (uint8_t& b : value) b = rest.readU8();
        if (tag == kRecordExtensionDigest || tag == kRecordExtensionDataSum) job.dataDigest = std::move(value);
        // Values read directly behind the flags win over an extension.
        if (tag == kRecordExtensionAnnounced && !job.announcePending) {
            try {
                // Read into locals first, so that an exception halfway leaves neither the session
                // nor part of the values in the job.
                ByteStreamReader v(value.data(), value.size());
                AnnounceValues values;
                const uint32_t session = v.readU32();
                values.logonIdLow = v.readU32();
                values.logonIdHigh = v.readU32();
                values.narrowText = v.readText();
                values.jobKind = v.readU8();
                job.sessionId = session;
                job.announce = std::move(values);
            } catch (const std::exception&) {
                // A damaged extension: the request is announced without its values.
            }
        }
    }
    // Overrides the stored value, which was read only to keep the position:
    // isServerContactTimedOut answers false for the job while this stays 1.
    job.timeoutExempt = 1;
    // The record knows nothing of the store mark, so this object's own is carried across the
    // assignment. Other fields absent from the record, such as busy and the server timers, fall
    // back to their defaults.
    job.store = std::move(store);
    *this = std::move(job);
    return true;
}

void CPrintJob::takeDataFacts() {
    if (!jobFileDigest(spoolFileName, spoolFileSize, dataDigest)) {
        spoolFileSize = 0;
        dataDigest.clear();
    }
}

// ---- printer and job data -----------------------------------------------------

void CPrintJob::setPrintJobInfoFromPacked(const uint8_t* data, size_t length) {
    unpackPrintJobInfo(printJobInfo, data, length);
}

// Packing and unpacking drops whatever the block format does not carry, so the job holds the same
// fields as after setPrintJobInfoFromPacked or readRecord.
void CPrintJob::setPrintJobInfo(const sp::PrinterInfo& printer, const sp::JobInfo& job) {
    uint32_t needed = 0;
    packPrintJobInfo(&printer, &job, nullptr, 0, &needed);
    std::vector<uint8_t> block(needed);
    packPrintJobInfo(&printer, &job, block.data(), needed, &needed);
    unpackPrintJobInfo(printJobInfo, block.data(), block.size());
}

void CPrintJob::setPrinterName(const std::u16string& name) {
    printJobInfo.job.pPrinterName = name.empty() ? sp::WStr() : sp::WStr(name);
}

std::string CPrintJob::getCupsJobName() const {
    const auto id = platform::spooler::cups::cupsJobOf(printJobInfo.job.pParameters.view());
    if (!id) return {};
    return platform::spooler::cups::queueName(platform::text::toUtf8(getPrinterName(), platform::text::substitute)) +
           "-" + std::to_string(*id);
}

uint16_t CPrintJob::getPaperSize() const {
    // Without a device mode the answer is 0, which callers cannot tell from a field that is 0; the
    // three getters below do the same.
    const sp::DevMode* d = printJobInfo.devMode();
    return d ? uint16_t(d->dmPaperSize) : 0;
}
uint16_t CPrintJob::getCopies() const {
    const sp::DevMode* d = printJobInfo.devMode();
    return d ? uint16_t(d->dmCopies) : 0;
}
uint8_t CPrintJob::getDuplex() const {
    const sp::DevMode* d = printJobInfo.devMode();
    return d ? uint8_t(d->dmDuplex) : 0;
}
uint8_t CPrintJob::getColor() const {
    const sp::DevMode* d = printJobInfo.devMode();
    return d ? uint8_t(d->dmColor) : 0;
}

// ---- spooler-held job -----------------------------------------------------------

// ---- spool file ---------------------------------------------------------------------

bool CPrintJob::jobRenameSpooledFileWhenRecieved(const std::u16string& spoolFolder, const std::u16string& file,
                                                  std::optional<std::filesystem::path>* unsynced) {
    return takeSpoolFile(spoolFolder, file, createUuidTextW(), unsynced);
}

// The fileId must belong to this one file: whatever regular file already bears the target name is
// adopted and the source deleted, without comparing them.
bool CPrintJob::takeSpoolFile(const std::u16string& spoolFolder, const std::u16string& file,
                              const std::u16string& fileId, std::optional<std::filesystem::path>* unsynced) {
    const std::u16string target = joinWindowsPath(spoolFolder, fileId + spoolfolder::wide(spoolfolder::kIntakeSuffix));
    const auto native = nativeJobPath(target);
    std::error_code ec;
    if (native && std::filesystem::is_regular_file(*native, ec)) {
        // A copy that was whole before the crash, its source not yet gone.
        deleteJobFile(file);
        spoolFileName = target;
        // The earlier rename may not have reached the disk either, so it is handed to the caller
        // for flushing as well.
        if (unsynced) *unsynced = *native;
        return true;
    }
    if (!moveJobFile(file, target, true, unsynced)) return false;
    spoolFileName = target;
    return true;
}

std::optional<std::filesystem::path> CPrintJob::renameSpoolFileX(const std::u16string& spoolFolder) {
    // The server's id becomes a file name here; one with a separator in it would lead out of the
    // spool folder.
    if (!platform::paths::isSinglePathElement(jobUuid)) return std::nullopt;
    const std::u16string target =
        joinWindowsPath(spoolFolder, platform::text::toUtf16(jobUuid, platform::text::substitute) +
                                         spoolfolder::wide(spoolfolder::kAcceptedSuffix));
    auto renamed = renameJobFile(spoolFileName, target);
    if (renamed) spoolFileName = target;
    return renamed;
}

void CPrintJob::deleteSpoolFile() const { deleteJobFile(spoolFileName); }

// ---- redundancy and timers ----------------------------------------------------------

void CPrintJob::markRedundancyStarted() {
    redundancyStartTime = jobClockNow();
    redundancyHandled = 1;
}
void CPrintJob::markRedundancyFinished() { redundancyEndTime = jobClockNow(); }
void CPrintJob::markRedundancySkipped() { redundancyStartTime = redundancyEndTime = jobClockNow(); }

void CPrintJob::startServerTimers(uint32_t printTimeoutSeconds) {
    replyTimerStart = printTimerStart = jobTimerNow();
    // 0 leaves the limit of the reply timer to the serverReplyTimeout the caller passes later.
    replyTimeout = 0;
    printTimeout = printTimeoutSeconds;
    timersChanged();
}

void CPrintJob::restartReplyTimer(uint32_t limitSeconds) {
    replyTimerStart = jobTimerNow();
    replyTimeout = limitSeconds;
    timersChanged();
}

void CPrintJob::stopReplyTimer() {
    replyTimerStart = 0;
    // The print timer may run out before the reply timer would have.
    timersChanged();
}

// A running reply timer decides alone: the print timer is looked at only once that one is stopped,
// or if serverReplyTimeout is 0. serverContactDeadline repeats these tests in the same order, so a
// change to one must go into both.
bool CPrintJob::isServerContactTimedOut(int32_t serverReplyTimeout) const {
    if (timeoutExempt == 1) return false;
    // In double the difference can go below 0 if the clock reads earlier than the start, where
    // unsigned arithmetic would wrap to a huge age.
    const double now = double(jobTimerNow());
    if (serverReplyTimeout != 0 && replyTimerStart != 0) {
        const double limit = replyTimeout != 0 ? double(replyTimeout) : double(serverReplyTimeout);
        return now - double(replyTimerStart) > limit;
    }
    // A nonzero followPrintQueue switches off only the print timer; the reply limit above still
    // applies to such a job.
    if (followPrintQueue != 0 || printTimeout == 0) return false;
    if (printTimerStart == 0) return false;
    return now - double(printTimerStart) > double(printTimeout);
}

std::optional<int64_t> CPrintJob::serverContactDeadline(int32_t serverReplyTimeout) const {
    // isServerContactTimedOut's tests: "now - start > limit" holds from the
    // second start + limit + 1.
    if (timeoutExempt == 1) return std::nullopt;
    if (serverReplyTimeout != 0 && replyTimerStart != 0) {
        const int64_t limit = replyTimeout != 0 ? int64_t(replyTimeout) : int64_t(serverReplyTimeout);
        // With start 100 and limit 30, second 130 gives 30 > 30, not yet timed out; 131 gives 31 >
        // 30, and 100 + 30 + 1 is 131.
        return int64_t(replyTimerStart) + limit + 1;
    }
    if (followPrintQueue != 0 || printTimeout == 0 || printTimerStart == 0) return std::nullopt;
    return int64_t(printTimerStart) + int64_t(printTimeout) + 1;
}

// A true answer also starts the next period, so the caller must do the check then. With age 60 and
// the timer at 1000, second 1060 is not due, 1061 is, and the next falls due at 1122.
bool CPrintJob::isExistenceCheckDue(uint64_t ageSeconds) {
    const uint64_t now = jobTimerNow();
    if (double(now) - double(existenceCheckTimer) > double(ageSeconds)) {
        existenceCheckTimer = now;
        lastExistenceCheck = jobClockNow();
        return true;
    }
    return false;
}

}  // namespace client
