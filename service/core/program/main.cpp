// quorvelsrv: the Quorvel Client service program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths/Paths.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/program/ServiceAssembly.h"

QUORVEL_FILE_VERSION(QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH, QUORVEL_VERSION_TWEAK)

namespace {

// Where the process ends while threads of the service may still run: what
// was written is flushed, no destructor of a static runs.
[[noreturn]] void endProcessNow(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!platform::paths::takeRootOption(args, &error)) {
        std::cerr << "quorvelsrv: " << error << std::endl;
        return 2;
    }
    client::ServiceParts parts = client::assembleService();
    if (const auto missing = client::missingServiceParts(parts); !missing.empty()) {
        std::cerr << "quorvelsrv: the service is built without parts its run needs:";
        for (const auto& part : missing) std::cerr << ' ' << part;
        std::cerr << std::endl;
        return 1;
    }
    const client::ProgramEnd end = client::serviceProgramMain(args, std::move(parts));
    if (end.immediately) endProcessNow(end.exitCode);
    return end.exitCode;
}
