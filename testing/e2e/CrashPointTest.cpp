// One job's whole life, stopped at every point where a program of the chain
// makes something durable or tells a peer something: `spoolctl print`,
// capture by the own monitor (in spoolerd's monitor host), hand-over to
// quorvelsrv, job store, print request, spool done, hold, then
// PRINT_COMMENCE to a raw sink or DELETE_JOB.
//
// A third life cancels: with the queue's printer paused the job waits in
// the spooler, `spoolctl cancel` ends it, the printer goes on. A fourth is
// the release with the monitor's pre-spool check (the print request goes
// out before the job spools). A fifth is the release of a job the service
// first could not store: its job store on a full disk, the job is kept
// paused in the spooler ("waiting for room") until room returns. A sixth
// hands the held job over to a second workstation (a second quorvelsrv with
// a system root of its own, its crash points counted as "quorvelsrv-b"):
// the server asks the first to hand it over (command 23, again where no
// hand-over result came), then releases it at the second. A seventh prints
// through CUPS: `lp` of an ordinary user to a CUPS scheduler of the test's
// own (cupsd on 127.0.0.1, one for all the points of a run), whose quorvel
// backend hands the job to spoolerd; it is tried up to the hold (after it,
// it is the release). The backend keeps nothing on disk: a backend cut off
// is the scheduler's to run again. An eighth releases a job that the spooler
// itself holds: a hooked local printer ("Hall Printer", its port the raw
// sink) pauses its jobs until the server's release, which resumes the
// spooler's job (the release mark is on disk before the resume). A ninth
// is the release over LPR to LPRng's lpd, which prints a job only once its
// data file came whole; it is tried from the hold on (before it, it is the
// release).
//
// A second fault during the recovery (the RecoveryCrash and RecoveryPowerCut
// suites): for a sample of the points, the life of that point shows which
// steps the program's restart passes (its start's settling first: what the
// stop left taken in, what the server is owed sent); the life runs again
// with one of them, or each with QUORVEL_CRASH_EVERY_SECOND, as a second
// point (QUORVEL_CRASH_THEN) of the same mode, and is finished and checked
// as any other.
//
// A clean run learns each program's steps (QUORVEL_CRASH_STEPS, see
// platform/crashpoint/CrashPoint.h). Then, for every step of the life, the
// life runs again with that program killing itself right there
// (QUORVEL_CRASH_POINT, the step named by its kind and count; of the
// messages between two durable steps, such as the spooler's answers one
// after another, the first and the last of each kind), as a kill or, in the
// power mode, as a power cut of that program (QUORVEL_CRASH_MODE=power: what
// it wrote and had not synced is lost first, platform/files/Durable.h);
// a sample of the points also as a power cut of the whole machine
// (QUORVEL_CRASH_MODE=machine: spoolerd, the monitor host and quorvelsrv stop
// at once and each loses what it had not synced), plainly and with torn
// writes (a seed chooses of each file's unsynced bytes whether they stay, go
// or are cut at a sector, so that readers meet files cut short);
// the harness restarts what died, finishes the life
// (releasing or deleting again where the answer was lost, or where the
// restart told the server a release cut off did not print), restarts the
// whole chain once more and checks:
//   - the job `spoolctl print` accepted is announced exactly once, or an
//     event-log entry of a loss kind says it was dropped, not taken in, not
//     printed or failed to print;
//   - nothing reaches the queue's own printer (printed without a release)
//     while the server answers, except a job whose print request may have
//     reached the server with its answer not yet kept, printed whole once
//     with an event-log entry that says so;
//   - a handed-over job's print result goes to the server that asked for
//     the hand-over, never to the second workstation's own;
//   - a released job prints whole, once, and the server is told so
//     (command 5, outcome 4, last); a deleted one never prints and is
//     not held again; a job whose cancel was answered is never announced,
//     or the server is told it was cancelled (command 5, outcome 13), and
//     never prints;
//   - no held or intake file without its record and no record without
//     its file;
//   - no capture leftovers after the next start.
// Points known to fail are listed below with the fault they show; a listed
// fault that no point shows any more fails the test too, so the list shrinks
// with the fixes.
#include <cups/ipp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/config/CregistryClient.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/paths/Paths.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/cups/CupsMirror.h"
#include "platform/text/Text.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"
#include "service/core/jobs/JobStore.h"
#include "testing/ChildProcess.h"
#include "testing/Files.h"
#include "testing/SmallDisk.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/localuser/LocalUser.h"
#include "testing/peers/Peers.h"
#include "testing/service/ServiceTestSupport.h"
#include "testing/spooler/SpoolerFixture.h"
#include "trans/src/CQVLCommClass.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::RecordedRequest;
using quorvel::testing::eventually;
using quorvel::testing::readFile;

constexpr char kDocument[] = "crash point report.txt";

enum class Life { release, remove, cancel, preSpoolCheck, keptForRoom, handOver, cups, spoolerHeld, lprRelease };

// The spooler-held life's hooked local printer and its queue.
constexpr char16_t kHooked[] = u"Hall Printer";
constexpr char kHookedQueue[] = "6f1c0e52-0000-4000-8000-0000000000b1";

constexpr char kOtherService[] = "quorvelsrv-b";  // the second workstation's service

// Calls for the second workstation run with its system root.
class AtRoot {
public:
    explicit AtRoot(const fs::path& root) : was_(platform::paths::root()) { platform::paths::setRoot(root); }
    ~AtRoot() { platform::paths::setRoot(was_); }
    AtRoot(const AtRoot&) = delete;
    AtRoot& operator=(const AtRoot&) = delete;

private:
    fs::path was_;
};
// A kill of the program at the point; a power cut of that program alone;
// of the whole machine (every program of the chain loses what it did not
// sync); of the whole machine with each file's unsynced bytes kept, lost
// or cut at a sector as a seed chooses (QUORVEL_CRASH_SEED).
enum class Mode { kill, power, machine, torn };

// The CUPS life's scheduler, one cupsd for all the points of a run. cupsd
// gives its backends one environment, so the backend finds each life's
// system root through a link that the life points at its own; a life leaves
// no job in CUPS and no backend running.
class CupsSide {
public:
    CupsSide() = default;
    ~CupsSide() {
        cups_.stop();
        if (!dir_.empty()) peers::removeDir(dir_);
    }
    CupsSide(const CupsSide&) = delete;
    CupsSide& operator=(const CupsSide&) = delete;

    // Empty once cupsd runs, else why the CUPS life cannot be tried here.
    std::string start() {
        std::string why;
        const auto user = quorvel::testing::ordinaryUser(&why);
        if (!user) return why;
        user_ = *user;
        if (peers::CupsScheduler::clientProgram("lp").empty())
            return "cups-client's programs are not unpacked (scripts/install-deps.sh)";
        dir_ = peers::makeTempDir("quorvel-crash-cups");
        ::chmod(dir_.c_str(), 0755);
        pointAt(dir_ / "none");
        peers::CupsScheduler::Options options;
        options.backends = {QUORVEL_CUPS_BACKEND};
        options.env = {{"QUORVEL_ROOT", link().string()},
                       {"QUORVEL_LOGIND_SESSIONS_DIR", (link() / "logind").string()}};
        if (!cups_.start(options)) return cups_.reason();
        return {};
    }

    fs::path socket() const { return cups_.socket(); }

    // The backend's system root from now on; log() from here on.
    void beginLife(const fs::path& root) {
        logFrom_ = cups_.log().size();
        pointAt(root);
    }

    // The backend's system root from now on.
    void pointAt(const fs::path& root) const {
        std::error_code ec;
        fs::create_directories(root / "logind", ec);
        ::chmod(root.c_str(), 0755);
        const fs::path next = dir_ / "root.next";
        fs::remove(next, ec);
        fs::create_directory_symlink(root, next, ec);
        fs::rename(next, link(), ec);
    }

    // Once CUPS has the queue that spoolerd offers it.
    bool offered() const {
        return eventually([&] {
            return client("lpstat", {"-h", cups_.address(), "-v"}).find(kQueue) != std::string::npos;
        }, 30s);
    }

    // `lp` of `file` as the ordinary user, titled `title`: CUPS's job id,
    // empty when CUPS did not take it.
    std::string print(const fs::path& file, const std::string& title) {
        const fs::path document = dir_ / "document";
        std::error_code ec;
        fs::copy_file(file, document, fs::copy_options::overwrite_existing, ec);
        ::chmod(document.c_str(), 0644);
        const std::string out =
            client("lp", {"-h", cups_.socket().string(), "-d", kQueue, "-t", title, document.string()}, true);
        const auto at = out.find("request id is ");
        if (at == std::string::npos) return {};
        const std::string id = out.substr(at + 14, out.find(' ', at + 14) - at - 14);
        job_ = std::atoi(id.substr(id.rfind('-') + 1).c_str());
        return id;
    }

    // The job of the last print that the scheduler holds to run again (its
    // backend found the spooler away) runs now: the hold is
    // JobRetryInterval's one second, yet cupsd looks at expired holds only
    // every few seconds. Asked at most every 0.3 s.
    void retryNow() {
        const auto now = std::chrono::steady_clock::now();
        if (job_ <= 0 || now - asked_ < 300ms) return;
        asked_ = now;
        if (platform::spooler::cups::Scheduler(cups_.socket().string()).jobState(job_) != IPP_JSTATE_HELD) return;
        (void)client("lp", {"-h", cups_.socket().string(), "-i", std::to_string(job_), "-H", "resume"});
    }

    // Every job of CUPS cancelled, every backend of the life ended (killed
    // after a minute), the link pointing nowhere.
    void clear() {
        job_ = 0;
        (void)client("cancel", {"-h", cups_.socket().string(), "-a"});
        eventually([&] { return backends().empty(); }, 60s);
        for (const pid_t pid : backends()) ::kill(pid, SIGKILL);
        pointAt(dir_ / "none");
    }

    // cupsd's log since the life began (its last 40000 bytes).
    std::string log() const {
        const std::string all = cups_.log();
        const size_t from = std::max(std::min(logFrom_, all.size()), all.size() > 40000 ? all.size() - 40000 : 0);
        return all.substr(from);
    }

private:
    static constexpr char kQueue[] = "Follow_Me";  // CaptureChain::kPrinter as CUPS names it

    fs::path link() const { return dir_ / "root"; }

    // The processes whose environment names the link: this scheduler's
    // backends (another test's name another).
    std::vector<pid_t> backends() const {
        const std::string mark = "QUORVEL_ROOT=" + link().string() + '\0';
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string environment = '\0' + readFile(e.path() / "environ");
            if (environment.find('\0' + mark) != std::string::npos) out.push_back(pid_t(std::stol(name)));
        }
        return out;
    }

    // A cups-client program, as the ordinary user or as root; its output.
    std::string client(const std::string& program, std::vector<std::string> args, bool asUser = false) const {
        args.insert(args.begin(), peers::CupsScheduler::clientProgram(program).string());
        if (asUser) {
            args = quorvel::testing::asUser(user_, args);
            args[0] = "/usr/bin/setpriv";
        }
        return client::testing::runChild(args, dir_ / "client.out", 60s).out;
    }

    peers::CupsScheduler cups_;
    quorvel::testing::LocalUser user_;
    fs::path dir_;
    size_t logFrom_ = 0;
    int job_ = 0;  // CUPS's number of the last print
    std::chrono::steady_clock::time_point asked_;  // retryNow's last look
};
CupsSide* gCups = nullptr;  // the run's, in the CUPS life

// A step of a program's life as the steps file lists it.
struct Step {
    std::string program;
    int pid = 0;
    unsigned n = 0;
    std::string what;
    bool killed = false;
};

std::vector<Step> readSteps(const fs::path& file) {
    std::vector<Step> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Step s;
        std::string pid, n, kind, detail, mark;
        std::getline(fields, s.program, '\t');
        std::getline(fields, pid, '\t');
        std::getline(fields, n, '\t');
        std::getline(fields, kind, '\t');
        std::getline(fields, detail, '\t');
        std::getline(fields, mark, '\t');
        s.pid = std::atoi(pid.c_str());
        s.n = unsigned(std::strtoul(n.c_str(), nullptr, 10));
        s.what = kind + " " + detail;
        s.killed = mark == "killed";
        out.push_back(std::move(s));
    }
    return out;
}

// How many steps the process of `program` that passed the most has passed
// so far: the one a point is counted in (spoolerd starts a monitor host for
// each monitor; a restart's process comes later and passes fewer).
unsigned stepsOf(const std::vector<Step>& steps, const std::string& program) {
    std::map<int, unsigned> byProcess;
    for (const Step& s : steps)
        if (s.program == program) byProcess[s.pid] = std::max(byProcess[s.pid], s.n);
    unsigned n = 0;
    for (const auto& [pid, passed] : byProcess) n = std::max(n, passed);
    return n;
}

// The steps of that process, by number.
std::map<unsigned, std::string> stepsOfLife(const std::vector<Step>& steps, const std::string& program) {
    std::map<int, std::map<unsigned, std::string>> byProcess;
    for (const Step& s : steps)
        if (s.program == program) byProcess[s.pid][s.n] = s.what;
    std::map<unsigned, std::string> most;
    for (auto& [pid, list] : byProcess)
        if (list.size() > most.size()) most = std::move(list);
    return most;
}

// What one life showed.
struct Result {
    std::vector<std::string> broken;  // the invariants it broke, in words
    std::string killedAt;             // the step that killed, empty: none
    unsigned startedAt = 0;           // the program's steps once the chain was up
    size_t startLines = 0;            // all programs' steps by then
    unsigned heldAt = 0;              // once the job was held
    unsigned total = 0;               // and at the end of the life
    bool kept = false;                // the job was kept paused for room
    std::map<unsigned, std::string> steps;  // that process's steps
    std::string log;                  // for a failure's message
    std::string took;                 // seconds: the chain's start + the life + its end and the checks
    std::string machine;              // the machine failed the life (its set-up, a full disk), not the product
    std::map<unsigned, std::string> restart;  // the program's restart's steps after the point, to the end's stop
};

std::string seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(to - from).count());
    return text;
}

// One life of the job in a fresh system root.
class OneLife {
public:
    // `at`: the point by kind (platform/crashpoint/CrashPoint.h), instead of `point`.
    // `seed`: the torn mode's.
    OneLife(Life life, Mode mode, const std::string& program, unsigned point, const std::string& at = {},
            unsigned long long seed = 0)
        : life_(life), program_(program) {
        steps_ = root_.path() / "crash-steps.txt";
        ::setenv("QUORVEL_CRASH_STEPS", steps_.c_str(), 1);
        if (mode == Mode::power)
            ::setenv("QUORVEL_CRASH_MODE", "power", 1);
        else if (mode == Mode::machine || mode == Mode::torn)
            ::setenv("QUORVEL_CRASH_MODE", "machine", 1);
        else
            ::unsetenv("QUORVEL_CRASH_MODE");
        if (mode == Mode::torn)
            ::setenv("QUORVEL_CRASH_SEED", std::to_string(seed).c_str(), 1);
        else
            ::unsetenv("QUORVEL_CRASH_SEED");
        if (point > 0 || !at.empty())
            ::setenv("QUORVEL_CRASH_POINT", (program + ":" + (at.empty() ? std::to_string(point) : at)).c_str(), 1);
        else
            ::unsetenv("QUORVEL_CRASH_POINT");
        ::unsetenv("QUORVEL_CRASH_THEN");
    }
    ~OneLife() {
        if (other_) {
            AtRoot at(otherRoot_->path());
            other_.reset();
        }
        // Nothing of this life's reaches the next one's spooler.
        if (life_ == Life::cups && gCups) gCups->clear();
        chain_.reset();
        ::unsetenv("QUORVEL_CRASH_STEPS");
        ::unsetenv("QUORVEL_CRASH_POINT");
        ::unsetenv("QUORVEL_CRASH_MODE");
        ::unsetenv("QUORVEL_CRASH_SEED");
        ::unsetenv("QUORVEL_CRASH_THEN");
    }

    // A second point, by kind, in the program's restart after the first.
    void then(const std::string& at) { ::setenv("QUORVEL_CRASH_THEN", (program_ + ":" + at).c_str(), 1); }

    // The steps the clean life's start passed: once a point's life passed
    // as many, its start is over.
    void startsAfter(size_t lines) { startLines_ = lines; }

    Result run() {
        noteDiskRoom();
        const auto began = std::chrono::steady_clock::now();
        Result r;
        // Side by side: each waits a moment once it listens.
        auto queueSinkUp = std::async(std::launch::async, [&] { return queueSink_.start(true); });
        const bool releaseSinkUp = releaseSink_.start(true);
        if (!queueSinkUp.get() || !releaseSinkUp) {
            return setUpFailed(r, "a raw sink did not start");
        }
        if (life_ == Life::lprRelease) {
            lpd_ = std::make_unique<peers::LpdServer>();
            if (!lpd_->start()) return setUpFailed(r, "lpd did not start: " + lpd_->reason());
        }
        if (life_ == Life::keptForRoom) {
            // The job store's folder on a disk of its own, filled once the
            // chain is up.
            const auto jobs = platform::paths::toNative(client::testing::ServiceTestConfig{}.jobDataDir);
            disk_ = std::make_unique<quorvel::testing::SmallDisk>(jobs.value_or(fs::path()), "256k");
            if (!jobs || !disk_->mounted()) {
                return setUpFailed(r, "no small disk for the job store");
            }
            filler_ = *jobs / "filler";
        }
        if (life_ == Life::cups) {
            gCups->beginLife(root_.path());
            if (!quorvel::testing::offerPrintersAt(gCups->socket())) {
                return setUpFailed(r, "the CUPS settings were not written");
            }
        }
        CaptureChain::Options options;
        options.settings = {{u"ServicePipeWaitSeconds", 120}};
        // The CUPS life's rare faults show only there (a job the monitor saw
        // deleted or restarted).
        if (std::getenv("QUORVEL_CRASH_DUMP") || life_ == Life::cups) options.settings.push_back({u"PortLog", 1});
        options.preSpoolCheck = life_ == Life::preSpoolCheck;
        chain_ = std::make_unique<CaptureChain>(options);
        // The hand-over results (command 25) with their codes.
        chain_->server.setHandler(25, [](trans::CQVLCommClass& c, RecordedRequest& q) {
            trans::MessagePtr m = c.sessionConnection ? c.sessionConnection->getMessageIX(1) : nullptr;
            if (!m) return;
            q.add("result", int64_t{m->readUInt16()});
            q.add("job", m->readString());
        });
        std::string why;
        if (!chain_->setUp(&why)) {
            return setUpFailed(r, "the chain did not start: " + why);
        }
        // What prints without the server's word goes to the queue's printer.
        if (!client::CregistryClient::regUpdateQueue(CaptureChain::kQueue, u"127.0.0.1", queueSink_.port(), u"", u"",
                                                      0, 0, 0, u"")) {
            return setUpFailed(r, "the queue's printer was not set");
        }
        // A point late in the service's start kills it there (and, as a
        // cut of the machine, the spooler too): started again.
        if (!chain_->startService(&why) && (killedPid() == 0 || (revive(), !chain_->service.running()))) {
            return setUpFailed(r, "quorvelsrv did not start: " + why);
        }
        if (life_ == Life::handOver && !startOther(&why)) {
            return setUpFailed(r, "the second workstation did not start: " + why);
        }
        if (life_ == Life::cups && !gCups->offered()) {
            return setUpFailed(r, "CUPS did not get the queue");
        }
        // A point in spoolerd's part of the hook kills it there: hooked again.
        // The hook can see the spooler gone before the point's record of the
        // kill is written: that record is waited for.
        const auto killedMeanwhile = [&] { return eventually([&] { return killedPid() != 0; }, 10s); };
        if (life_ == Life::spoolerHeld && !hook(&why) && (!killedMeanwhile() || (revive(), !hook(&why)))) {
            return setUpFailed(r, "the local printer was not hooked: " + why);
        }
        // The cancel life's job waits at a paused printer.
        if (life_ == Life::cancel && !pausePrinter(true)) {
            return setUpFailed(r, "the printer was not paused");
        }
        // The start's own steps (the service looks at its queues once it
        // listens) are over before the life begins: as many as the clean
        // life's start passed, or none for a while.
        settle(startLines_);
        r.startedAt = stepsOf(readSteps(steps_), program_);
        r.startLines = readSteps(steps_).size();
        const auto up = std::chrono::steady_clock::now();
        live(r);
        const auto lived = std::chrono::steady_clock::now();
        finish(r);
        r.took = seconds(began, up) + " + " + seconds(up, lived) + " + " +
                 seconds(lived, std::chrono::steady_clock::now()) + " (" + laps_ + ")";
        r.total = stepsOf(readSteps(steps_), program_);
        r.kept = keptSeen_;
        r.steps = stepsOfLife(readSteps(steps_), program_);
        for (const Step& s : readSteps(steps_))
            if (s.killed)
                r.killedAt += (r.killedAt.empty() ? "" : ", then ") + s.program + " step " + std::to_string(s.n) +
                              " (" + s.what + ")";
        r.restart = restartSteps();
        r.log = chain_->serviceLog() + readFile(chain_->spoolFolder() / "quorvelportlog.txt");
        if (life_ == Life::cups) r.log += gCups->log();
        if (!r.broken.empty()) r.log += spoolerSide();
        noteDiskRoom();
        if (leastRoom_ < kRoomNeeded)
            r.machine = "the disk of the system root was full or nearly (" + std::to_string(leastRoom_ >> 20) +
                        " MiB free at the least)";
        return r;
    }

private:
    // A step of the set-up, the same as the clean life's, failed: the
    // machine's doing unless a point had fired (a point in a start).
    Result& setUpFailed(Result& r, const std::string& why) const {
        if (killedPid() == 0)
            r.machine = "set-up: " + why;
        else
            r.broken.push_back(why);
        if (chain_) r.log = chain_->serviceLog();
        return r;
    }

    // The time since the last lap, under `what`.
    void lap(const char* what) {
        const auto now = std::chrono::steady_clock::now();
        laps_ += (laps_.empty() ? "" : ", ") + std::string(what) + " " + seconds(lapFrom_, now);
        lapFrom_ = now;
    }

    // The least room seen on the system root's disk during the life.
    void noteDiskRoom() {
        struct statvfs fs {};
        if (::statvfs(root_.path().c_str(), &fs) == 0)
            leastRoom_ = std::min<uint64_t>(leastRoom_, uint64_t(fs.f_bavail) * fs.f_frsize);
    }
    static constexpr uint64_t kRoomNeeded = 64u << 20;

    // For a broken life's message: spoolerd's log, its jobs, what it knows
    // of the end of its first jobs, and the port log (on in the CUPS life
    // and with QUORVEL_CRASH_DUMP).
    std::string spoolerSide() const {
        std::string out = "\n--- spoolerd ---\n" + chain_->spooler->log();
        (void)chain_->spoolctl({"jobs"}, root_.path() / "jobs.out");
        out += "--- spoolerd's jobs ---\n" + readFile(root_.path() / "jobs.out");
        for (uint32_t id = 1; id <= 3; ++id) {
            uint32_t outcome = 0;
            const uint32_t rc = platform::spooler::jobOutcome(id, &outcome);
            out += "--- end of spooler job " + std::to_string(id) + ": " +
                   (rc == 0 ? "outcome " + std::to_string(outcome) : "error " + std::to_string(rc)) + "\n";
        }
        return out + "--- port log ---\n" + readFile(platform::paths::logDir() / "quorvelportlog.txt");
    }

    // The local printer printing to the release sink, hooked as its
    // administrator does: the spooler holds its jobs for the server's release.
    bool hook(std::string* why) {
        namespace testing = quorvel::testing;
        if (!hookedPrinterAdded_ && (testing::addTcpPort(u"HALL", "127.0.0.1", releaseSink_.port()) != 0 ||
                                     testing::addPrinter(kHooked, u"HALL") != platform::spooler::ERROR_SUCCESS)) {
            *why = "the printer was not added";
            return false;
        }
        hookedPrinterAdded_ = true;
        chain_->server.configure([](quorvel::testing::FakeServerScript& s) {
            s.hookResult = 1;
            s.hookText = kHookedQueue;
        });
        const auto r = client::testing::runChild(
            {QUORVEL_PATH, "--root", root_.path().string(), "/hook", "-name", "Hall Printer", "-wait"},
            root_.path() / "hook.out", 120s);
        if (r.ended && r.exitCode == 0) return true;
        *why = r.out;
        return false;
    }

    // The steps of the program's first process that started after the
    // point's kill, passed before the end stopped the chain.
    std::map<unsigned, std::string> restartSteps() const {
        const std::vector<Step> steps = readSteps(steps_);
        std::map<unsigned, std::string> out;
        int killed = 0, restarted = 0;
        for (size_t i = 0; i < steps.size() && i < endLines_; ++i) {
            const Step& s = steps[i];
            if (s.killed && killed == 0) {
                killed = s.pid;
                continue;
            }
            if (killed == 0 || s.program != program_ || s.pid == killed || s.killed) continue;
            if (restarted == 0 && s.n == 1) restarted = s.pid;
            if (s.pid == restarted) out[s.n] = s.what;
        }
        return out;
    }

    // Restarts what died: spoolerd, quorvelsrv (the monitor host is
    // spoolerd's to restart). Nothing before a cut of the machine is over
    // (every program of it died, the one at the point last): the service's
    // start waits for the spooler (up to 30 s), and a new spooler's monitor
    // host would meet files an old one still undoes. So the service is
    // looked at first, then the cut waited for: a spooler seen running
    // before a service seen dead may have died in between.
    void revive() {
        noteDiskRoom();
        const bool serviceDied = !chain_->service.running();
        eventually([&] { return !platform::crashpoint::machineCutUnderWay(steps_.string()); }, 30s);
        if (!chain_->spooler->running()) (void)chain_->spooler->start();
        if (serviceDied) {
            std::string why;
            (void)chain_->startService(&why);
        }
        // Not while `spoolctl print` runs: it reads the system root.
        if (other_ && !printing_ && !other_->service.running()) {
            AtRoot at(otherRoot_->path());
            std::string why;
            (void)other_->startService(&why);
        }
    }

    // The second workstation: its own root, spooler and service, which
    // takes hand-overs on its HandoffPort. Only its service is tried: its
    // spooler starts without the crash variables.
    bool startOther(std::string* why) {
        const fs::path mine = platform::paths::root();
        otherRoot_.emplace();  // sets the root
        platform::paths::setRoot(mine);
        AtRoot at(otherRoot_->path());
        otherHandoff_ = peers::freeLoopbackPort();
        CaptureChain::Options options;
        options.settings = {{u"HandoffPort", otherHandoff_}};
        // Another machine: a cut of the first does not reach it.
        options.serviceEnvironment = {std::string("QUORVEL_CRASH_PROGRAM=") + kOtherService,
                                      "QUORVEL_CRASH_MACHINE=b"};
        other_ = std::make_unique<CaptureChain>(options);
        std::map<std::string, std::string> crash;
        for (const char* name : {"QUORVEL_CRASH_STEPS", "QUORVEL_CRASH_POINT", "QUORVEL_CRASH_MODE",
                                 "QUORVEL_CRASH_SEED", "QUORVEL_CRASH_THEN"}) {
            if (const char* value = std::getenv(name)) crash[name] = value;
            ::unsetenv(name);
        }
        const bool up = other_->setUp(why);
        for (const auto& [name, value] : crash) ::setenv(name.c_str(), value.c_str(), 1);
        if (!up) return false;
        if (!other_->startService(why) && (killedPid() == 0 || !other_->startService(why))) return false;
        return eventually([&] { return quorvel::testing::listensOn(other_->service.id(), otherHandoff_); }, 30s);
    }

    // The job's file at the second workstation, once it arrived there.
    fs::path handedOverFile() const { return other_->spoolFolder() / (uuid_ + ".quorvel.h"); }

    // The server asks the first workstation to hand the held job over to
    // the second, again when no result came or it was not a success, until
    // the job's file is at the second.
    void handOver() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            revive();
            if (fs::exists(handedOverFile())) return;
            const size_t results = chain_->requestsFor(25).size();
            handOverAskedOf_ = chain_->service.id();
            handOverResults_ = results;
            (void)chain_->server.handOver("127.0.0.1", chain_->clientPort, uuid_, "127.0.0.1", otherHandoff_,
                                          chain_->server.port(), 0);
            eventually([&] {
                return chain_->requestsFor(25).size() > results || !chain_->service.running() ||
                       !other_->service.running();
            }, 30s);
        }
    }

    // Until no program passed a step for 0.4 s (at most 6 s), or `enough`
    // steps were passed.
    void settle(size_t enough = SIZE_MAX) const {
        const auto until = std::chrono::steady_clock::now() + 6s;
        auto since = std::chrono::steady_clock::now();
        size_t passed = readSteps(steps_).size();
        while (passed < enough && std::chrono::steady_clock::now() < until &&
               std::chrono::steady_clock::now() - since < 400ms) {
            std::this_thread::sleep_for(20ms);
            const size_t now = readSteps(steps_).size();
            if (now != passed) since = std::chrono::steady_clock::now();
            passed = now;
        }
    }

    // Once the latest start of each service has settled (at most 10 s).
    bool startSettled() const {
        return eventually([&] {
            if (chain_->startSettled().empty()) return false;
            if (!other_) return true;
            AtRoot at(otherRoot_->path());
            return !other_->startSettled().empty();
        }, 10s);
    }

    // Until the server heard nothing new for 0.4 s (at most `timeout`), or
    // until `done` holds.
    template <class Done>
    void quiet(std::chrono::milliseconds timeout, Done done) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        size_t heard = chain_->server.requests().size();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - since < 400ms &&
               !done()) {
            std::this_thread::sleep_for(20ms);
            const size_t now = chain_->server.requests().size();
            if (now != heard) {
                heard = now;
                since = std::chrono::steady_clock::now();
            }
        }
    }

    void quiet(std::chrono::milliseconds timeout) const { quiet(timeout, [] { return false; }); }

    // The spooler's jobs of the queue's printer (and of the hooked one, in
    // its life); SIZE_MAX when it does not say.
    size_t spoolerJobs() const {
        const size_t own = spoolerJobs(CaptureChain::kPrinter);
        if (life_ != Life::spoolerHeld || own == SIZE_MAX) return own;
        const size_t hooked = spoolerJobs(kHooked);
        return hooked == SIZE_MAX ? SIZE_MAX : own + hooked;
    }
    static size_t spoolerJobs(const std::u16string& printer) {
        namespace sp = platform::spooler;
        sp::ScopedPrinter h;
        uint32_t needed = 0, count = 0;
        if (sp::openPrinter(printer, h.put()) != sp::ERROR_SUCCESS) return SIZE_MAX;
        uint32_t rc = sp::enumJobs(h.get(), 0, 100, 1, nullptr, 0, &needed, &count);
        if (rc == sp::ERROR_INSUFFICIENT_BUFFER) {
            std::vector<sp::JobInfo> jobs;
            rc = sp::enumJobs(h.get(), 0, 100, 1, &jobs, needed, &needed, &count);
        }
        return rc == sp::ERROR_SUCCESS ? count : SIZE_MAX;
    }

    // After a print `spoolctl print` did not confirm: the spooler, back, has
    // no job and none of its jobs went to the port, so nothing of it can
    // reach the service.
    bool nothingKept() const {
        namespace sp = platform::spooler;
        if (!chain_->spooler->running() || spoolerJobs() != 0) return false;
        for (uint32_t id = 1; id <= 3; ++id) {
            uint32_t outcome = 0;
            if (sp::jobOutcome(id, &outcome) == sp::ERROR_SUCCESS && outcome == sp::JOB_OUTCOME_PRINTED) return false;
        }
        return true;
    }

    // Work under way in a spool folder: a capture on its way in, a job in
    // intake, a file copied, packed or received, a print result still owed
    // to the server. The ids of its held jobs (".quorvel.x") into `held`.
    static bool workUnderWay(const fs::path& folder, std::set<std::string>& held) {
        if (!quorvel::testing::owedResultMarks(folder).empty()) return true;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            // A monitor's capture file without its ticket that no monitor
            // holds was left by one killed: the next start settles it.
            std::error_code none;
            if (name.rfind("Quo", 0) == 0 && name.find(".quorvel.m") == std::string::npos && !heldOpen(e.path()) &&
                !fs::exists(e.path().string() + ".quorvel.m", none))
                continue;
            // Result marks: above (a blank one is a spare made ahead).
            if (name.ends_with(".print-result")) continue;
            if (name.rfind("Quo", 0) == 0 || name.find(".quorvel.m") != std::string::npos ||
                name.find(".quorvel.2") != std::string::npos || name.find(".print-result") != std::string::npos ||
                name.ends_with(".part") || name.ends_with(".tmp") || name.ends_with(".new") || name.ends_with(".old") ||
                name.ends_with(".cab") || name.ends_with(".receiving"))
                return true;
            if (name.ends_with(".quorvel.x")) held.insert(name.substr(0, name.size() - 10));
        }
        return bool(ec);
    }

    // Nothing of the life under way: the spooler has no job; the services'
    // spool folders have no work under way (workUnderWay); each held job's
    // spool done (it is named after the server's id before the notice
    // goes), a released job's result and a cancelled job's outcome are at
    // the server (a handed-over job's too: the hand-over named it). With a
    // second workstation:
    // its service runs and its latest start has settled, and the hand-over
    // asked last is reported to the server unless the service asked is gone.
    bool underWayNothing() const {
        if (!chain_->spooler->running() || !chain_->service.running() || spoolerJobs() != 0) return false;
        std::set<std::string> held;
        if (workUnderWay(chain_->spoolFolder(), held)) return false;
        for (const auto& d : chain_->requestsFor(2)) held.erase(d.text("jobReference"));
        if (!held.empty()) return false;
        if (other_) {
            std::set<std::string> handedOver;
            if (!other_->service.running() || workUnderWay(other_->spoolFolder(), handedOver)) return false;
            if (handOverAskedOf_ != 0 && chain_->service.id() == handOverAskedOf_ &&
                chain_->requestsFor(25).size() <= handOverResults_)
                return false;
            AtRoot at(otherRoot_->path());
            if (other_->startSettled().empty()) return false;
        }
        const std::string announced = announcedUuid();
        if (releases() && !uuid_.empty() && releaseAnswer_ == 7 && !toldOf(*chain_, uuid_, -1)) return false;
        if (cancelled_ && !announced.empty() && !toldOf(*chain_, announced, 13)) return false;
        return true;
    }

    // The server of `at` has a print result of the job (command 5), with
    // `outcome` unless that is negative.
    static bool toldOf(const CaptureChain& at, const std::string& uuid, int64_t outcome) {
        for (const auto& q : at.requestsFor(5))
            if (q.text("jobText") == uuid && (outcome < 0 || q.number("outcome") == outcome)) return true;
        return false;
    }

    std::string eventLog() const { return readFile(platform::paths::logDir() / "eventlog.log"); }

    // The job's UUID once the server has its print request and spool done.
    std::string announcedUuid() const {
        std::set<std::string> uuids;
        for (const auto& q : chain_->requestsFor(1))
            if (q.text("documentName") == kDocument) uuids.insert(q.text("replyText"));
        for (const auto& d : chain_->requestsFor(2))
            if (uuids.count(d.text("jobReference"))) return d.text("jobReference");
        return {};
    }
    int printRequests() const {
        int n = 0;
        for (const auto& q : chain_->requestsFor(1)) n += q.text("documentName") == kDocument;
        return n;
    }
    fs::path heldFile(const std::string& uuid) const { return chain_->spoolFolder() / (uuid + ".quorvel.x"); }
    // Held: its file renamed to the server's UUID, or, for a job the
    // start-up scan took in, kept under its intake name with the server told
    // (the event log names the UUID either way). A job the spooler holds is
    // held once announced.
    bool held(const std::string& uuid) const {
        return life_ == Life::spoolerHeld || fs::exists(heldFile(uuid)) || logNames(uuid);
    }

    // Whether the event log names `text`: of the file only what was added
    // since the last look is read.
    bool logNames(const std::string& text) const {
        std::ifstream in(platform::paths::logDir() / "eventlog.log", std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
        if (size < logRead_) {  // begun afresh
            logRead_ = 0;
            logSoFar_.clear();
        }
        if (size > logRead_) {
            std::string added(size_t(size - logRead_), '\0');
            in.seekg(logRead_);
            in.read(added.data(), std::streamsize(added.size()));
            added.resize(size_t(in.gcount()));
            logRead_ += std::streamoff(added.size());
            logSoFar_ += added;
        }
        return logSoFar_.find(text) != std::string::npos;
    }

    // Pauses or resumes the queue's printer, as its administrator does.
    bool pausePrinter(bool pause) const {
        namespace sp = platform::spooler;
        sp::ScopedPrinter printer;
        sp::PrinterDefaults all;
        all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        return sp::openPrinter(CaptureChain::kPrinter, printer.put(), &all) == sp::ERROR_SUCCESS &&
               sp::setPrinter(printer.get(), 0, nullptr,
                              pause ? sp::PRINTER_CONTROL_PAUSE : sp::PRINTER_CONTROL_RESUME) == sp::ERROR_SUCCESS;
    }

    // The job waits at the paused printer; its user cancels it (again
    // where an answer was lost), then the printer goes on.
    void liveCancel(const std::string& output) {
        const uint32_t job = uint32_t(std::strtoul(output.c_str(), nullptr, 10));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (accepted_ && job != 0 && std::chrono::steady_clock::now() < deadline) {
            revive();
            const uint32_t rc = chain_->spoolctl({"cancel", std::to_string(job)}, root_.path() / "cancel.out");
            if (rc == 0) {
                cancelled_ = true;
                break;
            }
            // A cancel whose answer a kill took: the job's outcome says.
            uint32_t outcome = 0;
            if (chain_->spooler->running() &&
                platform::spooler::jobOutcome(job, &outcome) == platform::spooler::ERROR_SUCCESS) {
                cancelled_ = outcome == platform::spooler::JOB_OUTCOME_DELETED;
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        while (std::chrono::steady_clock::now() < deadline + 15s) {
            revive();
            if (pausePrinter(false)) break;
            std::this_thread::sleep_for(200ms);
        }
    }

    // `spoolctl print`, with what dies restarted meanwhile as its service
    // manager does: a print whose end a kill left unconfirmed asks the
    // spooler again once it is back.
    uint32_t printReviving(const fs::path& file, std::string* output) {
        auto print = std::async(std::launch::async, [&] {
            if (life_ != Life::spoolerHeld) return chain_->printFile(file, output);
            const fs::path out = file.string() + ".spoolctl";
            const uint32_t rc = chain_->spoolctl({"print", "Hall Printer", file.string()}, out);
            *output = readFile(out);
            return rc;
        });
        while (print.wait_for(100ms) != std::future_status::ready) revive();
        return print.get();
    }

    // Fills the job store's disk: the service cannot store a job.
    void fillDisk() const {
        const std::string block(4096, 'f');
        FILE* f = std::fopen(filler_.c_str(), "wb");
        if (!f) return;
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }

    // The job kept paused for room in the job store (or taken another way,
    // where a point changed its course); then the room comes back.
    void makeRoom(const std::string& output) {
        const uint32_t job = uint32_t(std::strtoul(output.c_str(), nullptr, 10));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (accepted_ && job != 0 && std::chrono::steady_clock::now() < deadline) {
            revive();
            // The service says so in its log too: on a busy machine the room
            // can come back (the refused write's blocks freed) and the job
            // print before the spooler's status is read.
            const auto kept = quorvel::testing::findJob(CaptureChain::kPrinter, job);
            if ((kept && kept->pStatus.str() == kKeptStatus) || keptLogged()) {
                keptSeen_ = true;
                break;
            }
            if (!kept || !announcedUuid().empty() || reportedLost()) break;
            std::this_thread::sleep_for(20ms);
        }
        std::error_code ec;
        fs::remove(filler_, ec);
    }

    void live(Result& r) {
        const fs::path file = root_.path() / kDocument;
        quorvel::testing::writeFile(file, data_);
        if (life_ == Life::keptForRoom) fillDisk();
        std::string output;
        printing_ = true;
        if (life_ == Life::cups)
            accepted_ = !gCups->print(file, kDocument).empty();  // CUPS has it: its backend goes on
        else
            accepted_ = printReviving(file, &output) == 0;
        printing_ = false;
        if (life_ == Life::keptForRoom) makeRoom(output);
        if (life_ == Life::cancel) {
            liveCancel(output);
            r.heldAt = stepsOf(readSteps(steps_), program_);
            return;
        }
        // Held: announced and its file in place; or given up on.
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < started + 30s) {
            revive();
            uuid_ = announcedUuid();
            if (!uuid_.empty() && held(uuid_)) break;
            // Given up on: reported, printed without the server, or refused
            // (or its answer lost: a job kept all the same is released at
            // the end, after the next start).
            const bool refused = !accepted_ && printRequests() == 0 &&
                                 (nothingKept() || std::chrono::steady_clock::now() > started + 3s);
            if (reportedLost() || !queueSink_.received().empty() || refused) break;
            if (life_ == Life::cups) gCups->retryNow();
            std::this_thread::sleep_for(20ms);
        }
        // The pre-spool and CUPS lives' points end with the hold: all of its
        // steps, counted in the clean life.
        if ((life_ == Life::preSpoolCheck || life_ == Life::cups) && !uuid_.empty() && startLines_ == SIZE_MAX)
            settle();
        r.heldAt = stepsOf(readSteps(steps_), program_);
        if (uuid_.empty()) return;
        if (life_ == Life::handOver) handOver();
        if (releases())
            release();
        else
            remove();
    }

    // PRINT_COMMENCE of the held job until it is answered, and then until
    // it printed whole (released again where a kill cut it off).
    // At the workstation that holds the job: the second one once handed over.
    void release() {
        CaptureChain& at = life_ == Life::handOver ? *other_ : *chain_;
        const auto deadline = std::chrono::steady_clock::now() + 45s;
        int16_t code = -1;
        if (!releasing_) unreleased_ = releaseSink_.received();
        releasing_ = true;
        while (std::chrono::steady_clock::now() < deadline) {
            revive();
            told_ = resultsOf(uuid_).size();
            code = commenceAt(at, uuid_);
            if (code >= 0) break;  // answered
            std::this_thread::sleep_for(200ms);
        }
        releaseAnswer_ = code;
        // Printed; or cut off by a kill, then released again once the
        // restart told the server it did not print, as the server does.
        pid_t service = at.service.id();
        while (code == 7 && std::chrono::steady_clock::now() < deadline && !released().ends_with(data_)) {
            // A spooler that died is started again at once, as its service
            // manager does; the service waits for it.
            if (!chain_->spooler->running()) revive();
            if (!at.service.running() || at.service.id() != service) {
                revive();
                service = at.service.id();
                if (toldPrinted(at)) break;
                told_ = resultsOf(uuid_).size();
                code = commenceAt(at, uuid_);
                if (code < 0) code = 7;  // asked again below
                continue;
            }
            // Told it did not print and stays held (a spooler that did not
            // resume it): released again, as the server does.
            if (const std::vector<int64_t> results = resultsOf(uuid_);
                life_ == Life::spoolerHeld && results.size() > told_ && (results.back() == 5 || results.back() == 6)) {
                revive();
                told_ = results.size();
                code = commenceAt(at, uuid_);
                if (code < 0) code = 7;
                continue;
            }
            // Told printed: also a job whose last byte a kill withheld after
            // its mark (the end's checks judge it).
            if (const std::vector<int64_t> results = resultsOf(uuid_); results.size() > told_ && results.back() == 4)
                break;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The outcomes of command 5 for `uuid` in order, at the server that
    // released the job (a handed-over job's too).
    std::vector<int64_t> resultsOf(const std::string& uuid) const {
        std::vector<int64_t> out;
        for (const auto& q : chain_->requestsFor(5))
            if (q.text("jobText") == uuid) out.push_back(q.number("outcome"));
        return out;
    }

    // After a restart of the service that printed: whether the server was
    // told since the release that the job printed (outcome 4), once it was
    // told a result or the start settled telling none (no byte had gone).
    bool toldPrinted(CaptureChain& at) const {
        const auto settled = [&] {
            if (&at != other_.get()) return !at.startSettled().empty();
            AtRoot root(otherRoot_->path());
            return !at.startSettled().empty();
        };
        eventually([&] { return resultsOf(uuid_).size() > told_ || settled() || !at.service.running(); }, 60s);
        const std::vector<int64_t> results = resultsOf(uuid_);
        return results.size() > told_ && results.back() == 4;
    }

    // DELETE_JOB of the held job until it is answered.
    void remove() {
        const auto deadline = std::chrono::steady_clock::now() + 45s;
        while (std::chrono::steady_clock::now() < deadline) {
            revive();
            deleteAnswer_ = chain_->deleteHeldJob(uuid_);
            if (deleteAnswer_ >= 0) break;
            deleteAskedAgain_ = true;
            std::this_thread::sleep_for(200ms);
        }
    }

    // The release lives: with or without the monitor's pre-spool check, kept
    // for room first, handed over, printed through CUPS, or held in the spooler.
    bool releases() const {
        return life_ == Life::release || life_ == Life::preSpoolCheck || life_ == Life::keptForRoom ||
               life_ == Life::handOver || life_ == Life::cups || life_ == Life::spoolerHeld ||
               life_ == Life::lprRelease;
    }

    // PRINT_COMMENCE of the job at `at`: to the release sink, or to lpd's
    // queue in the LPR life.
    int16_t commenceAt(CaptureChain& at, const std::string& uuid) {
        return life_ == Life::lprRelease ? at.commenceLpr(uuid, lpd_->port(), lpd_->queue())
                                         : at.commenceRaw(uuid, releaseSink_.port());
    }
    int16_t commence(const std::string& uuid) { return commenceAt(*chain_, uuid); }

    // What the release's printer has: the release sink's bytes, or the jobs
    // lpd printed one after another.
    std::string released() const {
        if (life_ != Life::lprRelease) return releaseSink_.received();
        std::string out;
        for (const auto& job : lpd_->waitForJobs(0, 0ms)) out += job.data;
        return out;
    }

    // The point killed a service (the one that prints).
    // The program killed sends the released job to the printer: the
    // service, or spoolerd for a job the spooler holds.
    bool killedSender() const {
        for (const Step& s : readSteps(steps_))
            if (s.killed)
                return s.program.starts_with("quorvelsrv") || (life_ == Life::spoolerHeld && s.program == "spoolerd");
        return false;
    }

    // The kill came as the job's last byte was about to go (on the worker's
    // thread or another's, or in spoolerd): its mark ("printed,
    // unconfirmed") was written, as it must be before that byte, and the
    // byte not sent yet. A start cannot tell that from a kill after the
    // byte, so the server hears it printed; the printer keeps every byte
    // but the last (`released`), or, lpd, which prints only a data file
    // that came whole, nothing: there the kill came at the mark's sync.
    bool withheldLastByte(const std::string& released) const {
        if (life_ != Life::lprRelease)
            return released.size() + 1 == data_.size() && data_.starts_with(released) && killedSender();
        for (const Step& s : readSteps(steps_))
            if (s.killed)
                return released.empty() && s.program.starts_with("quorvelsrv") && s.what.starts_with("sync ") &&
                       s.what.ends_with(".print-result");
        return false;
    }

    // How many points killed so far (the first, the second).
    size_t killCount() const {
        const std::vector<Step> steps = readSteps(steps_);
        return size_t(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.killed; }));
    }

    // A point (the first or the second) killed process `pid`.
    bool wasKilled(pid_t pid) const {
        for (const Step& s : readSteps(steps_))
            if (s.killed && s.pid == pid) return true;
        return false;
    }

    // The process a point killed, 0: none yet.
    pid_t killedPid() const {
        for (const Step& s : readSteps(steps_))
            if (s.killed) return s.pid;
        return 0;
    }

    // The service's word that it keeps the job paused in the spooler for
    // room in its job store.
    bool keptLogged() const {
        const std::string document = std::string("\"") + kDocument + "\" of ";
        std::istringstream lines(quorvel::testing::eventLogText());
        for (std::string line; std::getline(lines, line);)
            if (line.find(document) != std::string::npos &&
                line.find("keeps it paused with its data") != std::string::npos)
                return true;
        return false;
    }

    // An event-log entry of a loss kind for this job: the service dropped
    // it, did not print it or failed to print it, or did not take its
    // capture in; not any line that names the document.
    bool reportedLost() const {
        const std::string document = std::string("\"") + kDocument + "\"";
        std::istringstream lines(quorvel::testing::eventLogText());
        for (std::string line; std::getline(lines, line);) {
            for (const char* kind : {"Job dropped: document ", "Job failed to print: document ",
                                     "Job not printed: document "})
                if (line.find(kind + document) != std::string::npos) return true;
            // Not taken in, and not kept either (paused for room in the
            // spooler, waiting for the store, tried again at the next start).
            if (line.find(document + " of ") != std::string::npos && line.find(" not taken in") != std::string::npos &&
                line.find(" not taken in yet") == std::string::npos &&
                line.find("keeps it paused with its data") == std::string::npos &&
                line.find("tried again at the next start") == std::string::npos)
                return true;
        }
        return false;
    }

    // The next start of the whole chain, then the checks.
    void finish(Result& r) {
        lapFrom_ = std::chrono::steady_clock::now();
        revive();
        // The release's result reaches the server, and a print told printed
        // the printer (as long as the wait for the quiet below: a result
        // still owed then goes out at the next start, the checks' own). A
        // service that was still dying at the revive above starts meanwhile.
        if (releases() && releaseAnswer_ == 7)
            eventually(
                [&] {
                    revive();
                    const std::vector<int64_t> results = resultsOf(uuid_);
                    const std::string now = released();
                    return results.size() > told_ &&
                           (results.back() != 4 || now.ends_with(data_) || withheldLastByte(now));
                },
                10s);
        // Whatever was under way settles before the chain stops.
        quiet(10s, [&] { return underWayNothing(); });
        lap("settled");
        endLines_ = readSteps(steps_).size();
        // A point in the stop itself kills it there.
        const pid_t stopping = chain_->service.id();
        if (chain_->stopService() != 0 && !wasKilled(stopping))
            r.broken.push_back("quorvelsrv did not stop cleanly");
        chain_->spooler->stop();
        lap("stopped");
        // A second point may fall in this start: started once more.
        const size_t kills = killCount();
        if (!chain_->spooler->start() && (killCount() == kills || !chain_->spooler->start())) {
            r.broken.push_back("spoolerd did not start again");
            return;
        }
        std::string why;
        if (!chain_->startService(&why) && (killCount() == kills || !chain_->startService(&why))) {
            r.broken.push_back("quorvelsrv did not start again: " + why);
            return;
        }
        if (other_) {
            AtRoot at(otherRoot_->path());
            const pid_t other = other_->service.id();
            if (other_->stopService() != 0 && !wasKilled(other))
                r.broken.push_back(std::string(kOtherService) + " did not stop cleanly");
            if (!other_->startService(&why) && (killCount() == kills || !other_->startService(&why))) {
                r.broken.push_back(std::string(kOtherService) + " did not start again: " + why);
                return;
            }
        }
        // A job the first life left in the spooler is taken in now (or
        // reported lost).
        const int before = printRequests();
        const bool open =
            accepted_ && !cancelled_ && before == 0 && queueSink_.received().empty() && !reportedLost();
        eventually([&] { return !announcedUuid().empty() || printRequests() > before || reportedLost(); },
                   open ? 15s : 0s);
        // The start's own work (what the last life left, what the server is
        // owed) ends with the service's word that the start has settled;
        // then until nothing is under way, or the server heard nothing new
        // for 0.4 s. Without that word, the server's quiet alone.
        lap("started");
        if (startSettled())
            quiet(10s, [&] { return underWayNothing(); });
        else
            quiet(10s);
        // A release a kill cut off is waited for again after the start, as
        // long as the spooler's job takes: its result ends the wait, not the
        // server's silence.
        if (releases() && releaseAnswer_ == 7)
            eventually([&] { return resultsOf(uuid_).size() > told_ || !chain_->service.running(); }, 30s);
        lap("start settled");
        if (uuid_.empty()) {
            uuid_ = announcedUuid();
            // A print whose answer a kill took, kept all the same: the
            // harness learns of it only now and releases it now.
            if (!uuid_.empty() && !accepted_ && releases() &&
                eventually([&] { return held(uuid_); }, 30s)) {
                if (life_ == Life::handOver) handOver();
                release();
            }
        }

        const int announced = printRequests();
        const bool lost = reportedLost();
        // A print request whose answer never reached the disk (or one its
        // record said was on its way, cut off before a byte went out) is
        // sent again at the next start, which the event log says; the
        // server keeps the earlier one unanswered. The job is held as any
        // other: never printed without a release.
        const bool askedAgain = quorvel::testing::reportsUnansweredRequest(eventLog(), kDocument);
        const int mostRequests = askedAgain ? 2 : 1;
        if (cancelled_) {
            // Never announced, or the server was told of the cancel.
            bool told = false;
            for (const auto& q : chain_->requestsFor(5))
                told = told || (!announcedUuid().empty() && q.text("jobText") == announcedUuid() &&
                                q.number("outcome") == 13);
            if (announced > 0 && !told)
                r.broken.push_back("cancelled, yet announced " + std::to_string(announced) +
                                   " times and the server not told");
        } else if (accepted_) {
            if (announced > mostRequests) r.broken.push_back("announced " + std::to_string(announced) + " times");
            if (announced == 0 && !lost) r.broken.push_back("accepted, never announced and not reported lost");
            if (announced >= 1 && announcedUuid().empty() && !lost)
                r.broken.push_back("print request without its spool done, not reported lost");
        } else if (announced > mostRequests) {
            r.broken.push_back("refused by spoolctl, yet announced " + std::to_string(announced) + " times");
        }
        // The hooked printer's sink is the release's: what it had before the
        // first release, or with none, printed without one.
        const std::string unreleased =
            queueSink_.received() + (life_ != Life::spoolerHeld ? std::string()
                                     : releasing_              ? unreleased_
                                                               : releaseSink_.received());
        if (!unreleased.empty())
            r.broken.push_back("printed without a release (" + std::to_string(unreleased.size()) +
                               " bytes at the queue's printer)");
        // lpd decides on a job as its connection ends, and prints it after.
        if (lpd_) eventually([&] { return lpd_->settled(); }, 30s);
        const std::string released = this->released();
        if (life_ == Life::cancel && cancelled_ && !(unreleased.empty() && released.empty()))
            r.broken.push_back("cancelled job printed");
        if (releases() && !uuid_.empty()) {
            // A transfer a kill cut short is followed by the whole job.
            size_t copies = 0;
            for (size_t at = released.find(data_); at != std::string::npos; at = released.find(data_, at + 1)) ++copies;
            // Except where the kill came as the last byte was about to go
            // (withheldLastByte). A result is told again when a kill came
            // between its sending and the removal of its mark.
            const std::vector<int64_t> told = resultsOf(uuid_);
            const auto toldOnly = [&](int64_t outcome) {
                return !told.empty() && std::count(told.begin(), told.end(), outcome) == int64_t(told.size());
            };
            const bool lastByteWithheld = withheldLastByte(released) && toldOnly(4);
            // A job the spooler dropped after the service saw it (a kill
            // before its record was on disk; `spoolctl print` did not confirm
            // it): the release finds none, the server is told it did not print.
            const bool dropped = life_ == Life::spoolerHeld && !accepted_ && releaseAnswer_ == 9 &&
                                 toldOnly(13) && released.empty();
            if (releaseAnswer_ != 7 && !dropped)
                r.broken.push_back(releasing_ ? "release answered " + std::to_string(releaseAnswer_)
                                              : std::string("never released: the job was not held when the life "
                                                            "waited for its hold"));
            else if (releaseAnswer_ == 7 && !lastByteWithheld && (copies != 1 || !released.ends_with(data_)))
                r.broken.push_back("released job printed " + std::to_string(copies) + " times whole (" +
                                   std::to_string(released.size()) + " bytes for " + std::to_string(data_.size()) +
                                   ")");
            // The server was told the end the printer saw, last: printed
            // exactly when the printer has the job whole.
            const std::vector<int64_t>& results = told;
            if (releaseAnswer_ == 7 && results.empty())
                r.broken.push_back("the server was never told the released job's result");
            else if (releaseAnswer_ == 7 && !lastByteWithheld && (results.back() == 4) != released.ends_with(data_))
                r.broken.push_back("the server was told outcome " + std::to_string(results.back()) +
                                   " last, the printer has " + std::to_string(released.size()) + " bytes for " +
                                   std::to_string(data_.size()) + " (told " + ::testing::PrintToString(results) +
                                   ", the sender " + (killedSender() ? "" : "not ") + "killed first)");
        }
        // A handed-over job's result goes to the server that asked for the
        // hand-over (the first workstation's), not to the second's own.
        if (life_ == Life::handOver && !uuid_.empty() && releaseAnswer_ == 7) {
            if (!toldOf(*chain_, uuid_, -1))
                r.broken.push_back("no print result of the handed-over job at the server that asked for it");
            if (toldOf(*other_, uuid_, -1))
                r.broken.push_back("print result of the handed-over job at the second workstation's own server");
        }
        if (life_ == Life::remove && !uuid_.empty()) {
            if (!released.empty()) r.broken.push_back("deleted job printed");
            if (deleteAnswer_ != 1 && !(deleteAnswer_ == 0 && deleteAskedAgain_))
                r.broken.push_back("delete answered " + std::to_string(deleteAnswer_));
            else {
                const int16_t again = commence(uuid_);
                if (again == 7) r.broken.push_back("deleted job held again after the restart");
                if (eventually([&] { return !releaseSink_.received().empty(); }, again == 7 ? 5s : 0s))
                    r.broken.push_back("deleted job printed after the restart");
            }
        }
        // The spooler may have had a job to end at the start (one whose
        // port failed, tried again, its capture dropped as taken in before):
        // on a busy machine that is still under way when the server is quiet.
        lap("checked");
        eventually([&] { return idle(*chain_); }, 30s);
        lap("idle");
        checkLeftovers(r, *chain_);
        if (chain_->stopService() != 0) r.broken.push_back("quorvelsrv did not stop cleanly the second time");
        lap("stopped");
        checkStore(r, root_.path());
        if (other_) {
            AtRoot at(otherRoot_->path());
            eventually([&] { return idle(*other_); }, 30s);
            checkLeftovers(r, *other_);
            if (other_->stopService() != 0)
                r.broken.push_back(std::string(kOtherService) + " did not stop cleanly the second time");
            checkStore(r, otherRoot_->path());
        }
    }

    // A file a process holds locked (a monitor its spool file or ticket).
    static bool heldOpen(const fs::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return held;
    }

    // Of the workstation whose root is the current one: its spooler holds
    // no job and no capture is under way (no file of the spool folder is
    // held: a monitor's spool file or its ticket).
    static bool idle(const CaptureChain& chain) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(platform::paths::spoolDir(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".SPL") || name.ends_with(".SHD") || name.ends_with(".tmp")) return false;
        }
        for (const auto& e : fs::directory_iterator(chain.spoolFolder(), ec))
            if (heldOpen(e.path())) return false;
        return true;
    }

    // Of the workstation whose root is the current one.
    void checkLeftovers(Result& r, const CaptureChain& chain) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(chain.spoolFolder(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("Quo", 0) == 0 || name.find(".quorvel.m") != std::string::npos ||
                name.ends_with(".part") || name.ends_with(".tmp") || name.ends_with(".new") || name.ends_with(".old") ||
                name.ends_with(".quorvel.o"))
                r.broken.push_back("leftover " + name + " after the next start");
        }
        for (const auto& e : fs::directory_iterator(platform::paths::spoolDir(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".SPL") || name.ends_with(".SHD") || name.ends_with(".tmp"))
                r.broken.push_back("spooler keeps " + name + " after the next start");
        }
    }

    // After a clean stop the store is Quorveljobs.dat alone: each record's
    // held file exists and each held file, or intake file, has its record
    // (under `root`, the current one).
    void checkStore(Result& r, const fs::path& root) const {
        std::set<std::string> recorded, files, intakeFiles, named;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
            const std::string name = e.path().filename().string();
            if (name.find(".quorvel.x") != std::string::npos || name.find(".quorvel.h") != std::string::npos)
                files.insert(name.substr(0, name.size() - 10));
            if (name.ends_with(".quorvel.2")) intakeFiles.insert(name);
            if (name == client::kJobStoreFolderName) r.broken.push_back("the job store folder stays after a stop");
            if (name != client::kJobStoreName) continue;
            const std::string bytes = readFile(e.path());
            client::JobList jobs;
            const auto result =
                client::readJobStore(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), jobs);
            if (!result.message.empty()) r.broken.push_back("job store: " + result.message);
            for (const auto& job : jobs) {
                recorded.insert(job->jobUuid);
                // A job the spooler held has its data there, never a held file.
                if (job->spoolFileName.empty() && life_ == Life::spoolerHeld) continue;
                const auto held = client::nativeJobPath(
                    platform::text::toUtf8(job->spoolFileName, platform::text::substitute));
                if (!held || !fs::exists(*held))
                    r.broken.push_back("record " + job->jobUuid + " without its held file");
                else
                    named.insert(held->filename().string());
            }
        }
        for (const std::string& uuid : files)
            if (!recorded.count(uuid)) r.broken.push_back("held file " + uuid + " without its record");
        for (const std::string& name : intakeFiles)
            if (!named.count(name)) r.broken.push_back("intake file " + name + " without its record");
    }

    static constexpr char16_t kKeptStatus[] = u"Waiting for room in the Quorvel job store";

    quorvel::testing::TempRoot root_;
    std::unique_ptr<quorvel::testing::SmallDisk> disk_;  // goes after the chain
    fs::path filler_;
    bool keptSeen_ = false;
    std::optional<quorvel::testing::TempRoot> otherRoot_;  // the second workstation
    std::unique_ptr<CaptureChain> other_;                 // goes before its root
    uint16_t otherHandoff_ = 0;
    pid_t handOverAskedOf_ = 0;   // the first's service the hand-over was asked of last
    size_t handOverResults_ = 0;  // hand-over results at the server before that
    bool printing_ = false;  // `spoolctl print` runs
    Life life_;
    std::string program_;
    fs::path steps_;
    size_t startLines_ = SIZE_MAX;
    peers::RawSink queueSink_, releaseSink_;
    std::unique_ptr<peers::LpdServer> lpd_;  // the LPR life's printer
    std::unique_ptr<CaptureChain> chain_;
    const std::string data_ = quorvel::testing::documentBytes(48 * 1024);
    bool accepted_ = false;
    bool cancelled_ = false;  // the user was told the job is cancelled
    std::string uuid_;
    mutable std::string logSoFar_;  // the event log as far as it was read
    mutable std::streamoff logRead_ = 0;
    int16_t releaseAnswer_ = -1;
    size_t told_ = 0;  // the job's print results at the server before the latest release
    int deleteAnswer_ = -1;
    bool deleteAskedAgain_ = false;  // an answer was lost: "not held" may be the truth
    uint64_t leastRoom_ = UINT64_MAX;  // bytes free on the system root's disk, the least seen
    std::string laps_;  // where the end's time went
    bool hookedPrinterAdded_ = false;
    bool releasing_ = false;   // the first release was asked
    std::string unreleased_;   // the release sink's bytes by then
    size_t endLines_ = SIZE_MAX;  // the steps passed before the end stopped the chain
    std::chrono::steady_clock::time_point lapFrom_;
};

// The points known to break an invariant today, with the fault they show.
// A failing point is known when each invariant it broke names one of the
// entry's `broke` texts and its step lies in from..to (a window: how many
// answers the spooler sends while a job is captured varies a little from
// run to run, so the points in it are not always the same). An entry that
// `always` fails and that no failing point matches any more fails the
// test: the fault is mended, take it off the list.
struct KnownFailure {
    Life life;
    Mode mode;
    const char* program;
    unsigned from, to;
    std::vector<const char*> broke;
    bool always;  // false: seen in some runs only (it depends on timing)
    const char* fault;
};
constexpr unsigned kWholeLife = 400;  // a window past every point of a life
// None today: the faults listed here are mended.
const std::vector<KnownFailure> kKnownFailures = {};

bool matches(const KnownFailure& k, Life life, Mode mode, const std::string& program, unsigned point,
             const std::vector<std::string>& broken) {
    if (k.life != life || k.mode != mode || k.program != program || point < k.from || point > k.to) return false;
    for (const std::string& b : broken) {
        bool named = false;
        for (const char* text : k.broke) named = named || b.find(text) != std::string::npos;
        if (!named) return false;
    }
    return true;
}

std::string lifeName(Life life) {
    switch (life) {
    case Life::release: return "release";
    case Life::remove: return "delete";
    case Life::cancel: return "cancel";
    case Life::preSpoolCheck: return "pre-spool check";
    case Life::keptForRoom: return "kept for room";
    case Life::handOver: return "hand-over";
    case Life::cups: return "CUPS";
    case Life::spoolerHeld: return "spooler-held release";
    case Life::lprRelease: return "LPR release";
    }
    return {};
}
std::string modeName(Mode mode) {
    switch (mode) {
    case Mode::kill: return "kill";
    case Mode::power: return "power cut";
    case Mode::machine: return "power cut of the machine";
    case Mode::torn: return "power cut of the machine, torn writes";
    }
    return {};
}

// QUORVEL_CRASH_SHARD=I/N: this run tries the points that fall to share I
// of N (counted from 1), so that N runs share them out. Unset or
// unreadable: every point.
std::pair<size_t, size_t> shard() {
    const char* text = std::getenv("QUORVEL_CRASH_SHARD");
    unsigned i = 0, n = 0;
    if (text && std::sscanf(text, "%u/%u", &i, &n) == 2 && n > 0 && i >= 1 && i <= n) return {i - 1, n};
    return {0, 1};
}

// QUORVEL_CRASH_ONLY=FROM-TO: of this run's points only those in FROM..TO
// (to look at one failure again). Unset: all.
// QUORVEL_CRASH_ONLY=@KIND[:END]#N: the one point of that kind (a step that
// other threads' steps move around from run to run), tried once.
// QUORVEL_CRASH_EVERY: every message between two durable steps is a point,
// not only the first and last of each kind. QUORVEL_CRASH_DUMP: the clean
// life's steps (with their names) and each broken life's log are printed as
// they come, with the port log on.
// QUORVEL_CRASH_SAMPLE=K: of the points one in K, chosen by their names
// and the mode (the cuts of the whole machine try a sample of the points
// the other modes try each). QUORVEL_CRASH_SEED_BASE=N: the torn mode's
// seeds are N's mix with each point's name (0 when unset), so that a
// failure's seed comes again with the point.
bool sampled(const std::string& name, Mode mode) {
    const char* text = std::getenv("QUORVEL_CRASH_SAMPLE");
    const unsigned long k = text ? std::strtoul(text, nullptr, 10) : 0;
    return k <= 1 || std::hash<std::string>{}(name + "/" + modeName(mode)) % k == 0;
}

unsigned long long seedOf(const std::string& name) {
    const char* text = std::getenv("QUORVEL_CRASH_SEED_BASE");
    const unsigned long long base = text ? std::strtoull(text, nullptr, 10) : 0;
    return (base ^ std::hash<std::string>{}(name)) & 0xffffffffffffull;
}

std::string pointByKind() {
    const char* text = std::getenv("QUORVEL_CRASH_ONLY");
    return text && text[0] == '@' ? std::string(text) : std::string();
}

bool chosen(unsigned point) {
    const char* text = std::getenv("QUORVEL_CRASH_ONLY");
    unsigned from = 0, to = 0;
    if (!text || std::sscanf(text, "%u-%u", &from, &to) != 2) return true;
    return point >= from && point <= to;
}

// A point of a life: its step's number in the clean life, and its name by
// the step's kind, the end of its detail and its count among the steps so
// named ("@send:spooler message#57", platform/crashpoint/CrashPoint.h), which
// stays with its step when other threads' steps come in another order.
struct Point {
    unsigned n = 0;
    std::string name;
    size_t share = 0;  // the runs of a shared-out life take share % runs
};

std::string kindOf(const std::string& what) { return what.substr(0, what.find(' ')); }
std::string detailOf(const std::string& what) {
    const size_t space = what.find(' ');
    return space == std::string::npos ? std::string() : what.substr(space + 1);
}

// Of a step's detail (a file's own name or a message's) the end that is the
// same in every life: a name made of a UUID or a temporary name
// ("Quo1A2B.tmp", ".UUID.quorvel.h.receiving") from the dot after it on.
std::string lastingEnd(const std::string& detail) {
    static const std::regex made("^\\.?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                                 "|Quo[0-9A-F]{1,4}\\.)");
    std::smatch m;
    if (!std::regex_search(detail, m, made)) return detail;
    const size_t dot = detail.find('.', size_t(m.position(1)) + 1);
    return dot == std::string::npos ? detail : detail.substr(dot);
}

// The name of step `n`: its kind, the lasting end of its detail and its
// count among the steps of that kind whose detail ends so (as the program
// counts them).
std::string nameOf(const std::map<unsigned, std::string>& steps, unsigned n) {
    const auto at = steps.find(n);
    if (at == steps.end()) return {};
    const std::string kind = kindOf(at->second), detail = lastingEnd(detailOf(at->second));
    unsigned count = 0;
    for (auto s = steps.begin(); s != steps.end() && s->first <= n; ++s)
        count += kindOf(s->second) == kind && detailOf(s->second).ends_with(detail);
    return "@" + kind + (detail.empty() ? "" : ":" + detail) + "#" + std::to_string(count);
}

// Steps that make something last (write, sync, rename, remove ...); the
// others tell a peer something (send, sent, answer).
bool durable(const std::string& what) {
    const std::string kind = kindOf(what);
    return kind != "send" && kind != "sent" && kind != "answer";
}

// The points of the clean life's steps first+1..last: every durable step,
// and of the messages between two durable steps the first and the last of
// each kind (in between, what is on disk is the same; only which of the
// like answers went out last differs). Each point's share of the runs comes
// from its name, so the runs' shares stay apart when a life passes a few
// steps more or fewer: like names one after the other go to runs in turn.
std::vector<Point> pointsOf(const std::map<unsigned, std::string>& steps, unsigned first, unsigned last) {
    const bool every = std::getenv("QUORVEL_CRASH_EVERY") != nullptr;  // every message too
    std::set<unsigned> picked;
    std::map<std::string, std::pair<unsigned, unsigned>> messages;  // of this stretch: first, last
    const auto endStretch = [&] {
        for (const auto& [what, ends] : messages) picked.insert({ends.first, ends.second});
        messages.clear();
    };
    for (auto s = steps.upper_bound(first); s != steps.end() && s->first <= last; ++s) {
        if (durable(s->second)) {
            endStretch();
            picked.insert(s->first);
        } else if (every) {
            picked.insert(s->first);
        } else {
            messages.try_emplace(s->second, s->first, s->first).first->second.second = s->first;
        }
    }
    endStretch();
    std::vector<Point> out;
    for (const unsigned n : picked) {
        Point p{n, nameOf(steps, n), 0};
        const size_t hash = p.name.rfind('#');
        p.share = std::hash<std::string>{}(p.name.substr(0, hash)) + std::stoul(p.name.substr(hash + 1));
        out.push_back(std::move(p));
    }
    return out;
}

// A life's clean run and the stretch of its steps that are the life's
// points, with the run's CUPS scheduler in the CUPS life. run() skips the
// test where the life cannot be tried here and fails it where the clean
// life broke.
struct CleanLife {
    std::optional<CupsSide> cups;
    Result result;
    unsigned first = 0, last = 0;

    ~CleanLife() { gCups = nullptr; }

    void run(Life life, Mode mode, const std::string& program) {
        if (life == Life::keptForRoom && ::geteuid() != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
        if (life == Life::lprRelease && (::geteuid() != 0 || !fs::exists("/usr/sbin/lpd")))
            GTEST_SKIP() << "LPRng's lpd cannot run here (needs root and /usr/sbin/lpd)";
        if (life == Life::cups) {
            const std::string why = cups.emplace().start();
            if (!why.empty()) GTEST_SKIP() << why;
            gCups = &*cups;
        }
        {
            OneLife once(life, mode, program, 0);
            result = once.run();
        }
        const Result& clean = result;
        if (!clean.machine.empty())
            FAIL() << "the machine, not a broken invariant: " << clean.machine << " (the clean life of " << program
                   << " in the " << lifeName(life) << " life)\n"
                   << ::testing::PrintToString(clean.broken) << "\n" << clean.log;
        ASSERT_TRUE(clean.broken.empty()) << "the clean life broke: " << ::testing::PrintToString(clean.broken)
                                          << "\n" << clean.log;
        ASSERT_TRUE(life != Life::keptForRoom || clean.kept) << "the clean life's job was not kept for room\n"
                                                             << clean.log;
        // The points the chain passes before the life begins (starts, the
        // queue's set-up) are the same in every run: the life's are the ones after.
        first = clean.startedAt;
        if (life == Life::remove || life == Life::handOver || life == Life::lprRelease)
            first = std::max(first, clean.heldAt);
        last = life == Life::preSpoolCheck || life == Life::cups ? std::max(first + 1, clean.heldAt) : clean.total;
    }
};

// Every point of `program` in one life: the release life from the print
// on, the delete life only after the hold (before it both are the same),
// the release with the pre-spool check and the print through CUPS up to the
// hold (after it, it is the release).
void tryEveryPoint(Life life, Mode mode, const std::string& program) {
    CleanLife base;
    base.run(life, mode, program);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const Result& clean = base.result;
    const unsigned first = base.first, last = base.last;
    const auto [index, runs] = shard();
    std::vector<Point> points = pointsOf(clean.steps, first, last), mine;
    const size_t all = points.size();
    for (Point& p : points)
        if (p.share % runs == index && chosen(p.n) && sampled(p.name, mode)) mine.push_back(std::move(p));
    std::cout << program << ", " << lifeName(life) << " life, " << modeName(mode) << ": steps " << first + 1 << ".."
              << last << " of " << clean.total << ", " << all << " points";
    if (runs > 1)
        std::cout << ", of which this run tries " << mine.size() << " (share " << index + 1 << " of " << runs << ")";
    std::cout << std::endl;
    points = std::move(mine);
    if (std::getenv("QUORVEL_CRASH_DUMP"))
        for (const auto& [n, what] : clean.steps)
            std::cout << "    step " << n << ": " << what << " (" << nameOf(clean.steps, n) << ")" << std::endl;
    // One point by its name: its number in the clean life, where it has one.
    const std::string byKind = pointByKind();
    if (!byKind.empty()) {
        Point one{0, byKind, 0};
        for (const auto& [n, what] : clean.steps)
            if (nameOf(clean.steps, n) == byKind) one.n = n;
        points = {one};
    }

    std::map<unsigned, Result> failing, machineFailed;
    std::map<unsigned, std::string> replay;  // a failing point's variables, to try it alone again
    for (const Point& point : points) {
        const auto began = std::chrono::steady_clock::now();
        Result r;
        const unsigned long long seed = seedOf(point.name);
        {
            OneLife once(life, mode, program, 0, point.name, seed);
            once.startsAfter(clean.startLines);
            r = once.run();
        }
        if (!byKind.empty()) {
            EXPECT_FALSE(r.killedAt.empty()) << "no step " << byKind << " of " << program;
        }
        std::string broke;
        for (const std::string& b : r.broken) broke += (broke.empty() ? "" : "; ") + b;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        const std::string seeded = mode == Mode::torn ? " seed " + std::to_string(seed) : std::string();
        std::cout << "  " << program << " point " << point.n << " " << point.name << seeded << " killed at "
                  << (r.killedAt.empty() ? "-" : r.killedAt) << ": "
                  << (r.machine.empty() ? "" : "the machine: " + r.machine + (broke.empty() ? "" : "; "))
                  << (broke.empty() ? (r.machine.empty() ? "ok" : "") : broke) << " ["
                  << took.count() / 1000.0 << " s: " << r.took << "]" << std::endl;
        if (!broke.empty() && std::getenv("QUORVEL_CRASH_DUMP")) std::cout << r.log << std::endl;
        if (!broke.empty()) {
            replay[point.n] = "QUORVEL_CRASH_ONLY='" + point.name + "'";
            if (mode == Mode::torn) {
                const char* base = std::getenv("QUORVEL_CRASH_SEED_BASE");
                replay[point.n] += " QUORVEL_CRASH_SEED_BASE=" + std::string(base ? base : "0") + " (seed " +
                                   std::to_string(seed) + ")";
            }
        }
        if (!r.machine.empty())
            machineFailed[point.n] = std::move(r);
        else if (!broke.empty())
            failing[point.n] = std::move(r);
    }
    // Told apart from a broken invariant in the first line: what broke
    // while the machine failed the life is shown, not judged.
    for (const auto& [point, r] : machineFailed)
        ADD_FAILURE() << "the machine, not a broken invariant: " << r.machine << " (" << program << " point " << point
                      << " in the " << lifeName(life) << " life, " << modeName(mode) << ")\n"
                      << "what broke meanwhile: " << ::testing::PrintToString(r.broken) << "\n" << r.log;
    for (const KnownFailure& k : kKnownFailures) {
        if (k.life != life || k.mode != mode || k.program != program || !k.always) continue;
        // Its window may lie in another run's share.
        if (std::none_of(points.begin(), points.end(), [&](const Point& p) { return p.n >= k.from && p.n <= k.to; }))
            continue;
        bool seen = false;
        for (const auto& [point, r] : failing) seen = seen || matches(k, life, mode, program, point, r.broken);
        EXPECT_TRUE(seen) << program << " in the " << lifeName(life) << " life, steps " << k.from << ".." << k.to
                          << ": no point fails any more (" << k.fault << "); take it off the list";
    }
    for (const auto& [point, r] : failing) {
        bool known = false;
        for (const KnownFailure& k : kKnownFailures)
            known = known || matches(k, life, mode, program, point, r.broken);
        EXPECT_TRUE(known) << program << " point " << point << " in the " << lifeName(life) << " life ("
                           << modeName(mode) << "): " << ::testing::PrintToString(r.broken) << "\nagain alone: "
                           << replay[point] << "\n" << r.log;
    }
}

// QUORVEL_CRASH_FIRSTS=N: the second-fault suites take N of a life's
// points as first points, spread evenly over it (3 when unset), dealt out
// over the runs as QUORVEL_CRASH_SHARD says; QUORVEL_CRASH_ONLY='@...' takes
// that one. Of each first point's restart one step is tried as the second
// point, chosen by the first's name, or each with QUORVEL_CRASH_EVERY_SECOND;
// QUORVEL_CRASH_THEN_ONLY='@...' tries that one.
std::vector<Point> firstPoints(const std::map<unsigned, std::string>& steps, std::vector<Point> points) {
    // Durable steps: a message's count moves with the spooler's answers, so
    // that a message point may fall in the set-up of a life.
    std::vector<Point> lasting;
    for (const Point& p : points)
        if (durable(steps.at(p.n))) lasting.push_back(p);
    const std::string byKind = pointByKind();
    if (!lasting.empty() && byKind.empty()) points = std::move(lasting);
    const char* text = std::getenv("QUORVEL_CRASH_FIRSTS");
    const size_t n = std::min(points.size(), size_t(text ? std::strtoul(text, nullptr, 10) : 3));
    const auto [index, runs] = shard();
    std::vector<Point> out;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = (2 * i + 1) * points.size() / (2 * n);  // the middle of each n-th
        if (i % runs == index) out.push_back(points[at]);
    }
    if (!byKind.empty()) {
        Point one{0, byKind, 0};
        for (const Point& p : points)
            if (p.name == byKind) one = p;
        out = {one};
    }
    return out;
}

std::vector<Point> secondPoints(const std::map<unsigned, std::string>& restart, const std::string& first) {
    std::vector<Point> all = restart.empty() ? std::vector<Point>{} : pointsOf(restart, 0, restart.rbegin()->first);
    const char* only = std::getenv("QUORVEL_CRASH_THEN_ONLY");
    if (only && *only) return {Point{0, only, 0}};
    if (all.empty() || std::getenv("QUORVEL_CRASH_EVERY_SECOND")) return all;
    return {all[std::hash<std::string>{}(first) % all.size()]};
}

// A second fault in the recovery from the first: for each first point
// (firstPoints), its life shows the steps of the program's restart; then
// the life runs again with one of them (secondPoints) as a second point
// of the same mode, and is checked as any other. The first point's own
// life is checked too.
void trySecondFaults(Life life, Mode mode, const std::string& program) {
    CleanLife base;
    base.run(life, mode, program);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    const Result& clean = base.result;
    const std::vector<Point> firsts = firstPoints(clean.steps, pointsOf(clean.steps, base.first, base.last));
    std::cout << program << ", " << lifeName(life) << " life, " << modeName(mode) << ", second faults: "
              << firsts.size() << " first points" << std::endl;
    const auto tell = [&](const std::string& points, const Result& r, std::chrono::steady_clock::time_point began) {
        std::string broke;
        for (const std::string& b : r.broken) broke += (broke.empty() ? "" : "; ") + b;
        std::cout << "  " << program << " " << points << " killed at " << (r.killedAt.empty() ? "-" : r.killedAt)
                  << ": " << (r.machine.empty() ? "" : "the machine: " + r.machine + "; ")
                  << (broke.empty() ? "ok" : broke) << " [" << seconds(began, std::chrono::steady_clock::now())
                  << " s: " << r.took << "]" << std::endl;
        if (!r.machine.empty())
            ADD_FAILURE() << "the machine, not a broken invariant: " << r.machine << " (" << program << " " << points
                          << " in the " << lifeName(life) << " life, " << modeName(mode) << ")\n"
                          << "what broke meanwhile: " << ::testing::PrintToString(r.broken) << "\n" << r.log;
    };
    const auto known = [&](const Point& point, const Result& r) {
        if (r.broken.empty()) return true;
        for (const KnownFailure& k : kKnownFailures)
            if (matches(k, life, mode, program, point.n, r.broken)) return true;
        return false;
    };
    for (const Point& point : firsts) {
        const unsigned long long seed = seedOf(point.name);
        auto began = std::chrono::steady_clock::now();
        Result learned;
        {
            OneLife once(life, mode, program, 0, point.name, seed);
            once.startsAfter(clean.startLines);
            learned = once.run();
        }
        tell("point " + point.name, learned, began);
        EXPECT_TRUE(!learned.machine.empty() || known(point, learned))
            << program << " point " << point.name << " in the " << lifeName(life) << " life (" << modeName(mode)
            << "): " << ::testing::PrintToString(learned.broken) << "\nagain alone: QUORVEL_CRASH_ONLY='" << point.name
            << "'\n" << learned.log;
        for (const Point& second : secondPoints(learned.restart, point.name)) {
            began = std::chrono::steady_clock::now();
            Result r;
            {
                OneLife once(life, mode, program, 0, point.name, seed);
                once.then(second.name);
                once.startsAfter(clean.startLines);
                r = once.run();
            }
            tell("point " + point.name + " then " + second.name, r, began);
            EXPECT_TRUE(!r.machine.empty() || known(point, r))
                << program << " point " << point.name << " then " << second.name << " in the " << lifeName(life)
                << " life (" << modeName(mode) << "): " << ::testing::PrintToString(r.broken)
                << "\nagain alone: QUORVEL_CRASH_ONLY='" << point.name << "' QUORVEL_CRASH_THEN_ONLY='" << second.name
                << "'\n" << r.log;
        }
    }
}

// Each life's second faults in one mode, in the program whose restart's
// settling matters most there.
#define EVERY_RECOVERY(Suite, mode)                                                                                  \
    TEST(Suite, QuorvelsrvThroughARelease) { trySecondFaults(Life::release, Mode::mode, "quorvelsrv"); }             \
    TEST(Suite, SpoolerdThroughARelease) { trySecondFaults(Life::release, Mode::mode, "spoolerd"); }                 \
    TEST(Suite, MonitorHostThroughARelease) { trySecondFaults(Life::release, Mode::mode, "monitorhost"); }           \
    TEST(Suite, QuorvelsrvThroughADelete) { trySecondFaults(Life::remove, Mode::mode, "quorvelsrv"); }               \
    TEST(Suite, SpoolerdThroughACancel) { trySecondFaults(Life::cancel, Mode::mode, "spoolerd"); }                   \
    TEST(Suite, QuorvelsrvThroughACancel) { trySecondFaults(Life::cancel, Mode::mode, "quorvelsrv"); }               \
    TEST(Suite, QuorvelsrvThroughAPreSpoolCheck) { trySecondFaults(Life::preSpoolCheck, Mode::mode, "quorvelsrv"); } \
    TEST(Suite, QuorvelsrvThroughAKeptForRoom) { trySecondFaults(Life::keptForRoom, Mode::mode, "quorvelsrv"); }     \
    TEST(Suite, OtherQuorvelsrvThroughAHandOver) { trySecondFaults(Life::handOver, Mode::mode, kOtherService); }     \
    TEST(Suite, SpoolerdThroughACupsPrint) { trySecondFaults(Life::cups, Mode::mode, "spoolerd"); }                  \
    TEST(Suite, QuorvelsrvThroughASpoolerRelease) { trySecondFaults(Life::spoolerHeld, Mode::mode, "quorvelsrv"); } \
    TEST(Suite, QuorvelsrvThroughALprRelease) { trySecondFaults(Life::lprRelease, Mode::mode, "quorvelsrv"); }

EVERY_RECOVERY(RecoveryCrash, kill)
EVERY_RECOVERY(RecoveryPowerCut, power)

// Each life of each program, in one mode: the suite's tests.
#define EVERY_LIFE(Suite, mode)                                                                                      \
    TEST(Suite, QuorvelsrvThroughARelease) { tryEveryPoint(Life::release, Mode::mode, "quorvelsrv"); }               \
    TEST(Suite, SpoolerdThroughARelease) { tryEveryPoint(Life::release, Mode::mode, "spoolerd"); }                   \
    TEST(Suite, MonitorHostThroughARelease) { tryEveryPoint(Life::release, Mode::mode, "monitorhost"); }             \
    TEST(Suite, QuorvelsrvThroughADelete) { tryEveryPoint(Life::remove, Mode::mode, "quorvelsrv"); }                 \
    TEST(Suite, SpoolerdThroughADelete) { tryEveryPoint(Life::remove, Mode::mode, "spoolerd"); }                     \
    TEST(Suite, MonitorHostThroughADelete) { tryEveryPoint(Life::remove, Mode::mode, "monitorhost"); }               \
    TEST(Suite, QuorvelsrvThroughACancel) { tryEveryPoint(Life::cancel, Mode::mode, "quorvelsrv"); }                 \
    TEST(Suite, SpoolerdThroughACancel) { tryEveryPoint(Life::cancel, Mode::mode, "spoolerd"); }                     \
    TEST(Suite, MonitorHostThroughACancel) { tryEveryPoint(Life::cancel, Mode::mode, "monitorhost"); }               \
    TEST(Suite, QuorvelsrvThroughAPreSpoolCheck) { tryEveryPoint(Life::preSpoolCheck, Mode::mode, "quorvelsrv"); }   \
    TEST(Suite, SpoolerdThroughAPreSpoolCheck) { tryEveryPoint(Life::preSpoolCheck, Mode::mode, "spoolerd"); }       \
    TEST(Suite, MonitorHostThroughAPreSpoolCheck) { tryEveryPoint(Life::preSpoolCheck, Mode::mode, "monitorhost"); } \
    TEST(Suite, QuorvelsrvThroughAKeptForRoom) { tryEveryPoint(Life::keptForRoom, Mode::mode, "quorvelsrv"); }       \
    TEST(Suite, SpoolerdThroughAKeptForRoom) { tryEveryPoint(Life::keptForRoom, Mode::mode, "spoolerd"); }           \
    TEST(Suite, MonitorHostThroughAKeptForRoom) { tryEveryPoint(Life::keptForRoom, Mode::mode, "monitorhost"); }     \
    TEST(Suite, QuorvelsrvThroughAHandOver) { tryEveryPoint(Life::handOver, Mode::mode, "quorvelsrv"); }             \
    TEST(Suite, OtherQuorvelsrvThroughAHandOver) { tryEveryPoint(Life::handOver, Mode::mode, kOtherService); }       \
    TEST(Suite, QuorvelsrvThroughACupsPrint) { tryEveryPoint(Life::cups, Mode::mode, "quorvelsrv"); }                \
    TEST(Suite, SpoolerdThroughACupsPrint) { tryEveryPoint(Life::cups, Mode::mode, "spoolerd"); }                    \
    TEST(Suite, MonitorHostThroughACupsPrint) { tryEveryPoint(Life::cups, Mode::mode, "monitorhost"); }            \
    TEST(Suite, QuorvelsrvThroughASpoolerRelease) { tryEveryPoint(Life::spoolerHeld, Mode::mode, "quorvelsrv"); }  \
    TEST(Suite, SpoolerdThroughASpoolerRelease) { tryEveryPoint(Life::spoolerHeld, Mode::mode, "spoolerd"); }      \
    TEST(Suite, QuorvelsrvThroughALprRelease) { tryEveryPoint(Life::lprRelease, Mode::mode, "quorvelsrv"); }

EVERY_LIFE(CrashPoint, kill)
EVERY_LIFE(PowerCut, power)
EVERY_LIFE(MachineCut, machine)
EVERY_LIFE(TornWrite, torn)

}  // namespace
