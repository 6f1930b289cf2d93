// quorvelsrv: the Quorvel Client service program.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths/Paths.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/program/ServiceAssembly.h"

QUORVEL_FILE_VERSION(QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH, QUORVEL_VERSION_TWEAK)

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
    return client::serviceProgramMain(args, std::move(parts));
}
