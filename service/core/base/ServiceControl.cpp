#include "service/core/base/ServiceControl.h"

#include <cerrno>
#include <cstring>
#include <exception>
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
#include "service/common/MiniDumper.h"
#include "service/core/base/CQVLService.h"

namespace client {

namespace svc = platform::service;

namespace {

std::mutex gStatusMutex;
svc::StatusHandle gStatusHandle;  // valid only while running under the dispatcher

// What the program's service runs with; the service main the dispatcher
// calls takes no context, so the program entry keeps them here.
ServiceParts& programParts() {
    static ServiceParts parts;
    return parts;
}

void reportStatus() {
    if (gStatusHandle.valid()) (void)svc::setServiceStatus(gStatusHandle, serviceStatus());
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

void printUsage(std::ostream& out) {
    out << "usage: quorvelsrv [--root DIR] [-z | /? | -is | -ds]\n"
                 "  -z          run in the foreground until SIGTERM or SIGINT\n"
                 "  /?          show the short usage\n"
                 "  -is         register the service (systemd unit)\n"
                 "  -ds         delete the service\n"
                 "  --root DIR  the system root (default QUORVEL_ROOT, then /var/lib/quorvel)\n"
                 "  --help      this text\n"
                 "Without an argument the program runs as the service \"Quorvel\" (started by the\n"
                 "service manager, which sets QUORVEL_SERVICE_NAME).\n"
                 "Exit status: 0 done; 1 the service could not start or run (the message\n"
                 "names the cause), registration or deletion failed; 2 wrong usage.\n";
}

// The line after "Initservice failed, terminating": why the service object
// could not be made.
std::string initFailureDetail(const std::string& thrown) {
    if (thrown == "regReadConfig error") {
        const std::string problem = CregistryClient::regReadConfigProblem();
        if (!problem.empty()) return problem;
    }
    return thrown.empty() ? "the service object could not be made" : thrown;
}

// The constructor's failure text (it throws std::runtime_error).
std::string thrownText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const char* x) {
        return x ? x : "";
    } catch (...) {
        return std::string();
    }
}

ProgramEnd runConsole() {
    std::unique_ptr<CQVLService> service;
    try {
        service = std::make_unique<CQVLService>(programParts(), true, nullptr, nullptr);
    } catch (...) {
        const std::string detail = initFailureDetail(thrownText(std::current_exception()));
        QUORVEL_LOG(2, 0, "Initservice failed, terminating: " + detail);
        // The fixed text on the console, the cause where errors go.
        std::cout << "Initservice failed, terminating" << std::endl;
        std::cerr << detail << std::endl;
        return {1};
    }
    setService(service.get());
    auto dumper = installMiniDumper(*service, 0.0);
    RunResult result;
    {
        // SIGTERM and SIGINT ask the run to stop.
        svc::StopSignalWatcher watcher([](int) { shutdownSemaphore().release(); });
        result = service->startListenerThreadsAndWaitForShutdown(&shutdownSemaphore(), true);
    }
    if (result.exitCode) {
        // Threads may still use the service object and the crash-dump
        // writer: both stay until the process ends.
        (void)service.release();
        (void)dumper.release();
        return {*result.exitCode, true};
    }
    setService(nullptr);
    service.reset();
    dumper.reset();
    // Lets a thread that called the control handler go on.
    stoppedSemaphore().release();
    // The part that could not start has said why.
    return {serviceStartFailure() ? 1 : 0};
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

void serviceMain(const std::vector<std::string>&, std::optional<int>& endProcessCode) {
    if (const uint32_t rc =
            svc::registerControlHandler(CQVLService::kServiceName, &serviceControlHandler, gStatusHandle);
        rc != 0)
        QUORVEL_LOG(2, 0, "the service's control handler could not be registered: error " + std::to_string(rc));
    {
        std::lock_guard lock(gStatusMutex);
        serviceStatus().currentState = svc::SERVICE_START_PENDING;
        reportStatus();
    }
    std::unique_ptr<CQVLService> service;
    try {
        service = std::make_unique<CQVLService>(programParts(), false, gStatusHandle.valid() ? &gStatusHandle : nullptr,
                                                &serviceStatus());
    } catch (...) {
        // No console here: the reason goes to the service manager's log.
        const std::string detail = initFailureDetail(thrownText(std::current_exception()));
        QUORVEL_LOG(2, 0, "Initservice failed, terminating: " + detail);
        std::cerr << "Initservice failed, terminating\n" << detail << std::endl;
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
    const RunResult result = service->startListenerThreadsAndWaitForShutdown(&shutdownSemaphore(), false);
    if (result.exitCode) {
        // The process ends without a status report (the service manager sees
        // it end with the code); threads may still use the service object
        // and the crash-dump writer, so both stay.
        (void)service.release();
        (void)dumper.release();
        endProcessCode = result.exitCode;
        return;
    }
    // Threads the stop sequence gave up on see no service from now on.
    setService(nullptr);
    service.reset();
    dumper.reset();
    if (serviceStartFailure()) {
        // Stopped as a failed start, so that the service manager restarts it.
        std::lock_guard lock(gStatusMutex);
        serviceStatus().currentState = svc::SERVICE_STOPPED;
        serviceStatus().win32ExitCode = svc::ERROR_SERVICE_SPECIFIC_ERROR;
        serviceStatus().serviceSpecificExitCode = 1;
        reportStatus();
    }
    stoppedSemaphore().release();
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

ProgramEnd serviceProgramMain(const std::vector<std::string>& args, ServiceParts parts) {
    programParts() = std::move(parts);
    const std::string a = args.size() == 1 ? args[0] : std::string();
    if (a == "/?") {
        std::cout << "-z run in foreground\n" << std::flush;
        return {0};
    }
    if (a == "--help") {
        printUsage(std::cout);
        return {0};
    }
    if (!args.empty() && a != "-z" && a != "-is" && a != "-ds") {
        // A mistyped switch must not pass for a service that ended well.
        if (args.size() == 1)
            std::cerr << "quorvelsrv: unknown option \"" << a << "\"\n";
        else
            std::cerr << "quorvelsrv: one option at most, not " << args.size() << "\n";
        printUsage(std::cerr);
        return {2};
    }
    if (std::string why; (args.empty() || a == "-z") && !platform::paths::rootExists(&why)) {
        std::cerr << "quorvelsrv: " << why << std::endl;
        return {1};
    }

    quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
    // The log folder may not exist yet on a fresh machine.
    if (auto folder = platform::paths::toNative(std::string_view("C:\\tmp"))) (void)platform::paths::ensureDir(*folder);
    quorvel::logging::addLogger(std::make_unique<quorvel::logging::FileLogger>(kServiceLogFile));

    if (a == "-z") return runConsole();
    if (a == "-is") return {registerService() ? 0 : 1};
    if (a == "-ds") return {unregisterService() ? 0 : 1};
    std::optional<int> endProcessCode;
    const uint32_t rc = svc::runServiceDispatcher(
        CQVLService::kServiceName, [&endProcessCode](const std::vector<std::string>& a) { serviceMain(a, endProcessCode); },
        args);
    if (endProcessCode) return {*endProcessCode, true};
    if (rc == svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::cerr << "quorvelsrv: not started by the service manager (" << platform::win::describeError(rc)
                  << ")\nRun it in the foreground with -z; see --help.\n";
        return {1};
    }
    if (rc != 0) {
        std::cerr << "quorvelsrv: the service could not run (" << platform::win::describeError(rc) << ")\n";
        return {1};
    }
    return {serviceStatus().win32ExitCode != 0 ? 1 : 0};
}

}  // namespace client
