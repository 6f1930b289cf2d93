#include "service/core/handover/Handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <map>
#include <stdexcept>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/cabinet/Cabinet.h"
#include "platform/checksum/DataSum.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceTimings.h"
#include "service/core/cabinet/CabinetFile.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace fs = std::filesystem;
using trans::TransLogCallback;

namespace {


void logIf(const TransLogCallback& log, const std::string& text, int level) {
    if (log) log(text, 0, level);
}

uint32_t sizeOfOpenFile(std::FILE* file) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0 || st.st_size < 0) return 0;
    return st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
}

// Job UUIDs that a hand-over point is receiving right now: a second ticket
// for the same job is refused while the first one runs.
std::mutex& receivingMutex() {
    static std::mutex m;
    return m;
}
// What a ticket being received holds of the budget: the size it announced
// (a cabinet: what it unpacks to, once known), counted only while its
// transfer makes progress.
struct Reservation {
    uint64_t bytes = 0;
    std::shared_ptr<trans::ConnectionWatch> watch;  // null: always counted
    uint64_t bytesAtTicket = 0;                     // what the connection had got with the ticket
};
// A transfer that got a byte within this long makes progress.
constexpr std::chrono::seconds kProgressWindow{2};

// Job UUID -> its reservation.
std::map<std::string, Reservation>& receivingJobs() {
    static std::map<std::string, Reservation> s;
    return s;
}

bool makesProgress(const Reservation& r) {
    if (!r.watch) return true;
    const auto p = r.watch->progress();
    return p.bytes > r.bytesAtTicket && p.lastByte &&
           std::chrono::steady_clock::now() - *p.lastByte <= kProgressWindow;
}

// Bytes reserved by the tickets being received whose transfer makes
// progress, but the one of `except` (receivingMutex held).
uint64_t reservedBytes(const std::string& except = {}) {
    uint64_t total = 0;
    for (const auto& [job, r] : receivingJobs())
        if (job != except && makesProgress(r)) total += r.bytes;
    return total;
}

struct HeldFiles {
    uint64_t bytes = 0;
    uint64_t count = 0;
};
// The handed-over job files in the spool folder.
HeldFiles handedOver(const fs::path& folder) {
    HeldFiles held;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!spoolfolder::endsWith(it->path().filename().string(), spoolfolder::kHandedOverSuffix)) continue;
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError)) continue;
        held.bytes += it->file_size(sizeError);
        ++held.count;
    }
    return held;
}
uint64_t handedOverBytes(const fs::path& folder) { return handedOver(folder).bytes; }

std::string overJobLimit(uint64_t held, uint32_t limit) {
    return "the handed-over jobs held and being received are " + std::to_string(held) + "; MaxHandoverJobs allows " +
           std::to_string(limit);
}

// Why `more` bytes are refused when `held` are held already.
std::string overTotalLimit(uint64_t held, uint64_t more, uint64_t limit) {
    return "the handed-over jobs held take " + std::to_string(held) + " bytes; " + std::to_string(more) +
           " more is more than MaxHandoverTotalMB allows (" + std::to_string(limit) + " bytes)";
}

// A cabinet counts against the total limit by what it unpacks to: the
// ticket's reservation (its packed size) becomes the unpacked size, or the
// file is refused when that is over the limit.
bool reserveUnpacked(const HandoverState& s, const fs::path& spoolFolder, uint64_t unpacked, std::string& failure) {
    std::lock_guard<std::mutex> lock(receivingMutex());
    const auto own = receivingJobs().find(s.jobUuid);
    const uint64_t held = handedOverBytes(spoolFolder) + reservedBytes(s.jobUuid);
    if (s.maxTotalBytes != 0 && held + unpacked > s.maxTotalBytes) {
        failure = "the cabinet unpacks to " + std::to_string(unpacked) + " bytes; " +
                  overTotalLimit(held, unpacked, s.maxTotalBytes);
        return false;
    }
    if (own != receivingJobs().end()) own->second.bytes = unpacked;
    return true;
}

// Unpacks the cabinet into a folder of its own and takes only the job's own
// file out of it, so a cabinet cannot place or replace other files of the
// spool folder.
bool extractJobFile(const fs::path& cabinet, const fs::path& target) {
    const fs::path work = target.parent_path() / ("." + target.filename().string() + ".unpack");
    std::error_code ec;
    // Inside the receiving folder: what stays goes with it.
    (void)platform::files::removeTree(work);
    if (platform::files::makeFolder(work) != 0) return false;
    bool ok = CCabinetFile().extract(cabinet.string(), work.string());
    const fs::path unpacked = work / target.filename();
    if (ok) ok = fs::is_regular_file(fs::symlink_status(unpacked, ec));
    // Into the receiving folder: synced there before the job's name is given.
    if (ok) ok = platform::files::renameFile(unpacked, target, false) == 0;
    (void)platform::files::removeTree(work);  // goes with the receiving folder
    return ok;
}

// Free bytes for the calling user in the folder's file system.
uint64_t freeBytes(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
    return uint64_t(st.f_bavail) * st.f_frsize;
}

std::string errnoText(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// Receives the hand-over file into a private folder beside the job's file
// and gives it the job's name only once it is whole, on disk and readable by
// the service alone: a crash or a full disk never leaves a shorter file
// under a name the service would take as a job. `failure` says why not.
bool receiveJobFile(trans::CQVLCommClass& c, const HandoverState& s, const fs::path& jobFile,
                    const TransLogCallback& log, std::string& failure) {
    const fs::path work = jobFile.parent_path() / (std::string(spoolfolder::kReceivingPrefix) +
                                                   jobFile.filename().string() +
                                                   std::string(spoolfolder::kReceivingSuffix));
    std::error_code ec;
    // A hand-over a crash cut short; what stays makes makeFolder fail.
    (void)platform::files::removeTree(work);
    if (const int code = platform::files::makeFolder(work)) {
        failure = errnoText("cannot create " + work.string(), code);
        return false;
    }
    // Where the job came from goes beside it first: a start that finds its
    // file without its record still knows the server to report to.
    std::string why;
    if (writeHandOverOrigin(jobFile, {s.serverAddress, s.serverPort}, &why) != 0) {
        failure = "where the job came from cannot be kept: " + why;
        (void)platform::files::removeTree(work);  // the start-up scan removes what stays
        return false;
    }
    struct Cleanup {
        fs::path path, origin;
        bool named = false;  // the job's file has its name: the origin stays with it
        // What stays the start-up scan removes.
        ~Cleanup() {
            (void)platform::files::removeTree(path);
            if (!named) (void)platform::files::removeFile(origin, false);
        }
    } cleanup{work, handOverOriginPath(jobFile)};

    const std::u16string expected =
        jobFile.filename().u16string() + (s.compress ? spoolfolder::wide(spoolfolder::kPackedSuffix) : u"");
    std::u16string name = expected;
    std::string transferText;
    const TransLogCallback capture = [&](const std::string& text, int code, int level) {
        transferText = text;
        if (log) log(text, code, level);
    };
    if (freeBytes(work) < s.fileSize) {
        failure = errnoText(std::to_string(s.fileSize) + " bytes do not fit in " + work.string(), ENOSPC);
        return false;
    }
    // The transfer may bring the ticket's size and nothing else, at the
    // least rate: its deadline is its size at that rate and the grace.
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (s.minBytesPerSecond != 0)
        deadline = started + std::chrono::seconds(s.graceSeconds) +
                   std::chrono::milliseconds(uint64_t(s.fileSize) * 1000 / s.minBytesPerSecond);
    const trans::CQVLCommClass::HandOverReceipt receipt =
        c.receiveHandOverFile(name, work.string(), s.fileSize, deadline, capture);
    if (!receipt.whole) {
        if (receipt.cutOff) {
            const auto took =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            failure = "the transfer was cut off after " + std::to_string(took.count()) + " s with " +
                      std::to_string(receipt.bytes) + " of " + std::to_string(s.fileSize) +
                      " bytes, below the least rate MinHandoverDataRateKB asks (" +
                      std::to_string(s.minBytesPerSecond / 1024) + " KB/s)";
        } else {
            failure = transferText.empty() ? std::string("the transfer ended before the file was whole") : transferText;
        }
        return false;
    }
    if (name != expected) {
        // The sender's name changed the extension: that file is not the job's.
        failure = "the file came under another name";
        return false;
    }
    fs::path file = work / fs::path(expected);
    const auto size = fs::file_size(file, ec);
    if (ec || size != uintmax_t(s.fileSize)) {
        failure = std::to_string(ec ? 0 : size) + " of " + std::to_string(s.fileSize) + " bytes arrived";
        return false;
    }
    if (s.compress) {
        std::vector<platform::cabinet::Entry> members;
        uint64_t unpacked = 0;
        if (platform::cabinet::listCabinet(file, &members) == 0)
            for (const auto& m : members) unpacked += m.size;
        if (s.maxFileBytes != 0 && unpacked > s.maxFileBytes) {
            failure = "the cabinet unpacks to " + std::to_string(unpacked) + " bytes, more than the largest hand-over "
                      "file allowed (" + std::to_string(s.maxFileBytes) + ")";
            return false;
        }
        if (!reserveUnpacked(s, jobFile.parent_path(), unpacked, failure)) return false;
        if (freeBytes(work) < unpacked) {
            failure = errnoText(std::to_string(unpacked) + " unpacked bytes do not fit in " + work.string(), ENOSPC);
            return false;
        }
        const fs::path packed = file;
        file = work / jobFile.filename();
        if (!extractJobFile(packed, file)) {
            failure = "the cabinet could not be unpacked";
            return false;
        }
    }
    // The received file is the service's alone, and on disk, before it is named.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int code = fd < 0 ? errno : ::fchmod(fd, 0600) != 0 ? errno : platform::files::syncFd(fd, true, "hand-over");
    if (fd >= 0) ::close(fd);
    if (code != 0) {
        failure = errnoText("cannot flush " + file.string(), code);
        return false;
    }
    {
        // The budget as it stands now decides: a reservation counted only
        // while its transfer made progress.
        std::lock_guard<std::mutex> lock(receivingMutex());
        const HeldFiles held = handedOver(jobFile.parent_path());
        const uint64_t size = fs::file_size(file, ec);
        if (s.maxTotalBytes != 0 && held.bytes + size > s.maxTotalBytes) {
            failure = overTotalLimit(held.bytes, size, s.maxTotalBytes);
            return false;
        }
        if (s.maxJobs != 0 && held.count >= s.maxJobs) {
            failure = overJobLimit(held.count, s.maxJobs);
            return false;
        }
        if (const int code = platform::files::renameFile(file, jobFile, false)) {
            failure = errnoText("cannot rename " + file.string(), code);
            return false;
        }
    }
    if (platform::files::syncFolder(jobFile.parent_path(), &failure) != 0) {
        // One that stays is taken for a held job at the next start.
        (void)platform::files::removeFile(jobFile, false);
        return false;
    }
    cleanup.named = true;
    return true;
}

}  // namespace

TransLogCallback serviceLogSink(CQVLService& service) {
    return [&service](const std::string& text, int code, int level) {
        service.writeEventLog(text, static_cast<uint32_t>(code), static_cast<uint32_t>(level));
    };
}

// ---- holding workstation ------------------------------------------------------------

int sendHandOverTicketFile(HandoverState& s, const std::u16string& jobFilePath, const std::u16string& userName,
                           const std::u16string& documentName, const TransLogCallback& log) {
    const auto report = [&](uint16_t code, const char* text, int level) {
        trans::CQVLCommClass::sendHandOverRequestResult(s, code, serviceTimings().handOver, log);
        if (text) logIf(log, text, level);
    };
    if (jobFilePath.empty()) {
        report(HANDOVER_NO_TICKET_JOB,
               "CQVLCommClass::sendHandOverTicketFile print job not found on client (HANDOVER_NO_TICKET_FILE)", 3);
        return 1;
    }
    static const char* const kNoFile =
        "CQVLCommClass::sendHandOverTicketFile unable to open print job file (HANDOVER_NO_TICKET_FILE)";
    s.jobFilePath = jobFilePath;
    const auto native = nativeJobPath(jobFilePath);
    std::FILE* file = native ? std::fopen(native->c_str(), "rb") : nullptr;
    if (!file) {
        report(HANDOVER_NO_TICKET_FILE, kNoFile, 3);
        return 2;
    }
    s.fileSize = sizeOfOpenFile(file);
    std::string cabinet;
    const auto dropCabinet = [&] {
        // A cabinet made for sending, not kept state.
        if (!cabinet.empty()) std::remove(cabinet.c_str());
    };
    if (s.compress) {
        std::fclose(file);
        file = nullptr;
        cabinet = native->string() + std::string(spoolfolder::kPackedSuffix);
        const std::string nameInCabinet = s.jobUuid + std::string(spoolfolder::kHandedOverSuffix);
        if (CCabinetFile().compress(native->string(), nameInCabinet, cabinet))
            file = std::fopen(cabinet.c_str(), "rb");
        if (!file) {
            dropCabinet();
            report(HANDOVER_NO_TICKET_FILE, kNoFile, 3);
            return 2;
        }
        s.fileSize = sizeOfOpenFile(file);
    }
    if (s.fileSize == 0) {
        // The file transfer carries no empty file.
        std::fclose(file);
        dropCabinet();
        report(HANDOVER_NO_TICKET_FILE, kNoFile, 3);
        return 2;
    }

    trans::CQVLCommClass point(s.handOverPointAddress, s.handOverPointPort, s.connectTimeout);
    HandoverState ticket = s;
    ticket.userName = userName;
    ticket.documentName = documentName;
    switch (point.sendHandOverTicket(ticket, serviceTimings().handOver.ticketAnswerSeconds, log)) {
        case trans::HandOverAnswer::ConnectFailed:
            std::fclose(file);
            report(HANDOVER_CONNECT_FAILED, nullptr, 0);
            dropCabinet();
            logIf(log, "CQVLCommClass::sendHandOverTicketFile openConnection failed", 2);
            return 1;
        case trans::HandOverAnswer::None:
            std::fclose(file);
            report(
                HANDOVER_HANDOVERPOINT_BROKEN,
                "CQVLCommClass::sendHandOverTicketFile no answer from handover point (HANDOVER_HANDOVERPOINT_BROKEN)",
                3);
            dropCabinet();
            return 2;
        case trans::HandOverAnswer::Refused:
            std::fclose(file);
            report(HANDOVER_TRANSFER_DENIED,
                   "CQVLCommClass::sendHandOverTicketFile handover point refused to receive file transfer "
                   "(HANDOVER_TRANSFER_DENIED)",
                   3);
            dropCabinet();
            return 1;
        case trans::HandOverAnswer::Accepted:
            break;
    }
    const std::optional<bool> received =
        point.sendHandOverFile(file, dropCabinet, serviceTimings().handOver.fileAnswerSeconds, log);
    if (!received) {
        report(HANDOVER_HANDOVERPOINT_BROKEN,
               "CQVLCommClass::sendHandOverTicketFile no answer after file sent (HANDOVER_HANDOVERPOINT_BROKEN)", 3);
        return 2;
    }
    if (*received)
        report(HANDOVER_OK, nullptr, 0);
    else
        report(HANDOVER_FAIL, "CQVLCommClass::sendHandOverTicketFile failed (HANDOVER_FAIL)", 2);
    return 0;
}

// ---- hand-over point ----------------------------------------------------------------

int getHandOverTicketFile(trans::CQVLCommClass& c, const HandoverState& s, bool accept,
                          const std::u16string& targetPath, std::string* serverAddress, uint16_t* serverPort,
                          std::u16string* userName, std::u16string* documentName, bool* received,
                          const TransLogCallback& log, std::string* failure) {
    try {
        if (!c.hasSession()) throw std::runtime_error("no connection");
        if (accept && targetPath.empty()) throw std::runtime_error("Bad input data");
        std::optional<fs::path> jobFile;
        if (accept) {
            jobFile = nativeJobPath(targetPath);
            if (!jobFile || !platform::paths::isSinglePathElement(jobFile->filename().u16string()))
                throw std::runtime_error("Bad input data");
        }
        if (!c.sendHandOverAnswer(accept)) {
            logIf(log, "CQVLCommClass::getHandOverTicketFile sendMessages1 failed", 2);
            return 2;
        }
        bool arrived = false;
        if (accept) {
            std::string why;
            arrived = receiveJobFile(c, s, *jobFile, log, why);
            if (failure) *failure = why;
        }
        if (serverAddress) *serverAddress = s.serverAddress;
        if (serverPort) *serverPort = s.serverPort;
        if (userName) *userName = s.userName;
        if (documentName) *documentName = s.documentName;
        if (received) *received = arrived;
        return 0;
    } catch (const std::exception& e) {
        logIf(log, std::string("CQVLCommClass::getHandOverTicketFile exception: ") + e.what(), 3);
    }
    return 2;
}

void sendHandOverTicketFileResponse(trans::CQVLCommClass& c, bool accept, bool received, const TransLogCallback& log) {
    try {
        if (accept && c.hasSession() && !c.sendHandOverAnswer(received))
            logIf(log, "CQVLCommClass::getHandOverTicketFile sendMessages2 failed", 2);
        c.closeSession();
    } catch (const std::exception& e) {
        logIf(log, std::string("CQVLCommClass::sendHandOverTicketFileResponse failed: ") + e.what(), 2);
    }
}

// ---- the server commands ------------------------------------------------------------

void handleHandOverRequest(CQVLService& service, trans::CQVLCommClass& connection) {
    HandoverState state;
    state.retryCount = connection.retryCount;
    state.acknowledge = connection.acknowledge;
    state.connectTimeout = connection.connectTimeout;
    if (connection.parseCommand23(state) != 0) return;
    const std::string& jobUuid = state.jobUuid;
    JobPtr job;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        job = findJobByUuid(service, jobUuid);
        if (job && job->deletePending) job.reset();  // deleted: never handed on
        if (job) job->stopServerTimers();
    }
    std::u16string path, userName, documentName;
    if (job) {
        std::lock_guard lock(CQVLService::jobListLock());
        path = job->spoolFileName;
        userName = job->getUserName();
        documentName = job->getDocumentName();
        // The hand-over point checks what arrives against it and keeps it.
        platform::checksum::DataSum sum{};
        if (job->dataDigest.size() == sum.size()) {
            std::copy(job->dataDigest.begin(), job->dataDigest.end(), sum.begin());
            state.dataSum = platform::checksum::toHex(sum);
        }
    }
    sendHandOverTicketFile(state, path, userName, documentName, serviceLogSink(service));
    service.followPrintOffline().store(0);
}

void handleHandOverTicket(CQVLService& service, trans::CQVLCommClass& connection) {
    HandoverState state;
    if (connection.parseCommand24(state) != 0) return;
    const std::string jobUuid = state.jobUuid;
    const uint32_t fileSize = state.fileSize;
    const std::string peer = connection.getPeerAddress();
    const std::string job = "job " + jobUuid + " (\"" +
                            platform::text::toUtf8(state.documentName, platform::text::substitute) + "\" of " +
                            platform::text::toUtf8(state.userName, platform::text::substitute) + ") from " + peer;
    state.maxFileBytes = service.getMaxHandoverFileBytes();
    state.maxTotalBytes = service.getMaxHandoverTotalBytes();
    state.maxJobs = service.getMaxHandoverJobs();
    state.minBytesPerSecond = service.getMinHandoverBytesPerSecond();
    state.graceSeconds = service.getListenerReceiveTimeout();
    bool held = false;
    {
        std::lock_guard lock(CQVLService::jobListLock());
        held = findJobByUuid(service, jobUuid) != nullptr;
    }
    std::string refusal;
    if (!held) {
        std::lock_guard<std::mutex> lock(receivingMutex());
        if (receivingJobs().count(jobUuid)) {
            held = true;
        } else if (fileSize > service.getMaxHandoverFileBytes()) {
            refusal = std::to_string(fileSize) + " bytes is more than MaxHandoverFileMB allows (" +
                      std::to_string(service.getMaxHandoverFileBytes()) + " bytes)";
        } else {
            const auto spool = nativeJobPath(service.getSpoolPath());
            const HeldFiles files = spool ? handedOver(*spool) : HeldFiles{};
            const uint64_t total = files.bytes + reservedBytes();
            const uint64_t jobs = files.count + receivingJobs().size();
            if (jobs >= service.getMaxHandoverJobs()) {
                refusal = overJobLimit(jobs, service.getMaxHandoverJobs());
            } else if (total + fileSize > service.getMaxHandoverTotalBytes()) {
                refusal = overTotalLimit(total, fileSize, service.getMaxHandoverTotalBytes());
            } else if (spool && freeBytes(*spool) < uint64_t(fileSize) + reservedBytes()) {
                refusal = errnoText(std::to_string(fileSize) + " bytes do not fit in " + spool->string(), ENOSPC);
            } else {
                Reservation r{fileSize, connection.sessionWatch(), 0};
                if (r.watch) r.bytesAtTicket = r.watch->progress().bytes;
                receivingJobs()[jobUuid] = std::move(r);
            }
        }
    }
    if (held || !refusal.empty()) {
        if (!refusal.empty())
            jobEventLog(1, "client::CQVLService::handOver", __LINE__, "hand-over of " + job + " refused: " + refusal);
        getHandOverTicketFile(connection, state, false, std::u16string(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              TransLogCallback());
        sendHandOverTicketFileResponse(connection, false, false, TransLogCallback());
        return;
    }
    const TransLogCallback log = serviceLogSink(service);
    const std::u16string target = joinWindowsPath(
        service.getSpoolPath(), platform::text::toUtf16(jobUuid, platform::text::substitute) +
                                     spoolfolder::wide(spoolfolder::kHandedOverSuffix));
    std::string serverAddress;
    uint16_t serverPort = 0;
    std::u16string userName, documentName;
    bool received = false;
    std::string failure;
    const int result = getHandOverTicketFile(connection, state, true, target, &serverAddress, &serverPort, &userName,
                                             &documentName, &received, log, &failure);
    // The job's data as it arrived: the checksum the holding workstation
    // sent must be its own, and it is kept for the print's check (taken
    // here when none came).
    SpoolDoneMessage::DataFacts data;
    if (result == 0 && received) {
        std::vector<uint8_t> sum;
        std::string why, bad;
        if (!jobFileDigest(target, data.size, sum, &why)) {
            bad = "the file that arrived cannot be read: " + why;
        } else {
            std::copy(sum.begin(), sum.end(), data.sum.begin());
            const auto sent = platform::checksum::fromHex(state.dataSum);
            if (sent && *sent != data.sum)
                bad = "the file that arrived is not the job's data: its checksum differs from the one sent with it";
        }
        if (!bad.empty()) {
            received = false;
            deleteJobFile(target);
            failure = bad;
        }
    }
    // A job is entered only with its file: a held job without one could
    // never print. A job the store cannot take is not held either.
    if (result == 0 && received &&
        !addJob(service, userName, documentName, serverAddress, serverPort, target, jobUuid, false, &data)) {
        received = false;
        deleteJobFile(target);
        failure = "the job store cannot be written";
    }
    if (result == 0 && !received)
        jobEventLog(2, "client::CQVLService::handOver", __LINE__, "hand-over of " + job + " not received: " + failure);
    // The job's record holds where it came from, or there is no job.
    // One that stays goes at the next start.
    if (const auto file = nativeJobPath(target)) (void)platform::files::removeFile(handOverOriginPath(*file), false);
    {
        std::lock_guard<std::mutex> lock(receivingMutex());
        receivingJobs().erase(jobUuid);
    }
    if (result == 0) sendHandOverTicketFileResponse(connection, true, received, log);
}

}  // namespace client
