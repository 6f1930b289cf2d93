// quorvelsrv: the Quorvel Client service program.
#include <iostream>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "service/core/base/FileHelpers.h"
#include "service/core/base/ServiceControl.h"

QUORVEL_FILE_VERSION(QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH, QUORVEL_VERSION_TWEAK)

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!platform::paths::takeRootOption(args, &error)) {
        std::cerr << "quorvelsrv: " << error << std::endl;
        return 2;
    }
    return client::serviceProgramMain(args);
}
