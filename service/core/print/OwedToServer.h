#pragma once
// What the server is owed once a stop cut it off, and the run's step that
// sends it (ServiceRun.cpp). Each kind is kept where it is written in one
// step with what it belongs to:
//   - the print request of a capture held: the job's record without the
//     server's job id (CPrintJob::announcePending while it was never sent);
//   - the spool done of a held job: CPrintJob::spoolDoneOwed, a bit of the
//     job's record, written in the record that keeps the server's job id
//     (a file of its own could be on disk without the id, or the id without it);
//   - the result of a print (command 5): a mark in the spool folder that
//     the print worker keeps (OwedResult.h);
//   - the result of a spooler job's release: CPrintJob::spoolerReleased,
//     a bit of the job's record, until the spooler's end of it; the end is
//     waited for again (settleCutOffReleases, PrintWorker.h). From the end
//     on, a result mark as for a print, written before the record forgets
//     the release (a mark left with the bit goes to the release's worker).
// They are sent off the run's thread: the print requests first (a capture
// the user cancelled meanwhile is deleted instead), then the spool dones,
// tried again less and less often while the server cannot be reached, and
// the results once a start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "service/core/base/CQVLService.h"
#include "service/core/print/OwedResult.h"

namespace client {

// The run's step: what the server is owed (held captures' print requests,
// held jobs' spool dones, print results a stop cut off) is sent on a thread
// of its own; releases of spooler jobs a stop cut off are waited for on
// threads of their own. A result mark cut off while it was written is
// removed (the one it was to replace stands).
void sendWhatTheServerIsOwed(CQVLService& service);

}  // namespace client
