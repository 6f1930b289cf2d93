/*
 * Exercises the service layer from both sides: child processes run the small host program, while
 * unit files and stop signals are handled inside the test process itself. A child gets the
 * fixture's temporary root and a service name through its environment, so the state it reports can
 * be read back here. A typical process test spawns the host, waits for a state, sends a signal,
 * reaps the child and then compares its step log. The unit file tests check both the raw text that
 * was written and the configuration parsed back from it.
 */
#include "platform/service/Service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"

using namespace platform::service;
using namespace std::chrono_literals;
using platform::win::ERROR_INVALID_NAME;
using platform::win::ERROR_INVALID_PARAMETER;
using platform::win::ERROR_SERVICE_DOES_NOT_EXIST;
using platform::win::ERROR_SERVICE_EXISTS;
using platform::win::ERROR_SUCCESS;
namespace fs = std::filesystem;

extern char** environ;

namespace {

class ServiceTest : public ::testing::Test {
protected:
    // This directory is the root of the test process and, through QUORVEL_ROOT, of the child. Both
    // have to agree on it, or the status reported by one would not be found by the other.
    quorvel::testing::TempRoot root;

    // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
    // comparison in the calling test.
    std::string readFile(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts the test service program as the service manager would.
    pid_t startHost(const fs::path& log, const std::vector<std::string>& extra = {},
                    const std::string& notifySocket = "") {
        std::vector<std::string> args{SERVICE_HOST_PATH, log.string()};
        // All strings must be in place before their pointers are taken below. A later insertion
        // could reallocate the vector and leave argv pointing at freed or moved text.
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // This is the child's whole environment, not an addition to the inherited one. A
        // NOTIFY_SOCKET set around the test run therefore cannot reach the host unless the test
        // passes its own.
        std::vector<std::string> env{"QUORVEL_ROOT=" + root.path().string(), "QUORVEL_SERVICE_NAME=QuorvelTest"};
        if (!notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + notifySocket);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself rather than setting errno, so success is
        // compared with 0.
        EXPECT_EQ(::posix_spawn(&pid, SERVICE_HOST_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }

    // Waits (generously) until the service reports the state.
    bool waitForState(uint32_t state) {
        // The query gives no value until a first status exists, so an empty result means "not yet"
        // and the polling goes on.
        return quorvel::testing::eventually([&] {
            const auto s = queryServiceStatus("QuorvelTest");
            return s && s->currentState == state;
        });
    }

    // Blocks until the child ends and reaps it. A child killed by a signal gives -1, which cannot
    // be confused with an exit code, as those run from 0 to 255.
    int waitExit(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

// Without QUORVEL_SERVICE_NAME the process does not count as started by the manager, so the
// dispatcher must refuse before it enters the service main.
TEST_F(ServiceTest, DispatcherOnlyRunsUnderTheServiceManager) {
    ::unsetenv("QUORVEL_SERVICE_NAME");
    bool ran = false;
    EXPECT_EQ(runServiceDispatcher("Quorvel", [&](const std::vector<std::string>&) { ran = true; }),
              ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_FALSE(ran);
    StatusHandle handle;
    EXPECT_EQ(registerControlHandler("Quorvel", [](uint32_t) {}, handle), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The refused registration must leave the handle invalid, and the status call after it depends
    // on that.
    EXPECT_FALSE(handle.valid());
    EXPECT_EQ(setServiceStatus(handle, ServiceStatus{}), platform::win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(requestStop(10ms), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_FALSE(queryServiceStatus("Quorvel").has_value());
    EXPECT_EQ(stopService("Quorvel"), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceTest, SigtermStopsTheServiceThroughItsHandler) {
    const fs::path log = root.path() / "host.log";
    const pid_t pid = startHost(log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    // The host sets the accepted controls before it reports the running state, so whoever sees
    // that state also sees the mask.
    EXPECT_EQ(queryServiceStatus("QuorvelTest")->controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    ASSERT_EQ(stopService("QuorvelTest"), ERROR_SUCCESS);  // SIGTERM
    EXPECT_EQ(waitExit(pid), 0);
    // The order is fixed by the host's semaphores: the handler logs control 1 (stop) and releases
    // the run, the run logs its end and only then lets the handler go on. The "running" line is
    // written before the state is reported, so it is already there when the stop is sent.
    EXPECT_EQ(readFile(log), "main QuorvelTest\nrunning\ncontrol 1\nrun ended\ndispatcher 0\n");
    // The status outlives its process: after the exit it is still readable and holds the last
    // state reported.
    const auto status = queryServiceStatus("QuorvelTest");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, SERVICE_STOPPED);
    EXPECT_EQ(status->win32ExitCode, 0u);
    EXPECT_EQ(stopService("QuorvelTest"), ERROR_SERVICE_NOT_ACTIVE);
}

// SIGHUP (a reload request, or the hang-up of the terminal it was started
// from) neither ends the service nor reaches its handler; SIGTERM still stops it.
TEST_F(ServiceTest, SighupLeavesTheServiceRunning) {
    const fs::path log = root.path() / "host.log";
    const pid_t pid = startHost(log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    // A fixed pause is needed because the test shows that something does not happen; the signal
    // must get time to take effect.
    std::this_thread::sleep_for(300ms);
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. Had it ended, the call would return
    // its pid.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the service ended on SIGHUP";
    EXPECT_EQ(queryServiceStatus("QuorvelTest")->currentState, SERVICE_RUNNING);
    ASSERT_EQ(stopService("QuorvelTest"), ERROR_SUCCESS);
    EXPECT_EQ(waitExit(pid), 0);
    // The handler logs a control before it looks at the code, so a SIGHUP passed on to it would
    // add a second "control" line here.
    EXPECT_EQ(readFile(log), "main QuorvelTest\nrunning\ncontrol 1\nrun ended\ndispatcher 0\n");
}

TEST_F(ServiceTest, StatesAreReportedToSystemd) {
    const std::string path = (root.path() / "notify").string();
    // A datagram socket keeps message borders, so each notification arrives as one recv and
    // becomes one entry of the list.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be strictly shorter than the field: copy() adds no terminator, and the NUL
    // comes from the zeroed rest of the address.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const pid_t pid = startHost(root.path() / "host.log", {}, path);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    ASSERT_EQ(stopService("QuorvelTest"), ERROR_SUCCESS);
    EXPECT_EQ(waitExit(pid), 0);
    // Reading starts after the child has exited, when its messages are already queued, so the
    // non-blocking loop can stop at the first empty read.
    std::vector<std::string> messages;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) messages.emplace_back(buf, size_t(n));
    ::close(fd);
    // The host's wait hint of 5000 ms is 5000000 microseconds, and the expected extension is twice
    // that, 10000000. The host never clears the hint, yet only the two pending states pass it on.
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=Starting\nEXTEND_TIMEOUT_USEC=10000000",
                                                  "READY=1\nSTATUS=Running",
                                                  "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
                                                  "STATUS=Stopped"}));
}

TEST_F(ServiceTest, AStopDuringStartUpWaitsUntilTheServiceAcceptsIt) {
    const fs::path log = root.path() / "host.log";
    const pid_t pid = startHost(log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForState(SERVICE_START_PENDING));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(waitExit(pid), 0);
    // The signal falls into the 300 ms in which the host accepts no controls. It must be held
    // back, not dropped, so "control 1" comes after "running". SIGINT leads to the same stop
    // control as SIGTERM.
    EXPECT_EQ(readFile(log), "main QuorvelTest\nrunning\ncontrol 1\nrun ended\ndispatcher 0\n");
}

TEST_F(ServiceTest, AServiceCanStopItself) {
    const fs::path log = root.path() / "host.log";
    const pid_t pid = startHost(log, {"stop-self"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0);
    // "stop self 0" carries the result of requestStop, logged once that call returns. The host
    // joins the stopping thread before it writes the dispatcher line, which fixes the order of the
    // last two entries.
    EXPECT_EQ(readFile(log), "main QuorvelTest\nrunning\ncontrol 1\nrun ended\nstop self 0\ndispatcher 0\n");
}

TEST_F(ServiceTest, AProcessThatDiedReadsAsStopped) {
    const fs::path log = root.path() / "host.log";
    const pid_t pid = startHost(log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForState(SERVICE_RUNNING));
    ::kill(pid, SIGKILL);
    // SIGKILL leaves the host no chance to report a stop, so its last report still says running.
    // The child is reaped first because an unreaped one would keep its pid as a zombie.
    waitExit(pid);
    const auto status = queryServiceStatus("QuorvelTest");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, SERVICE_STOPPED);
    EXPECT_EQ(stopService("QuorvelTest"), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceTest, StopSignalsInConsoleMode) {
    std::atomic<int> seen{0};
    {
        // The block limits the watcher's life, so the first one is gone before the second is made.
        StopSignalWatcher watcher([&](int sig) { seen = sig; });
        ::kill(::getpid(), SIGTERM);
        quorvel::testing::eventually([&] { return seen != 0; });
    }
    EXPECT_EQ(seen.load(), SIGTERM);
    seen = 0;
    {
        StopSignalWatcher watcher([&](int sig) { seen = sig; });
        ::kill(::getpid(), SIGHUP);  // ignored, and the process lives on
        // By default SIGHUP would end the test process; getting past this pause shows that it did
        // not.
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGINT);
        quorvel::testing::eventually([&] { return seen != 0; });
    }
    EXPECT_EQ(seen.load(), SIGINT);
}

TEST_F(ServiceTest, RegisterAndDeleteUnitFiles) {
    EXPECT_EQ(unitDirectory(), root.path() / "run" / "systemd");
    ServiceConfig config;
    config.name = "Quorvel";
    config.displayName = "Quorvel Client";
    config.command = {(root.path() / "drives/c/quorvelsrv.exe").string()};
    ASSERT_EQ(createService(config), ERROR_SUCCESS);
    EXPECT_TRUE(serviceExists("Quorvel"));
    EXPECT_TRUE(serviceExists("QUORVEL"));
    EXPECT_EQ(createService(config), ERROR_SERVICE_EXISTS);
    // Only the case of the name differs, and it must still collide, because both spellings lead to
    // quorvel.service.
    ServiceConfig other = config;
    other.name = "quorvel";
    EXPECT_EQ(createService(other), ERROR_SERVICE_EXISTS);

    const std::string unit = readFile(unitFileFor("Quorvel"));
    EXPECT_EQ(unitFileFor("Quorvel").filename(), "quorvel.service");
    for (const char* line : {"Description=Quorvel Client\n", "Type=notify\n", "Restart=no\n",
                             "WantedBy=multi-user.target\n", "\"QUORVEL_SERVICE_NAME=Quorvel\""}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
    }
    // The lookup uses another spelling than the registration, but the result must equal the
    // original, so the name as first written has to survive beside the lower-case file name.
    ServiceConfig back;
    ASSERT_EQ(queryServiceConfig("quorvel", back), ERROR_SUCCESS);
    EXPECT_EQ(back, config);

    ASSERT_EQ(deleteService("QUORVEL"), ERROR_SUCCESS);
    EXPECT_FALSE(serviceExists("Quorvel"));
    EXPECT_EQ(deleteService("Quorvel"), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(queryServiceConfig("Quorvel", back), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(setFailureActions("Quorvel", {}), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceTest, UnitTextsStayLiteral) {
    ServiceConfig config;
    config.name = "Odd Name";
    config.displayName = "100% \"odd\" $HOME";
    config.startType = SERVICE_DEMAND_START;
    // The arguments cover what a unit file's command line treats specially: blanks, backslashes, %
    // specifiers, $ variables and quotes.
    config.command = {"/opt/with space/srv", "-x", "a\\b", "%i", "$USER", "\"q\""};
    config.user = "lp";
    ASSERT_EQ(createService(config), ERROR_SUCCESS);
    const std::string unit = readFile(unitFileFor("Odd Name"));
    // The name is put in lower case and the blank becomes the four characters \x20, which gives
    // odd\x20name.service.
    EXPECT_EQ(unitFileFor("Odd Name").filename(), "odd\\x20name.service");
    // Percent and dollar signs are doubled so that systemd does not expand them, while the quotes
    // stay as they are in a description.
    EXPECT_NE(unit.find("Description=100%% \"odd\" $$HOME\n"), std::string::npos) << unit;
    // A service started on demand gets no [Install] section, so there is no target that would pull
    // it in at boot.
    EXPECT_EQ(unit.find("[Install]"), std::string::npos);
    ServiceConfig back;
    ASSERT_EQ(queryServiceConfig("odd name", back), ERROR_SUCCESS);
    EXPECT_EQ(back, config);

    // The sandbox lets the service write its system root alone, named as one
    // path whatever its characters.
    const fs::path odd = root.path() / "a root \"of\" 100%";
    fs::create_directories(odd);
    platform::paths::setRoot(odd);
    setUnitDirectory(root.path() / "units");
    ServiceConfig sandboxed;
    sandboxed.name = "Sandboxed";
    sandboxed.command = {"/usr/lib/quorvel/quorvelsrv"};
    ASSERT_EQ(createService(sandboxed), ERROR_SUCCESS);
    const std::string text = readFile(unitFileFor("Sandboxed"));
    // Both settings are put back before the checks, so the refused cases below work in the
    // fixture's own folders again.
    setUnitDirectory({});
    platform::paths::setRoot(root.path());
    // In this quoted path the inner quotes get a backslash and the percent sign is doubled: 100%
    // becomes 100%%.
    const std::string quoted = "\"" + root.path().string() + "/a root \\\"of\\\" 100%%\"";
    for (const std::string& line : {"ReadWritePaths=" + quoted + "\n", std::string("ProtectSystem=strict\n"),
                                   std::string("Documentation=man:quorvelsrv(8)\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A root below /tmp is not hidden behind a private /tmp.
    if (root.path().string().rfind("/tmp/", 0) == 0) {
        EXPECT_EQ(text.find("PrivateTmp="), std::string::npos) << text;
    }

    // Nothing can add lines to the unit, and names stay single file names.
    struct Case {
        std::string name, display, arg0;
        uint32_t error;
    };
    // Each row has a single fault, so the error shows which check refused it: names give
    // ERROR_INVALID_NAME, display texts and program paths ERROR_INVALID_PARAMETER.
    const Case refused[] = {
        {"", "", "/bin/true", ERROR_INVALID_NAME},
        {"a/b", "", "/bin/true", ERROR_INVALID_NAME},
        {"a\\b", "", "/bin/true", ERROR_INVALID_NAME},
        {"x\ny", "", "/bin/true", ERROR_INVALID_NAME},
        {"x", "line\nExecStartPre=/bin/evil", "/bin/true", ERROR_INVALID_PARAMETER},
        {"x", "", "/bin/true\nUser=root", ERROR_INVALID_PARAMETER},
        {"x", "", "relative/srv", ERROR_INVALID_PARAMETER},
        {"x", "", "", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : refused) {
        ServiceConfig bad;
        bad.name = c.name;
        bad.displayName = c.display;
        bad.command = {c.arg0};
        EXPECT_EQ(createService(bad), c.error) << c.name << "|" << c.display << "|" << c.arg0;
    }
}

TEST_F(ServiceTest, FailureActionsBecomeRestartSettings) {
    ServiceConfig config;
    config.name = "Quorvel";
    config.command = {"/usr/bin/quorvelsrv"};
    ASSERT_EQ(createService(config), ERROR_SUCCESS);
    struct Case {
        FailureActions actions;
        // Some of the absent texts begin with a newline so that they match only a directive at the
        // start of a line, not the same word inside another one.
        std::vector<std::string> present, absent;
    };
    // The interval is twelve times 120 s plus the first restart delay in whole seconds, rounded
    // up. A delay of 500 ms or 1000 ms counts as 1 s, so 12 * 121 = 1452; 60000 ms gives 12 * 180
    // = 2160. When every action is a restart, the interval is 0, which turns systemd's limit off.
    // RestartSec comes from the first action, as the row with 1000 and 2000 shows.
    const Case cases[] = {
        {{86400, {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}}},
         {"Restart=on-failure\n", "RestartSec=60000ms\n", "StartLimitIntervalSec=0\n",
          "RestartPreventExitStatus=78\n"},
         {"StartLimitBurst", "\nFailureAction="}},
        // systemd counts starts by hand too: the limit ends a loop of failed
        // runs however slow (twelve starts, each run up to two minutes plus
        // the restart delay) and leaves room for ten restarts in a row by
        // hand, never a day-long ban.
        {{86400, {{SC_ACTION_RESTART, 500}, {SC_ACTION_RESTART, 500}, {SC_ACTION_NONE, 0}}},
         {"Restart=on-failure\n", "RestartSec=500ms\n", "StartLimitIntervalSec=1452\n", "StartLimitBurst=12\n",
          "RestartPreventExitStatus=78\n"},
         {"StartLimitIntervalSec=86400", "\nFailureAction="}},
        {{3600, {{SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 2000}, {SC_ACTION_REBOOT, 0}}},
         {"Restart=on-failure\n", "RestartSec=1000ms\n", "StartLimitIntervalSec=1452\n", "StartLimitBurst=12\n",
          "FailureAction=reboot\n"},
         {}},
        {{60, {{SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}}},
         {"RestartSec=60000ms\n", "StartLimitIntervalSec=2160\n", "StartLimitBurst=12\n"},
         {}},
        {{0, {{SC_ACTION_NONE, 0}}}, {"Restart=no\n"}, {"\nStartLimit", "\nFailureAction=", "RestartPrevent"}},
        {{0, {}}, {"Restart=no\n"}, {"RestartSec"}},
    };
    // The rows run against the same unit, so each also checks that the one before left nothing
    // behind: the first row without a restart follows one that wrote StartLimitBurst.
    for (const Case& c : cases) {
        ASSERT_EQ(setFailureActions("Quorvel", c.actions), ERROR_SUCCESS);
        const std::string unit = readFile(unitFileFor("Quorvel"));
        for (const auto& p : c.present) EXPECT_NE(unit.find(p), std::string::npos) << p << "\n" << unit;
        for (const auto& a : c.absent) EXPECT_EQ(unit.find(a), std::string::npos) << a << "\n" << unit;
        ServiceConfig back;
        ASSERT_EQ(queryServiceConfig("Quorvel", back), ERROR_SUCCESS);
        // The restart directives do not carry every delay or the reset period, but the full list
        // must still come back unchanged.
        EXPECT_EQ(back.failureActions, c.actions);
        EXPECT_EQ(back.command, config.command);
    }
}

// The folder can be moved by a variable or by a setter. The variable is removed before the setter
// is tried, so each is seen alone, and an empty path brings the default back.
TEST_F(ServiceTest, TheUnitFolderIsConfigurable) {
    ::setenv("QUORVEL_SYSTEMD_UNIT_DIR", (root.path() / "units-env").c_str(), 1);
    EXPECT_EQ(unitDirectory(), root.path() / "units-env");
    ::unsetenv("QUORVEL_SYSTEMD_UNIT_DIR");
    setUnitDirectory(root.path() / "units");
    ServiceConfig config;
    config.name = "Quorvel";
    config.command = {"/usr/bin/quorvelsrv"};
    ASSERT_EQ(createService(config), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(root.path() / "units" / "quorvel.service"));
    setUnitDirectory({});
    EXPECT_EQ(unitDirectory(), root.path() / "run" / "systemd");
}
