#pragma once
// The job paths' part of the service.
#include "service/core/base/ServiceParts.h"

namespace client {

// Enters the service pipe messages of the print path (print job from DLL 15,
// spool done 1 and 18, pre-spool check 17, follow-print choice 19 and cancel
// 20, redundancy sync 22).
void registerJobModule(ServiceParts& parts);

}  // namespace client
