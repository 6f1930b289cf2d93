#pragma once
// The capture ticket: a port monitor writes the spool-done message of a job
// into "<spool file>.quorvel.m" beside the spool file (SpoolFolder.h) and
// makes it durable before it sends the message. The ticket stays until the
// service holds the job durably (the service removes it then); one the
// monitor cannot hand over it removes itself. So a capture that a stop of the service, or of
// the monitor, cut off between the two is still whole on disk: the service
// takes it over at its next start. While the monitor hands the job over it
// keeps the ticket locked (flock), so the service leaves it alone.
//
// On failure: names only; nothing here fails.
#include "foundation/src/spoolfolder/SpoolFolder.h"

namespace client {

using spoolfolder::kCaptureTicketSuffix;

// The spooler job a monitor's spool file belongs to, set on the file when
// the job starts (an extended attribute: "<job id> <printer name, UTF-8>"),
// so a file left without a ticket can be told by its document and user.
inline constexpr const char* kSpoolFileJobAttribute = "user.quorvel.job";
// The time the spooler took that job (its Submitted, eight numbers: year,
// month, day of week, day, hour, minute, second, millisecond), set once the
// monitor has read it: with the job attribute it gives the capture's key.
inline constexpr const char* kSpoolFileSubmittedAttribute = "user.quorvel.submitted";

}  // namespace client
