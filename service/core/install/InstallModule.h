#pragma once
// The queue installation's part of the service.
#include "service/core/base/ServiceParts.h"

namespace client {

// Enters the installation as the service pipe's install and re-install
// (ServicePipeInstallHooks::installOrUpdatePrinter) and as the print
// requests' queue update (JobHooks::installPrinter).
void registerInstallModule(ServiceParts& parts);

}  // namespace client
