// What the chain costs while nothing happens: spoolerd with the own port
// monitor and a product queue, quorvelsrv in console mode, the fake print
// server (in this process) and one held job; QuorvelClient (offscreen) too
// when it was built. After a settling time the bench counts, for each of our
// processes (all threads together), the context switches and the CPU time
// over a window, and prints wake-ups per second and CPU per program, cupsd
// beside them when it runs on this machine. At the end it stops the programs
// with SIGTERM and prints how long each took to end.
//
//   idle_bench [--seconds N] [--settle N] [--threads] [--build DIR]
//
// With --build, the programs of another build folder run instead of this
// build's (the chain before a change: its figures next to these).
// Counts come from /proc/PID/task/*/status (voluntary and involuntary
// context switches: what `perf stat -e context-switches` counts) and
// /proc/PID/task/*/schedstat (time on a CPU). Run it as root on a quiet
// machine.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/process/Process.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::CaptureChain;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kUsage[] =
    "usage: idle_bench [--seconds N] [--settle N] [--threads] [--build DIR]\n"
    "  starts spoolerd (own port monitor, one product queue), quorvelsrv -z, the fake\n"
    "  print server and QuorvelClient (offscreen, when built), holds one job, waits\n"
    "  --settle seconds (35: threads kept after the start-up end after 30 s), then\n"
    "  counts context switches and CPU time of every process of the chain for\n"
    "  --seconds (30) and prints wake-ups per second and CPU per program, cupsd\n"
    "  beside them when it runs; --threads adds a line per thread that woke. Then\n"
    "  stops QuorvelClient, quorvelsrv and spoolerd with SIGTERM and prints how long\n"
    "  each took. --build DIR runs the spoolerd, quorvelsrv, own port monitor and\n"
    "  QuorvelClient of another build folder (an earlier commit's) instead of this\n"
    "  build's. Run as root on a quiet machine.\n";

struct ThreadCount {
    std::string name;
    uint64_t switches = 0;
    uint64_t cpuNs = 0;
};

// Every thread of the process now, by thread id.
std::map<pid_t, ThreadCount> sample(pid_t pid) {
    std::map<pid_t, ThreadCount> out;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        const pid_t tid = pid_t(std::atol(entry.path().filename().c_str()));
        ThreadCount t;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
        std::ifstream schedstat(entry.path() / "schedstat");
        schedstat >> t.cpuNs;
        if (status.bad()) continue;
        out[tid] = t;
    }
    return out;
}

struct Program {
    std::string name;
    pid_t pid = -1;
    std::map<pid_t, ThreadCount> before;
};

struct Result {
    double wakesPerSecond = 0;
    double cpuMs = 0;
    size_t threads = 0;
    size_t ended = 0;  // threads that ended in the window (their count is lost)
    std::vector<std::pair<std::string, double>> perThread;
};

Result measure(const Program& p, const std::map<pid_t, ThreadCount>& after, double seconds) {
    Result r;
    uint64_t switches = 0, cpu = 0;
    for (const auto& [tid, now] : after) {
        const auto it = p.before.find(tid);
        const uint64_t s0 = it == p.before.end() ? 0 : it->second.switches;
        const uint64_t c0 = it == p.before.end() ? 0 : it->second.cpuNs;
        const uint64_t ds = now.switches - s0;
        switches += ds;
        cpu += now.cpuNs - c0;
        if (ds) r.perThread.emplace_back(now.name + " (" + std::to_string(tid) + ")", ds / seconds);
    }
    for (const auto& [tid, t] : p.before)
        if (!after.count(tid)) ++r.ended;
    r.threads = after.size();
    r.wakesPerSecond = switches / seconds;
    r.cpuMs = cpu / 1e6;
    return r;
}

// Processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid_t(std::atol(name.c_str())));
    }
    return out;
}

// The monitor a host serves: "spoolerd --monitor-host NAME LIBRARY".
std::string monitorOf(pid_t host) {
    std::ifstream in("/proc/" + std::to_string(host) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args.size() > 2 && args[1] == "--monitor-host" ? args[2] : std::string("?");
}

std::string commOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The pid of a running process named `comm`, or nullopt.
std::optional<pid_t> findProcess(const std::string& comm) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::atol(name.c_str()));
        if (commOf(pid) == comm) return pid;
    }
    return std::nullopt;
}

bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

std::vector<std::string> offscreenEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("QT_QPA_PLATFORM=", 0) != 0 && v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0)
            env.push_back(v);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
}

// SIGTERM to `pid` and the time until it has ended; `ended` polls for it.
template <typename Ended>
double stopTime(pid_t pid, Ended ended) {
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    while (!ended()) {
        if (Clock::now() - start > 60s) return -1;
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int windowSeconds = 30, settleSeconds = 35;
    bool threads = false;
    fs::path otherBuild;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--seconds" || a == "--settle") && i + 1 < argc) {
            const int v = std::atoi(argv[++i]);
            if (v <= 0 && a == "--seconds") {
                std::fprintf(stderr, "idle_bench: --seconds needs a positive number\n%s", kUsage);
                return 2;
            }
            (a == "--seconds" ? windowSeconds : settleSeconds) = std::max(v, 0);
        } else if (a == "--build" && i + 1 < argc) {
            otherBuild = fs::absolute(argv[++i]);
        } else if (a == "--threads") {
            threads = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "idle_bench: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (::geteuid() != 0)
        std::fprintf(stderr, "idle_bench: not root: the chain runs as this user, not as it does when installed\n");

    quorvel::testing::TempRoot root;
    CaptureChain::Options options;
    options.serviceLogs = false;
    options.portLog = false;
    options.programs = otherBuild;
    // The job stays held: no reply timer sends it to printing without the
    // server while the bench waits.
    options.settings.emplace_back(u"ServerReplyTimeout", 0);
    CaptureChain chain(options);
    std::string why;
    if (!chain.setUp(&why) || !chain.startService(&why)) {
        std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
        return 1;
    }
    if (chain.print(quorvel::testing::documentBytes(64 * 1024), 1) == 0 || !chain.waitForCommand(2)) {
        std::fprintf(stderr, "idle_bench: the job was not held\n%s", chain.serviceLog().c_str());
        return 1;
    }

    platform::process::Process tray;
    const fs::path trayProgram =
        otherBuild.empty() ? fs::path(QUORVELCLIENT_PATH) : otherBuild / "client" / "app" / "QuorvelClient";
    // The tray program starts its threads only with a product version.
    if (regReadString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ProductVersion").empty())
        regWriteString(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ProductVersion", u"1.0");
    if (!trayProgram.empty() && executable(trayProgram))
        tray = client::testing::startChild({trayProgram.string(), "--root", root.path().string()},
                                           root.path() / "quorvelclient.out", offscreenEnvironment());

    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));

    std::vector<Program> programs;
    const pid_t spoolerd = chain.spooler->pid();
    programs.push_back({"spoolerd", spoolerd, {}});
    for (pid_t host : childrenOf(spoolerd)) programs.push_back({"  monitor host " + monitorOf(host), host, {}});
    programs.push_back({"quorvelsrv", pid_t(chain.service.id()), {}});
    if (tray.valid() && tray.running()) programs.push_back({"QuorvelClient", pid_t(tray.id()), {}});
    const std::optional<pid_t> cupsd = findProcess("cupsd");
    if (cupsd) programs.push_back({"cupsd (anchor)", *cupsd, {}});

    for (auto& p : programs) p.before = sample(p.pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
    std::vector<std::map<pid_t, ThreadCount>> after;
    for (auto& p : programs) after.push_back(sample(p.pid));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("idle for %.1f s with one held job (after %d s to settle)\n", seconds, settleSeconds);
    std::printf("%-28s %8s %14s %10s %8s\n", "program", "pid", "wake-ups/s", "CPU ms", "threads");
    bool over = false;
    for (size_t i = 0; i < programs.size(); ++i) {
        const Result r = measure(programs[i], after[i], seconds);
        std::printf("%-28s %8d %14.2f %10.1f %8zu%s\n", programs[i].name.c_str(), int(programs[i].pid),
                    r.wakesPerSecond, r.cpuMs, r.threads,
                    r.ended ? ("  (" + std::to_string(r.ended) + " ended in the window)").c_str() : "");
        if (programs[i].name.find("anchor") == std::string::npos && r.wakesPerSecond > 1.0) over = true;
        if (threads)
            for (const auto& [name, rate] : r.perThread) std::printf("    %-40s %8.2f/s\n", name.c_str(), rate);
    }
    if (!cupsd)
        std::printf("%-28s %s\n", "cupsd (anchor)",
                    executable("/usr/sbin/cupsd") ? "installed but not running" : "not installed on this machine");
    if (tray.valid() && !tray.running())
        std::printf("QuorvelClient ended early: %s\n",
                    client::testing::readText(root.path() / "quorvelclient.out").c_str());
    else if (!tray.valid())
        std::printf("%-28s %s\n", "QuorvelClient", "not built");

    std::string trayStop;
    if (tray.valid() && tray.running()) {
        const double ms = stopTime(pid_t(tray.id()), [&] { return !tray.running(); });
        trayStop = ", QuorvelClient " + std::to_string(int(ms)) + " ms";
    }
    const double serviceStop = stopTime(pid_t(chain.service.id()), [&] { return !chain.service.running(); });
    const double spoolerStop = stopTime(spoolerd, [&] { return !chain.spooler->running(); });
    std::printf("SIGTERM to exit: quorvelsrv %.0f ms, spoolerd %.0f ms%s\n", serviceStop, spoolerStop,
                trayStop.c_str());
    std::printf("%s\n", over ? "over 1 wake-up/s: yes" : "every program at most 1 wake-up/s");
    return 0;
}
