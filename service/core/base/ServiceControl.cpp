#include "service/core/base/ServiceControl.h"

#include <iostream>
#include <memory>
#include <mutex>

#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/FileHelpers.h"
#include "service/core/base/MiniDumper.h"

namespace client {

namespace svc = platform::service;

namespace {

std::mutex gStatusMutex;
svc::StatusHandle gStatusHandle;  // valid only while running under the dispatcher

void reportStatus() {
    if (gStatusHandle.valid()) svc::setServiceStatus(gStatusHandle, serviceStatus());
}

void setState(uint32_t state) {
    std::lock_guard lock(gStatusMutex);
    serviceStatus().currentState = state;
    reportStatus();
}

std::unique_ptr<MiniDumper> installMiniDumper(const CQVLService& service, double minimumFreeShare) {
    if (service.getMdumpType() == 0xFFFFFFFFu) return nullptr;
    try {
        return std::make_unique<MiniDumper>(
            u"QuorvelClientService", getModuleBaseName(), getFileVersion(getModuleFileName()), service.getMdumpType(),
            minimumFreeShare, 1,
            [](int32_t level, const std::string& file, const std::string& function, int32_t line,
               const std::string& text) { quorvel::logging::logToEventLog(level, file, function, line, text); });
    } catch (...) {
        return nullptr;
    }
}

void printUsage() {
    std::cout << "usage: quorvelsrv [--root DIR] [-z | /? | -is | -ds]\n"
                 "  -z          run in the foreground until SIGTERM or SIGINT\n"
                 "  /?          show the short usage\n"
                 "  -is         register the service (systemd unit)\n"
                 "  -ds         delete the service\n"
                 "  --root DIR  the system root (default QUORVEL_ROOT, then /var/lib/quorvel)\n"
                 "  --help      this text\n"
                 "Without an argument the program runs as the service \"Quorvel\".\n";
}

int runConsole() {
    std::unique_ptr<CQVLService> service;
    try {
        service = std::make_unique<CQVLService>(true, nullptr, nullptr);
    } catch (...) {
        std::cout << "Initservice failed, terminating" << std::flush;
        return 0;
    }
    setService(service.get());
    auto dumper = installMiniDumper(*service, 0.0);
    {
        // SIGTERM and SIGINT ask the run to stop.
        svc::StopSignalWatcher watcher([](int) { shutdownSemaphore().release(); });
        service->startListenerThreadsAndWaitForShutdown(&shutdownSemaphore(), true);
    }
    setService(nullptr);
    service.reset();
    dumper.reset();
    // Lets a thread that called the control handler go on.
    stoppedSemaphore().release();
    return 0;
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

void serviceMain(const std::vector<std::string>&) {
    svc::registerControlHandler(CQVLService::kServiceName, &serviceControlHandler, gStatusHandle);
    {
        std::lock_guard lock(gStatusMutex);
        serviceStatus().currentState = svc::SERVICE_START_PENDING;
        reportStatus();
    }
    std::unique_ptr<CQVLService> service;
    try {
        service = std::make_unique<CQVLService>(false, gStatusHandle.valid() ? &gStatusHandle : nullptr,
                                                &serviceStatus());
    } catch (...) {
        std::lock_guard lock(gStatusMutex);
        serviceStatus().currentState = svc::SERVICE_STOPPED;
        serviceStatus().win32ExitCode = svc::ERROR_SERVICE_SPECIFIC_ERROR;
        serviceStatus().serviceSpecificExitCode = 1;
        reportStatus();
        return;
    }
    setService(service.get());
    {
        std::lock_guard lock(gStatusMutex);
        serviceStatus().currentState = svc::SERVICE_RUNNING;
        serviceStatus().checkPoint = 0;
        reportStatus();
    }
    auto dumper = installMiniDumper(*service, 5.0);
    service->startListenerThreadsAndWaitForShutdown(&shutdownSemaphore(), false);
    // Threads the stop sequence gave up on see no service from now on.
    setService(nullptr);
    service.reset();
    dumper.reset();
    stoppedSemaphore().release();
}

bool registerService() {
    if (!platform::paths::ensureDir(svc::unitDirectory())) {
        std::cerr << "Failed to register service (OpenSCManager failed)" << std::endl;
        return false;
    }
    svc::ServiceConfig config;
    config.name = CQVLService::kServiceName;
    config.displayName = CQVLService::kDisplayName;
    config.serviceType = svc::SERVICE_WIN32_OWN_PROCESS | svc::SERVICE_INTERACTIVE_PROCESS;
    config.startType = svc::SERVICE_AUTO_START;
    config.command = {platform::process::ownExecutablePath().string(), "--root", platform::paths::root().string()};
    if (svc::createService(config) != 0) {
        std::cerr << "Failed to register service" << std::endl;
        return false;
    }
    std::cout << "Service registration succeeded" << std::endl;
    return true;
}

bool unregisterService() {
    if (!platform::paths::ensureDir(svc::unitDirectory())) {
        std::cerr << "Failed to delete service (OpenSCManager failed)" << std::endl;
        return false;
    }
    if (!svc::serviceExists(CQVLService::kServiceName)) {
        std::cerr << "Failed to delete service (OpenService failed)" << std::endl;
        return false;
    }
    if (svc::deleteService(CQVLService::kServiceName) != 0) {
        std::cerr << "Failed to delete service" << std::endl;
        return false;
    }
    std::cout << "Service deleted" << std::endl;
    return true;
}

int serviceProgramMain(const std::vector<std::string>& args) {
    quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
    // The log folder may not exist yet on a fresh machine.
    if (auto folder = platform::paths::toNative(std::string_view("C:\\tmp"))) platform::paths::ensureDir(*folder);
    quorvel::logging::addLogger(std::make_unique<quorvel::logging::FileLogger>(kServiceLogFile));

    if (args.size() == 1) {
        const std::string& a = args[0];
        if (a == "-z") return runConsole();
        if (a == "/?") {
            std::cout << "-z run in foreground\n" << std::flush;
            return 0;
        }
        if (a == "--help") {
            printUsage();
            return 0;
        }
        if (a == "-is") {
            registerService();
            return 0;
        }
        if (a == "-ds") {
            unregisterService();
            return 0;
        }
    }
    svc::runServiceDispatcher(CQVLService::kServiceName, &serviceMain, args);
    return 0;
}

}  // namespace client
