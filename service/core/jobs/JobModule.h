#pragma once
// The job paths' part of the service.
#include "service/core/base/ServiceParts.h"
#include "service/core/pipe/ServicePipeDispatch.h"

namespace client {

// Enters the job owners of the service pipe's sender checks.
void registerJobModule(ServiceParts& parts);

// The service pipe messages of the print path, each handed the service whose
// pipe the request came through.
void printJobFromDllCommand(CQVLService& service, const PrintJobFromDllRequest& m, const PipeCaller& caller,
                            ServicePipeResponder& reply);  // 15
// Spool done, also after a pre-spool check (1, 18).
void spoolDoneCommand(CQVLService& service, const SpoolDoneMessage& m, const PipeCaller& caller,
                      ServicePipeResponder& reply);
void preSpoolCheckCommand(CQVLService& service, const PreSpoolCheckRequest& m, const PipeCaller& caller,
                          ServicePipeResponder& reply);  // 17
void followPrintChoiceCommand(CQVLService& service, const FollowPrintChoice& m, const PipeCaller& caller,
                              ServicePipeResponder& reply);  // 19
void followPrintCancelCommand(CQVLService& service, const FollowPrintCancel& m, const PipeCaller& caller,
                              ServicePipeResponder& reply);  // 20
void redundancySyncCommand(CQVLService& service, const RedundancySyncRequest& m, const PipeCaller& caller,
                           ServicePipeResponder& reply);  // 22

}  // namespace client
