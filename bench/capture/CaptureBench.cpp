// Capture and intake through the whole chain with the real programs: spoolerd
// with the own port monitor and a product queue on its port, quorvelsrv in
// console mode and the fake print server (in this process), all on this
// machine's disk and 127.0.0.1.
//
//   capture_bench [--size-mb N] [--runs N] [--clients N] [--jobs N] [--job-kb N]
//                 [--only capture|intake]
//
// capture  `spoolctl print` of one large file until the print server has the
//          job's spool-done message, next to `dd bs=1M conv=fsync` of the
//          same file into the spool folder; median of alternating runs.
// intake   N clients each running `spoolctl print` of small jobs one after
//          another, until the server has every job's spool-done message;
//          jobs per second next to the rate of the chain before its printer
//          settings were kept in memory and its persists grouped (55 jobs/s
//          on an 8-core machine). Every job must be announced exactly once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/core/base/testing/ChildProcess.h"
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
    "                     [--only capture|intake]\n"
    "  capture: spoolctl print of a --size-mb file (200) until the print server has its\n"
    "           spool-done message, next to dd bs=1M conv=fsync of the file; median of\n"
    "           --runs (7) alternating pairs\n"
    "  intake:  --clients (8) clients printing --jobs (400) jobs of --job-kb (4) KiB in all,\n"
    "           until every spool-done message is in; every job must be announced once\n";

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
bool waitForSpoolDones(const CaptureChain& chain, size_t count) {
    const auto end = Clock::now() + 300s;
    while (Clock::now() < end) {
        if (chain.requestsFor(2).size() >= count) return true;
        chain.server.waitForRequests(chain.server.requests().size() + 1, 50ms);
    }
    return false;
}

// Deletes the held jobs not deleted yet, so that their files go.
void deleteHeld(CaptureChain& chain, std::set<std::string>& deleted) {
    for (const auto& r : chain.requestsFor(2))
        if (deleted.insert(r.text("jobReference")).second) chain.deleteHeldJob(r.text("jobReference"));
}

int runCapture(CaptureChain& chain, std::set<std::string>& deleted, size_t sizeMb, int runs) {
    const auto input = chain.spoolFolder().parent_path() / "capture-input.bin";
    quorvel::testing::writeFile(input, quorvel::testing::documentBytes(sizeMb << 20));
    const auto output = chain.spoolFolder() / "dd.out";
    std::vector<double> ours, dd;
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
        if (chain.printFile(input, &out) != 0 || !waitForSpoolDones(chain, before + 1)) {
            std::fprintf(stderr, "print failed: %s\n%s\n", out.c_str(), chain.spooler->log().c_str());
            return 1;
        }
        ours.push_back(seconds(Clock::now() - t0));
        deleteHeld(chain, deleted);
        quorvel::testing::waitForJobEnd(uint32_t(std::strtoul(out.c_str(), nullptr, 10)), 120s);
    }
    const double o = median(ours), a = median(dd);
    std::printf("capture: %zu MiB, median of %d alternating runs\n", sizeMb, runs);
    std::printf("  ours    spoolctl print -> spool done at the server  %7.3f s\n", o);
    std::printf("  anchor  dd bs=1M conv=fsync                          %7.3f s\n", a);
    std::printf("  ratio   %.2f\n", o / a);
    return 0;
}

int runIntake(CaptureChain& chain, std::set<std::string>& deleted, int clients, int jobs, size_t jobKb) {
    const auto input = chain.spoolFolder().parent_path() / "intake-input.bin";
    quorvel::testing::writeFile(input, quorvel::testing::documentBytes(jobKb << 10));
    const size_t requestsBefore = chain.server.requests().size();
    const size_t before = chain.requestsFor(2).size();
    std::atomic<int> next{0}, failed{0};
    const auto t0 = Clock::now();
    std::mutex arrivalsMu;
    std::vector<std::pair<double, int>> arrivals;
    chain.server.setRecordSink([&](const std::string& line) {
        std::lock_guard lock(arrivalsMu);
        arrivals.emplace_back(seconds(Clock::now() - t0), line.rfind("{\"command\":2,", 0) == 0 ? 2 : 1);
    });
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const auto file = input.string() + "." + std::to_string(c);
            std::error_code ec;
            fs::copy_file(input, file, fs::copy_options::overwrite_existing, ec);
            while (next.fetch_add(1) < jobs)
                if (chain.printFile(file) != 0) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    const double submitted = seconds(Clock::now() - t0);
    const bool all = waitForSpoolDones(chain, before + size_t(jobs));
    const double total = seconds(Clock::now() - t0);
    // Every job announced once: one print request and one spool done each.
    std::map<std::string, int> announced;
    size_t printRequests = 0;
    const auto requests = chain.server.requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
        if (requests[i].command == 1) ++printRequests;
        if (requests[i].command == 2) ++announced[requests[i].text("jobReference")];
    }
    size_t again = 0;
    for (const auto& [uuid, n] : announced)
        if (n != 1) ++again;
    chain.server.setRecordSink(nullptr);
    if (std::getenv("BENCH_VERBOSE")) {
        int ones = 0, twos = 0;
        for (const auto& [t, c] : arrivals) {
            (c == 1 ? ones : twos)++;
            if ((ones + twos) % 50 == 0) std::printf("  %.2f s: %d print requests, %d spool dones\n", t, ones, twos);
        }
    }
    const double rate = jobs / total;
    std::printf("intake: %d clients, %d jobs of %zu KiB (the last spoolctl ended after %.2f s)\n", clients, jobs,
                jobKb, submitted);
    std::printf("  ours    %7.1f jobs/s (%.2f s until the last spool done)\n", rate, total);
    std::printf("  anchor  %7.1f jobs/s (the chain before)\n", kIntakeBefore);
    std::printf("  ratio   %.2f\n", rate / kIntakeBefore);
    std::printf("  announced %zu of %d, print requests %zu, announced more than once %zu, failed prints %d\n",
                announced.size(), jobs, printRequests, again, failed.load());
    deleteHeld(chain, deleted);
    return all && failed == 0 && again == 0 && announced.size() == size_t(jobs) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    size_t sizeMb = 200, jobKb = 4;
    int runs = 7, clients = 8, jobs = 400;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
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
        else if (a == "--only" && (std::string(v) == "capture" || std::string(v) == "intake")) only = v;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    ::setenv("QUORVEL_EVENTLOG_SYSLOG", "0", 1);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("load average at start: %.2f on %u cores\n", loadAverage(), std::thread::hardware_concurrency());
    quorvel::testing::TempRoot root;
    std::printf("system root: %s\n", root.path().c_str());
    std::fflush(stdout);
    CaptureChain::Options options;
    options.serviceLogs = false;
    options.portLog = false;
    CaptureChain chain(options);
    std::string why;
    if (!chain.setUp(&why) || !chain.startService(&why)) {
        std::fprintf(stderr, "capture_bench: %s\n", why.c_str());
        return 1;
    }
    std::set<std::string> deleted;
    int rc = 0;
    if (only.empty() || only == "capture") rc |= runCapture(chain, deleted, sizeMb, runs);
    if (only.empty() || only == "intake") rc |= runIntake(chain, deleted, clients, jobs, jobKb);
    std::printf("load average at end: %.2f\n", loadAverage());
    return rc;
}
