// quorvelsrv: the Quorvel Client service program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "service/common/FileHelpers.h"
#include "service/core/program/ServiceAssembly.h"
#include "service/core/program/ServiceProgram.h"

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
    const client::ProgramEnd end = client::serviceProgramMain(args, client::assembleService());
    if (end.immediately) endProcessNow(end.exitCode);
    return end.exitCode;
}
