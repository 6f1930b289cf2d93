/*
 * Keeps one status record for the service manager and turns a stop request into a handshake
 * between two semaphores. A stop control sets STOP_PENDING, releases the shutdown semaphore and
 * waits on the stopped semaphore before it reports STOPPED. Changes made through setState and
 * reportServiceStatus happen under one mutex and are sent on only once registerServiceControl has
 * obtained a valid handle. The other half writes or removes the service's unit through
 * platform::service and prints the systemctl commands that remain, since nothing here runs
 * systemctl itself.
 */
#include "service/core/base/ServiceControl.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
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

// Guards changes to the status record and their reporting. It is not recursive, so code that holds
// it must not call setState or reportServiceStatus.
std::mutex gStatusMutex;
svc::StatusHandle gStatusHandle;  // valid only while running under the dispatcher

// Expects the caller to hold gStatusMutex, so that the record does not change while it is sent.
// Without a valid handle it does nothing, and a failed report is dropped.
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
    // Copied from the initial status on the first call only; later calls return the same record
    // with its changes.
    static svc::ServiceStatus status = initialServiceStatus();
    return status;
}

void serviceControlHandler(uint32_t control) {
    switch (control) {
    case svc::SERVICE_CONTROL_STOP:
    case svc::SERVICE_CONTROL_SHUTDOWN:
        // STOP_PENDING goes out before the release, so the manager hears of the stop before the
        // run begins to wind down. setState gives its lock back on return, so other threads can
        // still report while this one waits below.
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
    // The result depends on the handle, not on rc: a failure is logged and the caller sees null.
    return gStatusHandle.valid() ? &gStatusHandle : nullptr;
}

void reportServiceStatus(const std::function<void(svc::ServiceStatus&)>& change) {
    std::lock_guard lock(gStatusMutex);
    // The callback runs with gStatusMutex held: it should only edit the record it is given.
    change(serviceStatus());
    reportStatus();
}

namespace {

// The folders systemd reads system units from.
bool systemdReads(const std::filesystem::path& folder) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and accepts a tail that does not. The
    // comparison below goes by file identity, so a linked /lib/systemd/system still matches; a
    // listed folder that does not exist gives an error code and counts as no match.
    const auto canonical = std::filesystem::weakly_canonical(folder, ec);
    for (const char* dir : {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                            "/usr/lib/systemd/system", "/lib/systemd/system"}) {
        std::error_code e;
        if (!ec && std::filesystem::equivalent(canonical, dir, e)) return true;
    }
    return false;
}

std::string unitName() { return svc::unitFileFor(CQVLService::kServiceName).filename().string(); }

// The system's own words for a unit that could not be written or removed;
// the code's text only when there are none.
std::string causeOf(uint32_t code, const std::string& why) {
    return why.empty() ? platform::win::describeError(code) : why;
}

}  // namespace

bool registerService() {
    const std::filesystem::path folder = svc::unitDirectory();
    if (!platform::paths::ensureDir(folder)) {
        std::cerr << "Failed to register service: the unit folder " << folder.string()
                  << " cannot be made: " << std::strerror(errno) << std::endl;
        return false;
    }
    svc::ServiceConfig config;
    config.name = CQVLService::kServiceName;
    config.displayName = CQVLService::kDisplayName;
    config.serviceType = svc::SERVICE_WIN32_OWN_PROCESS | svc::SERVICE_INTERACTIVE_PROCESS;
    config.startType = svc::SERVICE_AUTO_START;
    // The unit starts this same executable with the root in force now, so the service works on the
    // root it was registered from.
    config.command = {platform::process::ownExecutablePath().string(), "--root", platform::paths::root().string()};
    const std::string unit = svc::unitFileFor(CQVLService::kServiceName).string();
    std::string why;
    if (const uint32_t rc = svc::createService(config, &why); rc != 0) {
        if (rc == platform::win::ERROR_SERVICE_EXISTS)
            std::cerr << "Failed to register service: the unit " << unit << " exists already (delete it with -ds)"
                      << std::endl;
        else
            std::cerr << "Failed to register service: the unit " << unit << " could not be written: "
                      << causeOf(rc, why) << std::endl;
        return false;
    }
    // Written, not loaded: systemd is the installer's to tell.
    std::cout << "Service unit written to " << unit << "\n";
    // A unit in a folder systemd does not read still counts as success; only the advice differs.
    if (systemdReads(folder))
        std::cout << "systemd loads and starts it after: systemctl daemon-reload && systemctl enable --now "
                  << unitName() << "\n";
    else
        std::cout << "systemd does not read units from " << folder.string()
                  << ": the service is not registered with systemd until the unit is copied to "
                     "/etc/systemd/system (or QUORVEL_SYSTEMD_UNIT_DIR names that folder) and "
                     "systemctl daemon-reload && systemctl enable --now "
                  << unitName() << " has run\n";
    std::cout << std::flush;
    return true;
}

bool unregisterService() {
    const std::filesystem::path folder = svc::unitDirectory();
    const std::string unit = svc::unitFileFor(CQVLService::kServiceName).string();
    // Asked first, so that a missing unit gets its own message instead of an error from the
    // deletion.
    if (!svc::serviceExists(CQVLService::kServiceName)) {
        std::cerr << "Failed to delete service: there is no unit " << unit << std::endl;
        return false;
    }
    std::string why;
    if (const uint32_t rc = svc::deleteService(CQVLService::kServiceName, &why); rc != 0) {
        std::cerr << "Failed to delete service: the unit " << unit << " could not be removed: " << causeOf(rc, why)
                  << std::endl;
        return false;
    }
    std::cout << "Service unit " << unit << " removed\n"
              << "systemd was not told: a service it loaded from "
              << (systemdReads(folder) ? "this unit" : "a copy of it")
              << " keeps running until: systemctl disable --now " << unitName() << " && systemctl daemon-reload\n"
              << std::flush;
    return true;
}

}  // namespace client
