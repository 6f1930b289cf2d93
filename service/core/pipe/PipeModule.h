#pragma once
// The service pipe's part of the service. Its install requests (types 0 and
// 21) go to the queue installation.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/core/base/ServiceParts.h"
#include "service/core/pipe/ServicePipeDispatch.h"

namespace client {

class CQVLService;
class ServiceThreadContext;

// Enters the sender checks' spool folders.
void registerPipeModule(ServiceParts& parts);

// The install (0) and re-install (21) requests.
void installCommand(CQVLService& service, const InstallRequest& m, const PipeCaller& caller,
                    ServicePipeResponder& reply);
void reinstallQueueCommand(CQVLService& service, const ReinstallQueueRequest& m, const PipeCaller& caller,
                           ServicePipeResponder& reply);

// Whether the run's pipe listener made the service pipe: the run waits for
// it before it goes on.
class ServicePipeStart {
public:
    // The listener: made, or why not.
    void tell(bool created, const std::string& reason);
    // Empty when the pipe was made; else why not (also when nothing was told
    // within `limit`). Takes what was told.
    std::string wait(std::chrono::seconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool told_ = false;
    std::string why_;
};

// threadNamedPipeListener: serves the service pipe with the request table
// of the service's parts until the service stops; tells `start` whether the
// pipe was made. Its workers are threads of the service (kind 2).
void threadNamedPipeListener(CQVLService& service, ServiceThreadContext& context, ServicePipeStart& start);

}  // namespace client
