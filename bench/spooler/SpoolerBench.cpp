// Printing a large file through the spooler and its Standard TCP/IP monitor
// to a raw sink on loopback, next to socat sending the same file to the same
// kind of sink. Prints the median times, throughputs and their ratio.
//
//   spooler_bench [--size-mb N] [--runs N]
//
// Three figures per run, each ending when the sink has written the last
// byte and exited:
//   socat    socat -u -b 1048576 OPEN:FILE TCP:127.0.0.1:PORT
//   spooler  StartDocPrinter + the file (by descriptor) + EndDocPrinter on a
//            printer that prints while spooling
//   output   a job spooled while its printer was paused, from the resume on
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/spooler/Spooler.h"
#include "testing/TempRoot.h"
#include "testing/peers/Peers.h"
#include "testing/spooler/SpoolerFixture.h"

namespace sp = platform::spooler;
namespace peers = quorvel::testing::peers;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy, so the caller's order is kept. Five values give index 2, the middle one; four also
// give index 2, the upper of the two middle ones. The vector must not be empty, which main ensures
// with at least one run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Fills one 1 MiB block from a xorshift generator and writes it repeatedly. The fixed seed gives
// the same bytes on every start; it must not be zero, or every byte would be zero.
bool makeInput(const std::filesystem::path& file, size_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1u << 20);
    uint32_t x = 88172645u;
    for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    // The last write is cut to what is left: 2.5 MiB would go out as 1, 1 and 0.5 MiB.
    for (size_t done = 0; done < bytes; done += block.size())
        out.write(block.data(), std::streamsize(std::min(block.size(), bytes - done)));
    return bool(out);
}

// The sink's exit marks the end of the transfer, so this wait is part of every measured time. If
// the size can't be read, file_size returns the largest value, which doesn't match bytes and
// counts as a failure.
bool sinkGotAll(peers::RawSink& sink, size_t bytes) {
    if (!sink.waitForExit(120s)) return false;
    std::error_code ec;
    return std::filesystem::file_size(sink.outputFile(), ec) == bytes;
}

// Returns seconds, or -1 on failure, as runSpooler does. The sink is started before the clock, but
// starting the socat process is inside the measured time.
double runSocat(const std::filesystem::path& input, size_t bytes) {
    peers::RawSink sink;
    if (!sink.start()) return -1;
    peers::PeerProcess sender;
    const auto t0 = Clock::now();
    sender.start({"socat", "-u", "-b", "1048576", "OPEN:" + input.string(),
                  "TCP:127.0.0.1:" + std::to_string(sink.port())},
                 sink.dir() / "sender.log");
    if (!sinkGotAll(sink, bytes)) return -1;
    return seconds(Clock::now() - t0);
}

// Reads the printer's level 5 record, changes the port name and writes the record back, so the
// other fields keep their values. Returns 0 or the first error.
uint32_t setPort(const std::u16string& printer, const std::u16string& port) {
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter h;
    uint32_t rc = sp::openPrinter(printer, h.put(), &all);
    if (rc) return rc;
    sp::PrinterInfo info;
    uint32_t needed = 0;
    (void)sp::getPrinter(h.get(), 5, nullptr, 0, &needed);
    // The call above has no buffer and only asks for the size; this one passes that size and fills
    // info.
    if ((rc = sp::getPrinter(h.get(), 5, &info, needed, &needed))) return rc;
    info.pPortName = port;
    return sp::setPrinter(h.get(), 5, &info, 0);
}

uint32_t control(const std::u16string& printer, uint32_t command) {
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter h;
    uint32_t rc = sp::openPrinter(printer, h.put(), &all);
    // Level 0 with no record makes setPrinter carry out the command, here a pause or a resume.
    return rc ? rc : sp::setPrinter(h.get(), 0, nullptr, command);
}

// Each step runs only while rc is 0, so the first error is the one returned, and the descriptor is
// closed either way.
uint32_t spool(const std::u16string& printer, const std::filesystem::path& input) {
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    sp::ScopedPrinter h;
    uint32_t rc = sp::openPrinter(printer, h.put());
    sp::DocInfo doc;
    doc.pDocName = u"bench";
    uint32_t id = 0;
    uint64_t written = 0;
    if (!rc) rc = sp::startDocPrinter(h.get(), 1, doc, &id);
    if (!rc) rc = sp::writePrinterFromFile(h.get(), fd, &written);
    if (!rc) rc = sp::endDocPrinter(h.get());
    ::close(fd);
    return rc;
}

// One run through the spooler; `paused` measures from the resume on.
double runSpooler(const std::filesystem::path& input, size_t bytes, int run, bool paused) {
    peers::RawSink sink;
    if (!sink.start()) return -1;
    // Each run has a new sink with its own port number, so it also gets its own port name: run 0
    // uses BENCHAS and BENCHAP, run 1 BENCHBS and BENCHBP.
    const std::u16string port = u"BENCH" + std::u16string(1, char16_t(u'A' + run)) + (paused ? u"P" : u"S");
    if (quorvel::testing::addTcpPort(port, "127.0.0.1", sink.port()) != 0) return -1;
    if (setPort(u"Bench", port) != 0) return -1;
    // The pause has to come before the job is spooled, or output could begin before the resume
    // that is to be timed.
    if (paused && control(u"Bench", sp::PRINTER_CONTROL_PAUSE) != 0) return -1;
    auto t0 = Clock::now();
    if (spool(u"Bench", input) != 0) return -1;
    if (paused) {
        if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "spooled in %.3f s\n", seconds(Clock::now() - t0));
        // Restarting the clock drops the spooling time. It happens before the resume call because
        // output may begin while that call is still running.
        t0 = Clock::now();
        if (control(u"Bench", sp::PRINTER_CONTROL_RESUME) != 0) return -1;
    }
    if (!sinkGotAll(sink, bytes)) return -1;
    return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    size_t sizeMb = 200;
    int runs = 5;
    // Options are read in pairs. A last option without a value is ignored, and so is a pair with
    // an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size-mb")) sizeMb = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::stoi(argv[i + 1]));
    }
    const size_t bytes = sizeMb << 20;
    quorvel::testing::TempRoot root;
    // Declared after root and so destroyed before it, which means the directory outlasts the
    // spooler object.
    quorvel::testing::SpoolerDaemon spooler;
    if (!spooler.running()) {
        std::fprintf(stderr, "spoolerd did not start:\n%s\n", spooler.log().c_str());
        return 1;
    }
    const auto input = root.path() / "input.bin";
    if (!makeInput(input, bytes)) return 1;
    // The printer needs a port when it is added. BENCH0 only fills that place, as runSpooler moves
    // the printer to a real sink's port before every job.
    if (quorvel::testing::addTcpPort(u"BENCH0", "127.0.0.1", 9) != 0 ||
        quorvel::testing::addPrinter(u"Bench", u"BENCH0") != 0) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    std::vector<double> socat, whole, output;
    // The three measurements take turns within a run, so a slow change in the machine's load
    // touches all of them. One failure ends the program, which keeps the -1 results out of the
    // medians.
    for (int r = 0; r < runs; ++r) {
        socat.push_back(runSocat(input, bytes));
        whole.push_back(runSpooler(input, bytes, r, false));
        output.push_back(runSpooler(input, bytes, r, true));
        if (socat.back() < 0 || whole.back() < 0 || output.back() < 0) {
            std::fprintf(stderr, "run %d failed\n%s\n", r, spooler.log().c_str());
            return 1;
        }
    }
    const double s = median(socat), w = median(whole), o = median(output);
    // Ratios are times divided by socat's time, so above 1 means slower. For 200 MiB, 0.50 s with
    // socat is 400 MiB/s, and 0.75 s through the spooler gives a ratio of 1.50.
    const double mb = double(bytes) / (1 << 20);
    std::printf("%zu MiB, median of %d runs\n", sizeMb, runs);
    std::printf("  socat file -> sink            %7.3f s  %8.0f MiB/s\n", s, mb / s);
    std::printf("  spooler print -> sink         %7.3f s  %8.0f MiB/s  ratio %.2f\n", w, mb / w, w / s);
    std::printf("  spooled job resumed -> sink   %7.3f s  %8.0f MiB/s  ratio %.2f\n", o, mb / o, o / s);
    return 0;
}
