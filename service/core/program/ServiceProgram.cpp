// The program entry of quorvelsrv and its service main: the switches, the
// console mode, the service under the dispatcher. What the service starts
// is ServiceRun.h; its status and control handler are
// service/core/base/ServiceControl.h.
#include "service/core/program/ServiceProgram.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/logging/Logging.h"
#include "platform/Version.h"
#include "platform/WinError.h"
#include "platform/eventlog/Journal.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "service/common/FileHelpers.h"
#include "service/common/MiniDumper.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceControl.h"
#include "service/core/program/AdminCommands.h"
#include "service/core/program/ServiceRun.h"

namespace client {

namespace svc = platform::service;

namespace {

void stoppedAsFailedStart(svc::ServiceStatus& s) {
    s.currentState = svc::SERVICE_STOPPED;
    s.win32ExitCode = svc::ERROR_SERVICE_SPECIFIC_ERROR;
    s.serviceSpecificExitCode = 1;
}

// Stopped because a setting is missing or refused: restarting cannot mend
// that, and the exit status tells the service manager so.
void stoppedAsRefusedConfiguration(svc::ServiceStatus& s) {
    stoppedAsFailedStart(s);
    s.serviceSpecificExitCode = svc::kExitConfigurationRefused;
}

// What the service object's failure to be made ends the program with.
int initFailureExit(const std::string& thrown) {
    return thrown == "regReadConfig error" && CregistryClient::regReadConfigRefused() ? svc::kExitConfigurationRefused
                                                                                      : 1;
}

std::unique_ptr<MiniDumper> installMiniDumper(const CQVLService& service, double minimumFreeShare) {
    if (service.getMdumpType() == 0xFFFFFFFFu) return nullptr;
    try {
        return std::make_unique<MiniDumper>(
            u"QuorvelClientService", getModuleBaseName(), getFileVersion(getModuleFileName()), service.getMdumpType(),
            minimumFreeShare, 1,
            [](int32_t level, const std::string& file, const std::string& function, int32_t line,
               const std::string& text) { quorvel::logging::logToEventLog(level, file, function, line, text); });
    } catch (const std::exception& e) {
        // The service runs without crash dumps.
        QUORVEL_LOG(2, 0, std::string("the crash-dump writer was not installed: ") + e.what());
        return nullptr;
    }
}

void printUsage(std::ostream& out) {
    out << "usage: quorvelsrv [--root DIR] [-z | -t | --jobs | /? | -is | -ds]\n"
                 "  -z          run in the foreground until SIGTERM or SIGINT\n"
                 "  -t          check the configuration: name each setting missing or refused,\n"
                 "              in the words the service would log, and say whether it starts\n"
                 "  --jobs      list the held jobs as the job store keeps them (as root)\n"
                 "  /?          show the short usage\n"
                 "  -is         write the service's systemd unit into QUORVEL_SYSTEMD_UNIT_DIR\n"
                 "              (default <root>/run/systemd); loading it is systemctl's part\n"
                 "  -ds         remove that unit (systemctl disable stops a loaded one)\n"
                 "  --root DIR  the system root (default QUORVEL_ROOT, then /var/lib/quorvel)\n"
                 "  --help      this text\n"
                 "  --version   the program's version\n"
                 "Without an argument the program runs as the service \"Quorvel\" (started by the\n"
                 "service manager, which sets QUORVEL_SERVICE_NAME).\n"
                 "Exit status: 0 done (-t: the service starts); 1 the service could not start or\n"
                 "run (the message names the cause), registration or deletion failed, -t could\n"
                 "not read the configuration or the start would fail, --jobs the job store; 2 wrong usage; 6 (-t) not\n"
                 "configured yet: a required setting is not set; 78 a setting is missing or\n"
                 "refused (the message names it; the service manager does not restart the\n"
                 "service after it; -t: a value is refused).\n";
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

ProgramEnd runConsole(ServiceParts parts) {
    std::unique_ptr<CQVLService> service;
    try {
        service = makeService(std::move(parts), true, nullptr, nullptr);
    } catch (const std::exception& e) {
        // The constructor throws std::runtime_error with its failure text.
        const std::string detail = initFailureDetail(e.what());
        QUORVEL_LOG(2, 0, "Initservice failed, terminating: " + detail);
        // The fixed text on the console, the cause where errors go.
        std::cout << "Initservice failed, terminating" << std::endl;
        std::cerr << detail << std::endl;
        return {initFailureExit(e.what())};
    }
    auto dumper = installMiniDumper(*service, 0.0);
    RunResult result;
    {
        // SIGTERM and SIGINT ask the run to stop.
        svc::StopSignalWatcher watcher([](int) { shutdownSemaphore().release(); });
        result = startListenerThreadsAndWaitForShutdown(*service, shutdownSemaphore(), true);
    }
    if (result.exitCode) {
        // Threads may still use the service object and the crash-dump
        // writer: both stay until the process ends.
        (void)service.release();
        (void)dumper.release();
        return {*result.exitCode, true};
    }
    destroyService(std::move(service));
    dumper.reset();
    // Lets a thread that called the control handler go on.
    stoppedSemaphore().release();
    // The part that could not start has said why.
    return {serviceStartFailure() ? 1 : 0};
}

}  // namespace

void serviceMain(const std::vector<std::string>&, ServiceParts parts, std::optional<int>& endProcessCode) {
    const svc::StatusHandle* statusHandle = registerServiceControl();
    reportServiceStatus([](svc::ServiceStatus& s) { s.currentState = svc::SERVICE_START_PENDING; });
    std::unique_ptr<CQVLService> service;
    try {
        service = makeService(std::move(parts), false, statusHandle, &serviceStatus());
    } catch (const std::exception& e) {
        // No console here: the reason goes to the service manager's log, at
        // error priority once: where the journal has the event log's entry of
        // the refused setting, this line is a notice.
        const std::string detail = initFailureDetail(e.what());
        QUORVEL_LOG(2, 0, "Initservice failed, terminating: " + detail);
        const bool causeSaid = std::string(e.what()) == "regReadConfig error" &&
                               !CregistryClient::regReadConfigProblem().empty() &&
                               platform::eventlog::journalHasEventLog();
        platform::eventlog::writeStderrLine(
            causeSaid ? platform::eventlog::kJournalNotice : platform::eventlog::kJournalError,
            "Initservice failed, terminating: " + detail);
        reportServiceStatus(initFailureExit(e.what()) == svc::kExitConfigurationRefused ? stoppedAsRefusedConfiguration
                                                                                          : stoppedAsFailedStart);
        return;
    }
    reportServiceStatus([](svc::ServiceStatus& s) {
        s.currentState = svc::SERVICE_RUNNING;
        s.checkPoint = 0;
    });
    auto dumper = installMiniDumper(*service, 5.0);
    const RunResult result = startListenerThreadsAndWaitForShutdown(*service, shutdownSemaphore(), false);
    if (result.exitCode) {
        // The process ends without a status report (the service manager sees
        // it end with the code); threads may still use the service object
        // and the crash-dump writer, so both stay.
        (void)service.release();
        (void)dumper.release();
        endProcessCode = result.exitCode;
        return;
    }
    destroyService(std::move(service));
    dumper.reset();
    // Stopped as a failed start, so that the service manager restarts it.
    if (serviceStartFailure()) reportServiceStatus(stoppedAsFailedStart);
    stoppedSemaphore().release();
}

ProgramEnd serviceProgramMain(const std::vector<std::string>& args, ServiceParts parts) {
    const std::string a = args.size() == 1 ? args[0] : std::string();
    if (a == "/?") {
        std::cout << "-z run in foreground\n" << std::flush;
        return {0};
    }
    if (a == "--help") {
        printUsage(std::cout);
        return {0};
    }
    if (a == "--version") {
        std::cout << "quorvelsrv " << platform::productVersion() << "\n" << std::flush;
        return {0};
    }
    if (!args.empty() && a != "-z" && a != "-t" && a != "--jobs" && a != "-is" && a != "-ds") {
        // A mistyped switch must not pass for a service that ended well.
        if (args.size() == 1)
            std::cerr << "quorvelsrv: unknown option \"" << a << "\"\n";
        else
            std::cerr << "quorvelsrv: one option at most, not " << args.size() << "\n";
        printUsage(std::cerr);
        return {2};
    }
    if (std::string why;
        (args.empty() || a == "-z" || a == "-t" || a == "--jobs") && !platform::paths::rootExists(&why)) {
        // A root of one's own (a test) is made as the package makes its own.
        if (!std::filesystem::exists(platform::paths::root()))
            why += "; " + (platform::process::ownExecutablePath().parent_path() / "quorvel-prepare-root").string() +
                   " " + platform::paths::root().string() + " makes one";
        platform::eventlog::writeStderrLine(platform::eventlog::kJournalError, "quorvelsrv: " + why);
        return {1};
    }
    // Before the event log and the file log are set up: these say what they
    // find to their caller alone.
    if (a == "-t") return {checkConfigurationCommand(std::cout, std::cerr)};
    if (a == "--jobs") return {listHeldJobsCommand(std::cout, std::cerr)};

    quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
    // The log folder may not exist yet on a fresh machine.
    if (auto folder = platform::paths::toNative(std::string_view("C:\\tmp"))) (void)platform::paths::ensureDir(*folder);
    quorvel::logging::addLogger(std::make_unique<quorvel::logging::FileLogger>(kServiceLogFile));

    if (a == "-z") return runConsole(std::move(parts));
    if (a == "-is") return {registerService() ? 0 : 1};
    if (a == "-ds") return {unregisterService() ? 0 : 1};
    std::optional<int> endProcessCode;
    const uint32_t rc = svc::runServiceDispatcher(
        CQVLService::kServiceName,
        [&parts, &endProcessCode](const std::vector<std::string>& a) {
            serviceMain(a, std::move(parts), endProcessCode);
        },
        args);
    if (endProcessCode) return {*endProcessCode, true};
    if (rc == svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::cerr << "quorvelsrv: not started by the service manager (QUORVEL_SERVICE_NAME is not set; the unit "
                     "that -is writes sets it)\nRun it in the foreground with -z; see --help.\n";
        return {1};
    }
    if (rc != 0) {
        platform::eventlog::writeStderrLine(
            platform::eventlog::kJournalError,
            "quorvelsrv: the service could not run (" + platform::win::describeError(rc) + ")");
        return {1};
    }
    const svc::ServiceStatus& end = serviceStatus();
    if (end.win32ExitCode == svc::ERROR_SERVICE_SPECIFIC_ERROR &&
        end.serviceSpecificExitCode == uint32_t(svc::kExitConfigurationRefused))
        return {svc::kExitConfigurationRefused};
    return {end.win32ExitCode != 0 ? 1 : 0};
}

}  // namespace client
