#pragma once
// The program entry of quorvelsrv and the service main the dispatcher calls.
#include <optional>
#include <string>
#include <vector>

#include "service/core/base/ServiceParts.h"

namespace client {

// How the program entry ends: with `exitCode`, returned from main; or at
// once (`immediately`) when the run asked for it, while threads of the
// service may still run: main then ends the process without running the
// destructors of statics.
struct ProgramEnd {
    int exitCode = 0;
    bool immediately = false;
};

// The program entry without the program name; --root is taken by the
// caller. 0 when the program did its work; 1 when the service could not
// start or run (console: the constructor failed or a part of the run could
// not start, see failServiceStart; service: stopped with exit code 1066),
// when it was not started by the service manager, or when registration or
// deletion failed; 2 for an unknown option (with the usage). The service
// runs with `parts`.
ProgramEnd serviceProgramMain(const std::vector<std::string>& args, ServiceParts parts);

// The service main given to the dispatcher; the service runs with `parts`.
// `endProcessCode` is set when the run asked for the end of the process; the
// service main then returns without reporting a status.
void serviceMain(const std::vector<std::string>& args, ServiceParts parts, std::optional<int>& endProcessCode);

}  // namespace client
