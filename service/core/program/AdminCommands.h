#pragma once
// What quorvelsrv does for an administrator besides running the service:
// the configuration check (-t) and the list of held jobs (--jobs). Both only
// read, whether the service runs or not; neither writes a log.
#include <ostream>

namespace client {

// Exit status of -t: the service is not configured yet (a required setting
// is not set), as an init script's "program is not configured".
inline constexpr int kExitNotConfigured = 6;

// The configuration check: every finding on `out`, one a line ("missing: ",
// "error: ", "warning: " and the words the service would log), then the
// verdict. 0 the service starts; kExitNotConfigured; 78 a value refused
// (platform::service::kExitConfigurationRefused), as the service would end;
// 1 the start would fail (its spool folder), or the configuration cannot be
// read (said on `err`).
int checkConfigurationCommand(std::ostream& out, std::ostream& err);

// The held jobs as the job store has them (whether the service runs or
// not), one a line after a header, oldest first: the server's job id, the
// state, the size in bytes, the age, the user, the queue, the printer, the
// CUPS job it came from and the document (tab-separated); then each held
// job's file in the spool folder that no held job names. 0 listed (none held
// included); 1 the store cannot be read (said on `err`; it is root's).
int listHeldJobsCommand(std::ostream& out, std::ostream& err);

}  // namespace client
