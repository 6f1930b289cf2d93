#pragma once
// The service pipe's part of the service. Its install requests (types 0 and
// 21) reach the queue installation through the parts' UpwardCalls.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/core/base/ServiceParts.h"

namespace client {

class CQVLService;
class ServiceThreadContext;

// Held queue data of a re-install (service pipe message 21).
struct QueueReinstallData {
    std::u16string printerName;
    std::u16string ip;
    std::u16string lprName;
    std::u16string model;
    uint32_t port = 0;
    uint32_t followPrint = 0;
    uint32_t networkPrintProtocol = 0;
    uint32_t secureMethod = 0;
    std::u16string uri;
};

// Enters the install and re-install requests and the sender checks' spool
// folders.
void registerPipeModule(ServiceParts& parts);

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

// QueueInstallResult 1: installed; 2: failed; 3: installed, its
// configuration not set.
inline constexpr uint32_t kQueueInstalled = 1;
inline constexpr uint32_t kQueueInstallFailed = 2;
inline constexpr uint32_t kQueueInstalledConfigNotSet = 3;

}  // namespace client
