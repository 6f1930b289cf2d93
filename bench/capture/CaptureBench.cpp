// Capture and intake through the whole chain with the real programs: spoolerd
// with the own port monitor and a product queue on its port, quorvelsrv in
// console mode and the fake print server (in this process), all on this
// machine's disk and 127.0.0.1.
//
//   capture_bench [--size-mb N] [--runs N] [--clients N] [--jobs N] [--job-kb N]
//                 [--rounds N] [--anchor-build DIR] [--only capture|intake]
//                 [--programs DIR]
//
// capture  `spoolctl print` of one large file until the print server has the
//          job's spool-done message, next to `dd bs=1M conv=fsync` of the
//          same file into the spool folder; median of alternating runs, and
//          of the part until spoolctl print's answer (the job durable in the
//          spooler), and of the hand-over from that answer to the spool done.
//          With --programs, the chain's programs are those of that build
//          folder (runs of two builds can then alternate).
// intake   N clients each running `spoolctl print` of small jobs one after
//          another, until the server has every job's spool-done message;
//          jobs per second. With --anchor-build, a build folder of the chain
//          before (its spoolerd, spoolctl, quorvelsrv and own port monitor)
//          takes the same load in alternating rounds, each chain in a fresh
//          system root; without it the anchor is the rate that chain had on a
//          quiet 8-core machine (55 jobs/s). Every job must be announced
//          exactly once. With --drain the printer is paused while the clients
//          submit and the rate counts from its resume: what the chain behind
//          the spooler takes without the clients' load. With --in-process
//          the clients are threads of this program that print through the
//          spooler's client library, as applications do, instead of one
//          `spoolctl` process per job. A round of clients starting only
//          `spoolctl --help` shows what starting one process per job allows
//          on this machine at most.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::CaptureChain;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kIntakeBefore = 55.0;  // jobs/s

const char kUsage[] =
    "usage: capture_bench [--size-mb N] [--runs N] [--clients N] [--jobs N] [--job-kb N]\n"
    "                     [--rounds N] [--anchor-build DIR] [--only capture|intake] [--drain]\n"
    "                     [--in-process] [--programs DIR]\n"
    "  capture: spoolctl print of a --size-mb file (200) until the print server has its\n"
    "           spool-done message, next to dd bs=1M conv=fsync of the file; median of\n"
    "           --runs (7) alternating pairs; with --programs DIR the chain's programs are\n"
    "           those of the build folder DIR\n"
    "  intake:  --clients (8) clients printing --jobs (400) jobs of --job-kb (4) KiB in all,\n"
    "           until every spool-done message is in; every job must be announced once;\n"
    "           median of --rounds (3); with --anchor-build DIR (a build folder of the chain\n"
    "           before) that chain takes the same load in alternating rounds; with --drain\n"
    "           the printer is paused while the clients submit and the rate counts from\n"
    "           its resume (the chain behind the spooler alone); with --in-process the\n"
    "           clients print through the spooler's client library from threads of this\n"
    "           program instead of starting spoolctl for each job; without either, the\n"
    "           same clients then start only spoolctl --help: the most that one process\n"
    "           per job allows on this machine\n";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double loadAverage() {
    double one = 0;
    std::ifstream in("/proc/loadavg");
    in >> one;
    return one;
}

// Waits until the server has `count` spool-done messages; false after 5 min.
bool waitForSpoolDones(const CaptureChain& chain, size_t count) { return chain.waitForCommand(2, count, 300s); }

// Deletes the held jobs not deleted yet, so that their files go.
void deleteHeld(CaptureChain& chain, std::set<std::string>& deleted) {
    for (const auto& r : chain.requestsFor(2))
        if (deleted.insert(r.text("jobReference")).second) chain.deleteHeldJob(r.text("jobReference"));
}

int runCapture(CaptureChain& chain, std::set<std::string>& deleted, size_t sizeMb, int runs) {
    const auto input = chain.spoolFolder().parent_path() / "capture-input.bin";
    quorvel::testing::writeFile(input, quorvel::testing::documentBytes(sizeMb << 20));
    const auto output = chain.spoolFolder() / "dd.out";
    std::vector<double> ours, dd, answered, handOver;
    for (int r = 0; r < runs; ++r) {
        ::sync();
        auto t0 = Clock::now();
        const auto d = client::testing::runChild({"/bin/dd", "if=" + input.string(), "of=" + output.string(),
                                                  "bs=1M", "conv=fsync", "status=none"},
                                                 input.string() + ".dd");
        dd.push_back(seconds(Clock::now() - t0));
        fs::remove(output);
        if (d.exitCode != 0) {
            std::fprintf(stderr, "dd failed: %s\n", d.out.c_str());
            return 1;
        }

        ::sync();
        const size_t before = chain.requestsFor(2).size();
        std::string out;
        t0 = Clock::now();
        const bool printed = chain.printFile(input, &out) == 0;
        answered.push_back(seconds(Clock::now() - t0));
        if (!printed || !waitForSpoolDones(chain, before + 1)) {
            std::fprintf(stderr, "print failed: %s\n%s\n", out.c_str(), chain.spooler->log().c_str());
            return 1;
        }
        ours.push_back(seconds(Clock::now() - t0));
        handOver.push_back(ours.back() - answered.back());
        deleteHeld(chain, deleted);
        quorvel::testing::waitForJobEnd(uint32_t(std::strtoul(out.c_str(), nullptr, 10)), 120s);
    }
    const double o = median(ours), a = median(dd);
    std::printf("capture: %zu MiB, median of %d alternating runs\n", sizeMb, runs);
    std::printf("  ours    spoolctl print -> spool done at the server  %7.3f s\n", o);
    std::printf("  of it   until spoolctl print's answer (job durable)  %7.3f s\n", median(answered));
    std::printf("          from the answer to the spool done (hand-over) %7.3f s\n", median(handOver));
    std::printf("  anchor  dd bs=1M conv=fsync                          %7.3f s\n", a);
    std::printf("  ratio   %.2f\n", o / a);
    return 0;
}

struct IntakeRound {
    bool ok = false;
    double rate = 0;       // jobs/s until the last spool done
    double submitted = 0;  // s until the last client ended
    std::string problem;
};

// `clients` threads share `jobs` calls of job(client); returns how many
// returned false.
int runClients(int clients, int jobs, const std::function<bool(int)>& job) {
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (next.fetch_add(1) < jobs)
                if (!job(c)) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    return failed.load();
}

// One round of intake on a chain of its own in a fresh system root: the
// programs of this build, or of the build folder `programs`.
IntakeRound intakeRound(const fs::path& programs, int clients, int jobs, size_t jobKb, bool drain, bool inProcess) {
    IntakeRound round;
    quorvel::testing::TempRoot root;
    CaptureChain::Options options;
    options.serviceLogs = false;
    options.portLog = false;
    options.programs = programs;
    CaptureChain chain(options);
    std::string why;
    if (!chain.setUp(&why) || !chain.startService(&why)) {
        round.problem = why;
        return round;
    }
    const auto input = root.path() / "intake-input.bin";
    const std::string document = quorvel::testing::documentBytes(jobKb << 10);
    quorvel::testing::writeFile(input, document);
    std::vector<std::string> files;
    for (int c = 0; c < clients; ++c) {
        files.push_back(input.string() + "." + std::to_string(c));
        fs::copy_file(input, files.back(), fs::copy_options::overwrite_existing);
    }
    auto control = [&](const char* verb) {
        return chain.spoolctl({verb, platform::text::toUtf8(CaptureChain::kPrinter, platform::text::substitute)},
                              root.path() / "control.out") == 0;
    };
    if (drain && !control("pause-printer")) {
        round.problem = "the printer could not be paused";
        return round;
    }
    auto t0 = Clock::now();
    const int failed = runClients(clients, jobs, [&](int c) {
        return inProcess ? chain.print(document) != 0 : chain.printFile(files[size_t(c)]) == 0;
    });
    round.submitted = seconds(Clock::now() - t0);
    if (drain) {
        t0 = Clock::now();
        if (!control("resume-printer")) {
            round.problem = "the printer could not be resumed";
            return round;
        }
    }
    const bool all = waitForSpoolDones(chain, size_t(jobs));
    round.rate = jobs / seconds(Clock::now() - t0);
    // Every job announced once: one print request and one spool done each.
    std::map<std::string, int> announced;
    size_t printRequests = 0;
    for (const auto& r : chain.server.requests()) {
        if (r.command == 1) ++printRequests;
        if (r.command == 2) ++announced[r.text("jobReference")];
    }
    size_t again = 0;
    for (const auto& [uuid, n] : announced)
        if (n != 1) ++again;
    round.ok = all && failed == 0 && again == 0 && announced.size() == size_t(jobs) && printRequests == size_t(jobs);
    if (!round.ok)
        round.problem = "announced " + std::to_string(announced.size()) + " of " + std::to_string(jobs) +
                        ", print requests " + std::to_string(printRequests) + ", announced more than once " +
                        std::to_string(again) + ", failed prints " + std::to_string(failed);
    std::set<std::string> deleted;
    deleteHeld(chain, deleted);
    return round;
}

// How many `spoolctl --help` processes `clients` threads start per second,
// with no chain running: what starting one process per job allows at most.
// 0 when a start failed.
double startRate(int clients, int starts) {
    quorvel::testing::TempRoot root;
    CaptureChain::Options options;
    const CaptureChain chain(options);
    const auto t0 = Clock::now();
    const int failed = runClients(clients, starts, [&](int c) {
        return chain.spoolctl({"--help"}, root.path() / ("help." + std::to_string(c))) == 0;
    });
    return failed == 0 ? starts / seconds(Clock::now() - t0) : 0.0;
}

int runIntake(const fs::path& anchorBuild, int rounds, int clients, int jobs, size_t jobKb, bool drain,
              bool inProcess) {
    std::vector<double> ours, anchor;
    int rc = 0;
    for (int r = 0; r < rounds; ++r) {
        // Alternating which chain goes first.
        for (int k = 0; k < 2; ++k) {
            const bool anchorNow = (k == 1) != (r % 2 == 1);
            if (anchorNow && anchorBuild.empty()) continue;
            const IntakeRound round =
                intakeRound(anchorNow ? anchorBuild : fs::path(), clients, jobs, jobKb, drain, inProcess);
            std::printf("  round %d %-6s %7.1f jobs/s (the last client ended after %.2f s)%s%s\n", r + 1,
                        anchorNow ? "anchor" : "ours", round.rate, round.submitted, round.ok ? "" : ": ",
                        round.problem.c_str());
            std::fflush(stdout);
            if (!round.ok) rc = 1;
            (anchorNow ? anchor : ours).push_back(round.rate);
        }
    }
    const double o = median(ours);
    const double a = anchor.empty() ? kIntakeBefore : median(anchor);
    std::printf("intake%s: %d clients%s, %d jobs of %zu KiB, median of %d rounds\n",
                drain ? " (drain: the rate from the printer's resume)" : "", clients,
                inProcess ? " printing from threads of this program" : " starting spoolctl per job", jobs, jobKb,
                rounds);
    std::printf("  ours    %7.1f jobs/s\n", o);
    if (anchor.empty() && drain) {
        std::printf("  (a ratio needs --anchor-build)\n");
        return rc;
    }
    if (anchor.empty())
        std::printf("  anchor  %7.1f jobs/s (the chain before, on a quiet 8-core machine; not measured here)\n", a);
    else
        std::printf("  anchor  %7.1f jobs/s (the chain before: %s)\n", a, anchorBuild.c_str());
    std::printf("  ratio   %.2f (%s)\n", o / a,
                drain ? "the goal is for intake with the clients' load" : "goal: at least 4");
    if (!inProcess && !drain) {
        const double bound = startRate(clients, jobs);
        std::printf(
            "  bound   %7.1f jobs/s: %d clients starting only `spoolctl --help` (no chain), %.2f x the anchor\n", bound,
            clients, bound / a);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    size_t sizeMb = 200, jobKb = 4;
    int runs = 7, clients = 8, jobs = 400, rounds = 3;
    std::string only;
    fs::path anchorBuild, programs;
    bool drain = false, inProcess = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--drain" || a == "--in-process") {
            (a == "--drain" ? drain : inProcess) = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--size-mb") sizeMb = std::max(1ul, std::strtoul(v, nullptr, 10));
        else if (a == "--runs") runs = std::max(1, std::atoi(v));
        else if (a == "--clients") clients = std::max(1, std::atoi(v));
        else if (a == "--jobs") jobs = std::max(1, std::atoi(v));
        else if (a == "--job-kb") jobKb = std::max(1ul, std::strtoul(v, nullptr, 10));
        else if (a == "--rounds") rounds = std::max(1, std::atoi(v));
        else if (a == "--anchor-build") anchorBuild = fs::absolute(v);
        else if (a == "--programs") programs = fs::absolute(v);
        else if (a == "--only" && (std::string(v) == "capture" || std::string(v) == "intake")) only = v;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    for (const fs::path& build : {anchorBuild, programs}) {
        if (build.empty()) continue;
        for (const char* p : {"platform/spooler/spoolerd", "platform/spooler/spoolctl",
                              "service/core/program/quorvelsrv", "monitors/port/libquorvelport.so"}) {
            if (!fs::exists(build / p)) {
                std::fprintf(stderr, "capture_bench: %s is missing in the build folder given\n", (build / p).c_str());
                return 2;
            }
        }
    }
    ::setenv("QUORVEL_EVENTLOG_SYSLOG", "0", 1);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("load average at start: %.2f on %u cores\n", loadAverage(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    int rc = 0;
    if (only.empty() || only == "capture") {
        quorvel::testing::TempRoot root;
        std::printf("system root: %s\n", root.path().c_str());
        std::fflush(stdout);
        CaptureChain::Options options;
        options.serviceLogs = false;
        options.portLog = false;
        options.programs = programs;
        if (!programs.empty()) std::printf("programs of: %s\n", programs.c_str());
        CaptureChain chain(options);
        std::string why;
        if (!chain.setUp(&why) || !chain.startService(&why)) {
            std::fprintf(stderr, "capture_bench: %s\n", why.c_str());
            return 1;
        }
        std::set<std::string> deleted;
        rc |= runCapture(chain, deleted, sizeMb, runs);
    }
    if (only.empty() || only == "intake") rc |= runIntake(anchorBuild, rounds, clients, jobs, jobKb, drain, inProcess);
    std::printf("load average at end: %.2f\n", loadAverage());
    return rc;
}
