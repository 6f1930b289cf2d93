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
// 1 the configuration cannot be read (said on `err`).
int checkConfigurationCommand(std::ostream& out, std::ostream& err);

}  // namespace client
