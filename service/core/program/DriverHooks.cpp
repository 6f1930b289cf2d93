// The inbox INF reader of the service object: the driver-package module
// parses ntprint.inf once when the service starts. Built into quorvelsrv
// when the driver modules are part of the build.
#include "service/core/base/ServiceThreads.h"
#include "service/queues/drivers/DriverPackageInfo.h"

namespace {

const bool registered = [] {
    client::ServiceHooks& hooks = client::serviceHooks();
    if (!hooks.parseInboxDriverPackage)
        hooks.parseInboxDriverPackage = [](const std::u16string& infPath) -> std::shared_ptr<void> {
            return parseInboxDriverPackage(infPath);
        };
    return true;
}();

}  // namespace
