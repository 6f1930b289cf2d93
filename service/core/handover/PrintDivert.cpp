/*
 * Copies a held job's spool file into the divert folder together with a data block from the
 * server, and reports a result code. handlePrintDivert supplies the service's folders and the
 * check that the job is held, printDivertCopy reads the request, logs and sends the answer, and
 * divertCopy does the file work without touching the connection. A path that cannot be formed from
 * the request is carried as an empty optional, so it fails at the step that needs it and yields
 * that step's code.
 */
#include "service/core/handover/PrintDivert.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/src/spoolfolder/SpoolFolder.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "service/core/base/CQVLService.h"
#include "service/core/handover/Handover.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobList.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace fs = std::filesystem;

namespace {

bool isName(const std::u16string& name) { return platform::paths::isSinglePathElement(std::u16string_view(name)); }

// An unset folder gives no path at all, so that no file path is built on an empty one.
std::optional<fs::path> folderOf(const std::u16string& windowsFolder) {
    if (windowsFolder.empty()) return std::nullopt;
    return nativeJobPath(windowsFolder);
}

}  // namespace

int16_t divertCopy(const DivertRequest& r, const uint8_t* data, uint32_t length, const std::u16string& spoolFolder,
                   const std::u16string& divertFolder, const std::u16string& tempFolder, std::string* failure) {
    std::string why;
    // The codes returned without this helper leave `failure` as the caller set it; printDivertCopy
    // starts with an empty text and so logs no failure for them.
    const auto result = [&](int16_t code) {
        if (failure) *failure = why;
        return code;
    };
    if (divertFolder.empty()) return DIVERT_NO_FOLDER;
    if (r.kind != 1 && r.kind != 2) return DIVERT_BAD_KIND;

    const bool uuidOk = trans::isJobUuid(r.jobUuid);
    std::optional<fs::path> source;
    if (uuidOk)
        if (auto spool = folderOf(spoolFolder))
            source = *spool / (r.jobUuid + std::string(spoolfolder::kHandedOverSuffix));
    std::optional<fs::path> targetFolder = folderOf(divertFolder);
    // A bad sub-folder clears the target and does not fall back to the divert folder; targetFile
    // then gives no path for either name.
    if (targetFolder && !r.subFolder.empty()) {
        if (isName(r.subFolder))
            *targetFolder /= fs::path(r.subFolder);
        else
            targetFolder.reset();
    }
    const auto targetFile = [&](const std::u16string& name) -> std::optional<fs::path> {
        if (!targetFolder || !isName(name)) return std::nullopt;
        return *targetFolder / fs::path(name);
    };

    if (r.kind == 1) {
        const auto first = targetFile(r.firstName);
        std::string copyFailure;
        // A failed copy does not end the divert: the data file is still written, and the failure
        // is reported afterwards as DIVERT_COPY_FAILED.
        const bool copied = source && first &&
                            writeFileFrom(*first, true, nullptr, 0, &*source, &copyFailure) == FileWriteStep::done;
        const auto second = targetFile(r.secondName);
        if (!second) return result(DIVERT_NO_DATA_FILE);
        if (writeFileFrom(*second, false, data, length, nullptr, &why) != FileWriteStep::done) {
            // Nothing is left half done: the copy goes with the data file.
            // One that stays is a whole copy.
            if (copied) (void)platform::files::removeFile(*first, false);
            return result(DIVERT_NO_DATA_FILE);
        }
        // The text of the failed copy was kept apart so that the data file's write could not
        // replace it.
        why = copyFailure;
        return result(copied ? DIVERT_COPIED : DIVERT_COPY_FAILED);
    }

    // Kind 2: the data block followed by the job's file, through a temporary file.
    if (!uuidOk) return DIVERT_NO_JOB_FILE;
    const auto temp = folderOf(tempFolder);
    if (!temp) return DIVERT_NO_DATA_FILE;
    const fs::path tempFile = *temp / (r.jobUuid + ".temp");
    // A null source stands for the data block alone, so a job without a file is passed as an empty
    // path, to end in the source step and not as a combined file without job data.
    const fs::path missing;
    switch (writeFileFrom(tempFile, false, data, length, source ? &*source : &missing, &why)) {
        case FileWriteStep::create: return result(DIVERT_NO_DATA_FILE);
        // With the text cleared, printDivertCopy writes no failure entry for a missing job file.
        case FileWriteStep::source: why.clear(); return result(DIVERT_NO_JOB_FILE);
        // A temporary file that could not be written whole is not passed on.
        case FileWriteStep::write: return result(DIVERT_COPY_FAILED);
        case FileWriteStep::done: break;
    }
    const auto first = targetFile(r.firstName);
    // An unusable first name shows only here; the temporary file is removed in that case too.
    const bool copied = first && writeFileFrom(*first, true, nullptr, 0, &tempFile, &why) == FileWriteStep::done;
    // Its name is the job's: the next divert of the job writes over it.
    (void)platform::files::removeFile(tempFile, false);
    return result(copied ? DIVERT_COPIED : DIVERT_COPY_FAILED);
}

void printDivertCopy(trans::CQVLCommClass& connection, const std::u16string& spoolFolder,
                     const std::u16string& divertFolder, const std::u16string& tempFolder,
                     const std::function<bool(const std::string& jobUuid)>& held) {
    DivertRequest request;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
    int parsed = 1;
    // An exception while parsing counts as a failed parse: the session is closed and no command 55
    // is sent.
    try {
        parsed = connection.parseCommand54(request.jobUuid, request.kind, data, length, request.subFolder,
                                           request.firstName, request.secondName);
    } catch (const std::exception&) {
        parsed = 1;
    }
    connection.closeSession();
    if (parsed != 0) return;
    // A file of that name whose job is not held (deleted, its data not
    // removable; or left without its record) is not copied.
    const bool isHeld = !held || held(request.jobUuid);
    std::string failure;
    // A job that is not held is passed on with an empty spool folder, so divertCopy has no source:
    // kind 1 can still write the data file and then gives 3, kind 2 gives 2 once its temporary
    // file can be created.
    const int16_t result = divertCopy(request, data.get(), data ? length : 0, isHeld ? spoolFolder : u"",
                                      divertFolder, tempFolder, &failure);
    data.reset();
    if (!isHeld)
        jobEventLog(1, "client::CQVLService::printDivertCopy", __LINE__,
                    "print divert of job " + request.jobUuid + " (result " + std::to_string(result) +
                        "): no such job is held (deleted, or never taken in); its file is not copied");
    if (!failure.empty())
        jobEventLog(2, "client::CQVLService::printDivertCopy", __LINE__,
                    "print divert of job " + request.jobUuid + " failed (result " + std::to_string(result) +
                        "): " + failure);
    connection.sendCommand55(request.jobUuid, result);
}

void handlePrintDivert(CQVLService& service, trans::CQVLCommClass& connection) {
    printDivertCopy(connection, service.getSpoolPath(), service.getPrintDivertTargetDirectory(), service.getTempDir(),
                    [&service](const std::string& jobUuid) {
                        // The lock covers the look-up only; the copy runs after it is released.
                        std::lock_guard lock(CQVLService::jobListLock());
                        const JobPtr job = findJobByUuid(service, jobUuid);
                        return job && !job->isSpoolerJob() && job->deletePending == 0 && job->deletedByServer == 0;
                    });
}

}  // namespace client
