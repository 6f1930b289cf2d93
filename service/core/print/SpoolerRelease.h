#pragma once
// The release of a job the spooler holds paused for a local printer's queue,
// in its steps: marked released on disk, resumed in the spooler, its end
// waited for, kept by the caller (what the server is owed), and then left by
// the job's record. The normal worker (PrintWorker.h) releases for the
// server, printSpoolerJobWithoutServer without it, and a start takes up a
// release that a stop or a kill cut off (settleCutOffReleases).
#include "service/core/base/CQVLService.h"
#include "service/core/jobs/JobList.h"

namespace client {

// What a release of a spooler-held job came to.
enum class SpoolerRelease {
    ended,             // the spooler no longer has the job: printed, or its end unknown
    deletedUnprinted,  // the spooler deleted or dropped the job before it printed it
    notResumed,        // the spooler refused the resume or could not be reached
    unsettled,         // the service's stop, or the job's printer gone, ended the wait first
};
struct SpoolerReleaseEnd {
    SpoolerRelease release = SpoolerRelease::unsettled;
    bool printed = false;         // ended: the spooler printed it
    // notResumed: the job stays marked released (an earlier release marked
    // it, or the spooler went away as it was asked to resume it)
    bool releasedBefore = false;
};

// Marks the job spoolerReleased (on disk before the resume: a start after a
// stop or a kill in the wait knows the spooler may print it), resumes its
// spooler job and waits until the spooler has printed, completed or
// deleted it (the spooler's answers to jobState, woken by the printer's job
// changes; no polling). A spooler that goes away meanwhile (a crash, its
// restart) is asked again once back, a look a second for at most two
// minutes: it says whether it printed the job, prints it, or dropped it; one
// that went as it was asked to resume is asked as at a start (below).
// Called without the job list lock. The job's record still refers to the
// release: closeSpoolerRelease once the caller kept what it owes of the end.
SpoolerReleaseEnd resumeSpoolerJob(CQVLService& service, CPrintJob& job);
// The same for a spoolerReleased job found at a start: one the spooler no
// longer has pending ends at once as the spooler tells it; one it has is
// resumed (again) and waited for. Unsettled also when the spooler stays
// away or the job's printer cannot be reached.
SpoolerReleaseEnd resumeCutOffRelease(CQVLService& service, CPrintJob& job);
// The job's record leaves the release (takes the job list lock): an ended
// one no longer refers to its spooler job (printedWhole when the spooler
// printed it, the spooler's mark cleared), so a delete from now on is
// answered as too late, also after a restart; one not resumed is no longer
// marked released, unless an earlier release had marked it. An unsettled
// release keeps the job's spooler job and its mark: a later release or
// delete, also after a restart, finds it.
void closeSpoolerRelease(CQVLService& service, CPrintJob& job, const SpoolerReleaseEnd& end);

// Printing without the server of a job held in the spooler
// (UpwardCalls::printSpoolerJobWithoutServer, from redundancyPrint): the
// job is started without the server, released and waited for; its status
// (0 printed by the spooler, 3 not) and its end are logged. One whose end a
// stop cut off stays started with its spooler job, marked released, for the
// next start (settleCutOffReleases).
void printSpoolerJobWithoutServer(CQVLService& service, const JobPtr& job);
// The end of such a release, once the spooler told it (or a stop cut it
// off): closed (closeSpoolerRelease), then kept as the job's status.
void settleSpoolerJobWithoutServer(CQVLService& service, const JobPtr& job, const SpoolerReleaseEnd& end);

}  // namespace client
