#include "service/core/base/ServiceControl.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "service/common/FileHelpers.h"
#include "service/core/base/CQVLService.h"

namespace client {

namespace svc = platform::service;

namespace {

std::mutex gStatusMutex;
svc::StatusHandle gStatusHandle;  // valid only while running under the dispatcher

void reportStatus() {
    if (gStatusHandle.valid()) (void)svc::setServiceStatus(gStatusHandle, serviceStatus());
}

void setState(uint32_t state) {
    std::lock_guard lock(gStatusMutex);
    serviceStatus().currentState = state;
    reportStatus();
}

}  // namespace

ServiceSemaphore& shutdownSemaphore() {
    static ServiceSemaphore s(0, 1);
    return s;
}

ServiceSemaphore& stoppedSemaphore() {
    static ServiceSemaphore s(0, 1);
    return s;
}

svc::ServiceStatus initialServiceStatus() {
    svc::ServiceStatus status;
    status.serviceType = svc::SERVICE_WIN32_OWN_PROCESS;
    status.currentState = svc::SERVICE_STOPPED;
    status.controlsAccepted = 7;
    status.win32ExitCode = 0;
    status.serviceSpecificExitCode = 0;
    status.checkPoint = 1;
    status.waitHint = 5000;
    return status;
}

svc::ServiceStatus& serviceStatus() {
    static svc::ServiceStatus status = initialServiceStatus();
    return status;
}

void serviceControlHandler(uint32_t control) {
    switch (control) {
    case svc::SERVICE_CONTROL_STOP:
    case svc::SERVICE_CONTROL_SHUTDOWN:
        setState(svc::SERVICE_STOP_PENDING);
        shutdownSemaphore().release();
        if (ServiceThread::onServiceThread()) return;
        stoppedSemaphore().acquire();
        setState(svc::SERVICE_STOPPED);
        break;
    case svc::SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard lock(gStatusMutex);
        reportStatus();
        break;
    }
    default:
        break;
    }
}

const svc::StatusHandle* registerServiceControl() {
    if (const uint32_t rc =
            svc::registerControlHandler(CQVLService::kServiceName, &serviceControlHandler, gStatusHandle);
        rc != 0)
        QUORVEL_LOG(2, 0, "the service's control handler could not be registered: error " + std::to_string(rc));
    return gStatusHandle.valid() ? &gStatusHandle : nullptr;
}

void reportServiceStatus(const std::function<void(svc::ServiceStatus&)>& change) {
    std::lock_guard lock(gStatusMutex);
    change(serviceStatus());
    reportStatus();
}

bool registerService() {
    if (!platform::paths::ensureDir(svc::unitDirectory())) {
        std::cerr << "Failed to register service (OpenSCManager failed)\n"
                  << svc::unitDirectory().string() << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    svc::ServiceConfig config;
    config.name = CQVLService::kServiceName;
    config.displayName = CQVLService::kDisplayName;
    config.serviceType = svc::SERVICE_WIN32_OWN_PROCESS | svc::SERVICE_INTERACTIVE_PROCESS;
    config.startType = svc::SERVICE_AUTO_START;
    config.command = {platform::process::ownExecutablePath().string(), "--root", platform::paths::root().string()};
    if (const uint32_t rc = svc::createService(config); rc != 0) {
        std::cerr << "Failed to register service\n"
                  << svc::unitFileFor(CQVLService::kServiceName).string() << ": " << platform::win::describeError(rc)
                  << std::endl;
        return false;
    }
    std::cout << "Service registration succeeded" << std::endl;
    return true;
}

bool unregisterService() {
    if (!platform::paths::ensureDir(svc::unitDirectory())) {
        std::cerr << "Failed to delete service (OpenSCManager failed)\n"
                  << svc::unitDirectory().string() << ": " << std::strerror(errno) << std::endl;
        return false;
    }
    if (!svc::serviceExists(CQVLService::kServiceName)) {
        std::cerr << "Failed to delete service (OpenService failed)" << std::endl;
        return false;
    }
    if (const uint32_t rc = svc::deleteService(CQVLService::kServiceName); rc != 0) {
        std::cerr << "Failed to delete service\n"
                  << svc::unitFileFor(CQVLService::kServiceName).string() << ": " << platform::win::describeError(rc)
                  << std::endl;
        return false;
    }
    std::cout << "Service deleted" << std::endl;
    return true;
}

}  // namespace client
