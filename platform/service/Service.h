#pragma once
// What a service needs of the service manager: a dispatcher that runs the
// service main and delivers stop requests to its control handler, status
// reports, and registration as a systemd unit.
//
// The dispatcher runs when the program was started as the service: the unit
// written by createService sets QUORVEL_SERVICE_NAME to the service's name;
// started any other way (from a console) it fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on Windows. SIGTERM and SIGINT
// become SERVICE_CONTROL_STOP, delivered to the control handler on the
// dispatcher's thread (the thread that called runServiceDispatcher) while the
// service main runs on a thread of its own. SIGHUP leaves the service
// running: the settings are read at start, so it is ignored (with a line on
// standard error saying so), as is the hang-up of a terminal it was started
// from.
//
// Status reports are kept in memory, written to <root>/run/service/<name>.status
// (one "key=value" per line) for tools, and passed to systemd
// (READY=1, STOPPING=1, EXTEND_TIMEOUT_USEC for start-up check points) when
// NOTIFY_SOCKET is set.
//
// Units are written to unitDirectory(): QUORVEL_SYSTEMD_UNIT_DIR, else
// <root>/run/systemd. The unit file is "<name in lower case>.service";
// loading it into systemd (daemon-reload, enable) is the installer's part.
// A unit runs its program in a sandbox: the file system read-only but for
// the system root, a /tmp of its own and no home folders (unless the root
// lies below them), no devices, and of root's capabilities those that make
// and use the per-user places (ownership, permission checks, the file-system
// user and group) and bind ports below 1024.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

namespace platform::service {

// Service types, start types, states, controls and accepted controls.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Result codes of this facility.
using win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
using win::ERROR_SERVICE_NOT_ACTIVE;
using win::ERROR_SERVICE_REQUEST_TIMEOUT;
using win::ERROR_SERVICE_SPECIFIC_ERROR;

struct ServiceStatus {
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
using ControlHandler = std::function<void(uint32_t control)>;

// StartServiceCtrlDispatcher for the one service of this process: runs
// `main(args)` on a new thread and delivers controls until the service has
// reported SERVICE_STOPPED (or its main has returned), then joins the main
// thread and returns ERROR_SUCCESS.
[[nodiscard]] uint32_t runServiceDispatcher(std::string_view name, const ServiceMain& main,
                                            const std::vector<std::string>& args = {});

// True when this process was started as the named service (see above).
bool startedAsService(std::string_view name);

// RegisterServiceCtrlHandler: the handler receives the controls from now on
// (a stop that arrived before is delivered at once). Only while the
// dispatcher runs; else ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
class StatusHandle {
public:
    StatusHandle() = default;
    bool valid() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    friend uint32_t registerControlHandler(std::string_view, ControlHandler, StatusHandle&);
    std::string name_;
};
[[nodiscard]] uint32_t registerControlHandler(std::string_view name, ControlHandler handler, StatusHandle& out);

// SetServiceStatus. A control the service does not accept yet (stop before
// it reports SERVICE_ACCEPT_STOP) waits until it does.
[[nodiscard]] uint32_t setServiceStatus(const StatusHandle& handle, const ServiceStatus& status);
// The last status this process reported.
ServiceStatus currentStatus();

// The status a running (or ended) service reported, read from its status
// file; a process that ended without reporting SERVICE_STOPPED reads as
// stopped. nullopt when the service never reported.
std::optional<ServiceStatus> queryServiceStatus(std::string_view name);
// ControlService for SERVICE_CONTROL_STOP: signals the service's process
// (SIGTERM). ERROR_SERVICE_NOT_ACTIVE when it is not running.
[[nodiscard]] uint32_t stopService(std::string_view name);

// For a service that must end itself: delivers SERVICE_CONTROL_STOP to the
// handler as the service manager would, and waits until the service has
// reported SERVICE_STOPPED. ERROR_SUCCESS; ERROR_SERVICE_REQUEST_TIMEOUT;
// ERROR_SERVICE_NOT_ACTIVE without a dispatcher. Not from the dispatcher's
// own thread (that is the handler's thread): there it returns
// ERROR_INVALID_FUNCTION.
[[nodiscard]] uint32_t requestStop(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// Turns SIGTERM and SIGINT into calls of `onStop` on a thread of its own for
// the life of the object (for console mode); SIGHUP is ignored as above. One
// at a time per process.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void(int signal)> onStop);
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

// --- registration ---

// SC_ACTION types.
constexpr uint32_t SC_ACTION_NONE = 0;
constexpr uint32_t SC_ACTION_RESTART = 1;
constexpr uint32_t SC_ACTION_REBOOT = 2;
constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;

struct FailureAction {
    uint32_t type = SC_ACTION_NONE;
    uint32_t delayMs = 0;
    friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

// The exit status of a service that refuses its configuration (sysexits'
// EX_CONFIG, "CONFIG" to systemd). A start cannot mend that, so the unit
// never restarts after it (RestartPreventExitStatus): the service is
// "failed" at once, on a slow machine as on a fast one.
constexpr int kExitConfigurationRefused = 78;

// SERVICE_FAILURE_ACTIONS: the first failure takes actions[0], the second
// actions[1], later ones the last action; the count starts again after
// resetPeriodSeconds without failure. In the unit: Restart=on-failure with
// RestartSec of the first restart, but not after kExitConfigurationRefused;
// when the last action does not restart, a start limit
// (StartLimitIntervalSec/StartLimitBurst) that ends a loop of failed runs
// however long each takes, but never refuses ten restarts in a row by hand
// (systemd counts those too): at least 12 starts, in an interval that holds
// 12 restart delays and runs of two minutes; none when the last action
// restarts;
// FailureAction=reboot for a reboot. A run-command action is
// kept in the record but has no unit setting.
struct FailureActions {
    uint32_t resetPeriodSeconds = 0;
    std::vector<FailureAction> actions;
    friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

struct ServiceConfig {
    std::string name;         // the service's key name ("Quorvel")
    std::string displayName;  // "Quorvel Client"
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t startType = SERVICE_AUTO_START;
    std::vector<std::string> command;  // argv; command[0] an absolute path
    std::string user;                  // empty: root (LocalSystem)
    FailureActions failureActions;
    friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

std::filesystem::path unitDirectory();
// Overrides the unit folder for this process (tests, installers); an empty
// path returns to the default.
void setUnitDirectory(const std::filesystem::path& dir);
std::filesystem::path unitFileFor(std::string_view name);

// CreateService: writes the unit. ERROR_SERVICE_EXISTS (1073) when the
// service exists (names compare without case); ERROR_INVALID_NAME for an
// empty name or one with '/' or '\'; ERROR_INVALID_PARAMETER without an
// absolute command or with control characters in a text (they could add
// lines to the unit). A unit that cannot be written or removed gives the
// nearest code of the system's error, and in `why` (when given) the step,
// the file and the system's own words ("create F: Read-only file system").
[[nodiscard]] uint32_t createService(const ServiceConfig& config, std::string* why = nullptr);
// DeleteService: removes the unit. ERROR_SERVICE_DOES_NOT_EXIST (1060).
[[nodiscard]] uint32_t deleteService(std::string_view name, std::string* why = nullptr);
bool serviceExists(std::string_view name);
// QueryServiceConfig (and the failure actions). ERROR_SERVICE_DOES_NOT_EXIST.
[[nodiscard]] uint32_t queryServiceConfig(std::string_view name, ServiceConfig& out);
// ChangeServiceConfig2(SERVICE_CONFIG_FAILURE_ACTIONS): rewrites the unit.
[[nodiscard]] uint32_t setFailureActions(std::string_view name, const FailureActions& actions,
                                         std::string* why = nullptr);

}  // namespace platform::service
