#include "service/core/program/AdminCommands.h"

#include "foundation/src/config/ConfigCheck.h"
#include "platform/service/Service.h"

namespace client {

int checkConfigurationCommand(std::ostream& out, std::ostream& err) {
    const ConfigCheck check = checkConfiguration();
    if (!check.unreadable.empty()) {
        err << "quorvelsrv: the configuration cannot be checked: " << check.unreadable << std::endl;
        return 1;
    }
    for (const auto& line : check.missing) out << "missing: " << line << "\n";
    for (const auto& line : check.refused) out << "error: " << line << "\n";
    for (const auto& line : check.warnings) out << "warning: " << line << "\n";
    int status = 0;
    if (!check.refused.empty()) {
        out << "quorvelsrv: the configuration is refused: the service ends at its start with exit status "
            << platform::service::kExitConfigurationRefused << " until each value marked error is mended\n";
        status = platform::service::kExitConfigurationRefused;
    } else if (!check.missing.empty()) {
        out << "quorvelsrv: not configured yet: the service is not started until each setting marked missing is "
               "set\n";
        status = kExitNotConfigured;
    } else {
        out << "quorvelsrv: the configuration is usable: the service starts"
            << (check.warnings.empty() ? "" : ", reading each value marked warning as it says") << "\n";
    }
    out.flush();
    return status;
}

}  // namespace client
