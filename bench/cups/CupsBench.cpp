// cups_bench: a job through CUPS to the quorvel backend until the spool done
// reaches the print server, next to the same job through CUPS to a queue
// whose backend only writes the data to a file (the cost of CUPS itself);
// median of alternating runs. Needs root, cupsd and cups-client's lp
// (scripts/install-deps.sh). Run by hand: cups_bench [--mb N] [--runs N].
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void setPrint(const char16_t* name, uint32_t type, const std::vector<uint8_t>& value) {
    using namespace platform::registry;
    Key key;
    if (createKey(Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print", KEY_ALL_ACCESS, key) == 0)
        (void)key.setValue(name, type, value.data(), uint32_t(value.size()));
}

double loadAverage() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool run(const std::vector<std::string>& argv, const fs::path& out) {
    const auto r = client::testing::runChild(argv, out, 120s);
    if (!r.ended || r.exitCode != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.out.c_str());
    return r.ended && r.exitCode == 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = 200;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    }
    if (argc > 1 && std::string(argv[1]) == "--help") {
        std::puts("usage: cups_bench [--mb N (200)] [--runs N (5)]   (as root, with cupsd and lp)");
        return 0;
    }
    const fs::path lp = peers::CupsScheduler::clientProgram("lp");
    const fs::path lpadmin = peers::CupsScheduler::clientProgram("lpadmin");
    if (::geteuid() != 0 || lp.empty() || lpadmin.empty()) {
        std::fprintf(stderr, "cups_bench: needs root and cups-client's programs (scripts/install-deps.sh)\n");
        return 2;
    }
    quorvel::testing::TempRoot root;
    const fs::path work = root.path() / "bench";
    fs::create_directories(work);
    // The anchor's backend: writes the job's data to a file, nothing else.
    const fs::path fileBackend = work / "tofile";
    peers::writeFile(fileBackend,
                     "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat \"${6:--}\" > " + (work / "tofile.out").string() +
                         ".part && mv " + (work / "tofile.out").string() + ".part " + (work / "tofile.out").string() +
                         "\n",
                     true);
    peers::CupsScheduler cups;
    peers::CupsScheduler::Options options;
    options.backends = {QUORVEL_CUPS_BACKEND, fileBackend};
    options.env = {{"QUORVEL_ROOT", root.path().string()}};
    if (!cups.start(options)) {
        std::fprintf(stderr, "cups_bench: %s\n", cups.reason().c_str());
        return 1;
    }
    std::vector<uint8_t> on, server;
    platform::bytes::ByteWriter(on).u32(1);
    platform::bytes::ByteWriter(server)
        .units(platform::text::toUtf16(cups.socket().string(), platform::text::substitute))
        .u16(0);
    setPrint(u"CupsQueues", platform::registry::REG_DWORD, on);
    setPrint(u"CupsServer", platform::registry::REG_SZ, server);
    quorvel::testing::CaptureChain chain;
    std::string why;
    if (!chain.setUp(&why) || !chain.startService(&why)) {
        std::fprintf(stderr, "cups_bench: %s\n", why.c_str());
        return 1;
    }
    if (!run({lpadmin.string(), "-h", cups.socket().string(), "-p", "ToFile", "-E", "-v", "tofile:/", "-m", "raw"},
             work / "lpadmin.out"))
        return 1;
    const fs::path doc = work / "job.bin";
    peers::writeFile(doc, quorvel::testing::documentBytes(mb << 20));
    std::this_thread::sleep_for(2s);  // the spooler's queue reaches CUPS
    const uint64_t size = uint64_t(mb) << 20;
    std::vector<double> ours, anchor;
    const fs::path out = work / "tofile.out";
    // Until the server has the job's spool done.
    auto throughOurs = [&](size_t jobs) -> std::optional<double> {
        const auto t0 = Clock::now();
        if (!run({lp.string(), "-h", cups.socket().string(), "-d", "Follow_Me", doc.string()}, work / "lp.out"))
            return std::nullopt;
        if (!chain.waitForCommand(2, jobs, 300s)) {
            std::fprintf(stderr, "cups_bench: no spool done\n%s\n", cups.log().c_str());
            return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Until the file backend's file is whole under its name.
    auto throughFile = [&]() -> std::optional<double> {
        std::error_code ec;
        fs::remove(out, ec);
        const auto t0 = Clock::now();
        if (!run({lp.string(), "-h", cups.socket().string(), "-d", "ToFile", doc.string()}, work / "lp.out"))
            return std::nullopt;
        while (fs::file_size(out, ec) != size || ec) {
            if (Clock::now() - t0 > 300s) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::printf("load average at start: %.2f\n", loadAverage());
    for (int r = 0; r < runs; ++r) {
        // Alternating which of the two goes first.
        for (int k = 0; k < 2; ++k) {
            const bool oursNow = (k == 0) == (r % 2 == 0);
            // Each starts with nothing of the other's left to write back:
            // the file backend never syncs, and its 200 MiB would otherwise
            // reach the disk during the next run's own flush.
            ::sync();
            const std::optional<double> t = oursNow ? throughOurs(size_t(ours.size() + 1)) : throughFile();
            if (!t) return 1;
            (oursNow ? ours : anchor).push_back(*t);
        }
        std::printf("  run %d (%s first): ours %.3f s, file backend %.3f s\n", r + 1,
                    r % 2 == 0 ? "ours" : "file backend", ours.back(), anchor.back());
        std::fflush(stdout);
    }
    const double o = median(ours), a = median(anchor);
    std::printf("cups: %zu MiB through lp, median of %d alternating runs\n", mb, runs);
    std::printf("  ours    lp -> quorvel backend -> spool done at the server  %7.3f s\n", o);
    std::printf("  anchor  lp -> a backend that writes the file               %7.3f s\n", a);
    std::printf("  ratio   %.2f (goal: at most 1.2)\n", o / a);
    // The upload to CUPS, the same for both, varies most between runs: the
    // extra time of each pair shows what the quorvel backend's way adds.
    std::vector<double> extra;
    for (size_t i = 0; i < ours.size(); ++i) extra.push_back(ours[i] - anchor[i]);
    std::printf("  extra   %7.3f s (median of each run's ours - file backend)\n", median(extra));
    std::printf("load average at end: %.2f\n", loadAverage());
    return 0;
}
