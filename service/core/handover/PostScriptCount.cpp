/*
 * Counts the pages and copies of a job's spool file on request and answers with command 35. The
 * job is looked up by UUID under the job list lock, and the file is scanned after that lock is
 * released. An unknown job, or a kind other than 0, is answered without a scan; a request that
 * cannot be parsed or has an empty UUID gets no command 35.
 */
#include "service/core/handover/PostScriptCount.h"

#include <mutex>
#include <string>

#include "service/core/base/CQVLService.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/queues/postscript/PostScriptScanner.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

void handlePostScriptCount(CQVLService& service, trans::CQVLCommClass& connection) {
    std::string jobUuid;
    uint32_t timeLimit = 0;
    uint16_t kind = 0;
    // The request is acknowledged with the two values of the two-step server commands.
    if (connection.parseCommand34(2, 0, jobUuid, timeLimit, kind) != 0 || jobUuid.empty()) return;

    std::u16string spoolFile;
    bool found = false;
    {
        // Only the file name is copied out, so a long scan does not hold up other users of the job
        // list.
        std::lock_guard lock(CQVLService::jobListLock());
        found = ensureJobForUuid(service, jobUuid);
        if (found)
            if (JobPtr job = findJobByUuid(service, jobUuid)) spoolFile = job->spoolFileName;
    }
    if (!found) {
        connection.sendCommand35V1(jobUuid, 0, 0, PS_COUNT_NO_JOB);
        return;
    }
    if (kind != 0) {
        connection.sendCommand35V3(jobUuid, -11, 2, 0, 0, 0);  // the values 2, 0, 0, 0 and -11
        return;
    }
    // The limit travels as u32 and is taken sign-extended.
    queues::PostScriptScanner scanner(static_cast<int64_t>(static_cast<int32_t>(timeLimit)));
    queues::PostScriptScanResult r;
    if (const auto native = nativeJobPath(spoolFile)) r = scanner.scanFile(native->string());
    // A timeout is reported only for a file recognised as PostScript.
    const int8_t status = !r.isPostScript ? PS_COUNT_NOT_POSTSCRIPT : r.timedOut ? PS_COUNT_TIMED_OUT : PS_COUNT_OK;
    connection.sendCommand35V1(jobUuid, static_cast<int16_t>(r.pages), static_cast<int16_t>(r.copies), status);
}

}  // namespace client
