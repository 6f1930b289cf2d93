// spoolctl against a running spooler: ports, printers, printing as a user,
// jobs, waiting and stopping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/spooler/tests/SpoolerTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

namespace spoolertest {
namespace {

struct Run {
    int code = -1;
    std::string out;
};

Run spoolctl(const std::string& args) {
    const std::string cmd = quorvel::testing::SpoolerDaemon::spoolctlPath().string() + " --root '" +
                            platform::paths::root().string() + "' " + args + " 2>&1";
    Run r;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

using SpoolctlTest = SpoolerTest;

// A paused printer on a raw port, and a file of one byte to print to it.
std::filesystem::path pausedPrinterAndFile(const std::string& printer, const std::string& file) {
    EXPECT_EQ(spoolctl("add-port X --host 127.0.0.1 --port 9").code, 0);
    EXPECT_EQ(spoolctl("add-printer '" + printer + "' --port X").code, 0);
    EXPECT_EQ(spoolctl("pause-printer '" + printer + "'").code, 0);
    const auto input = platform::paths::root() / file;
    std::ofstream(input) << "x";
    return input;
}

TEST_F(SpoolctlTest, SetsUpAPrinterPrintsAndFollowsTheJob) {
    auto r = spoolctl("add-port 'C:\\out\\tool.prn' --monitor 'Local Port'");
    ASSERT_EQ(r.code, 0) << r.out;
    r = spoolctl("add-printer Tool --port 'C:\\out\\tool.prn' --location 'Lab'");
    ASSERT_EQ(r.code, 0) << r.out;
    r = spoolctl("printers");
    EXPECT_NE(r.out.find("Tool\tC:\\out\\tool.prn\tGeneric / Text Only\tready\t0"), std::string::npos) << r.out;
    r = spoolctl("pause-printer Tool");
    ASSERT_EQ(r.code, 0) << r.out;

    const auto input = platform::paths::root() / "input.txt";
    std::ofstream(input) << "printed by the tool\n";
    r = spoolctl("print Tool '" + input.string() + "' --user 4242 --session 3 --pages 2 --document Memo");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(id.empty());
    r = spoolctl("jobs Tool");
    EXPECT_NE(r.out.find(id + "\tTool\tqueued\t20\t2\t4242\tMemo"), std::string::npos) << r.out;
    r = spoolctl("job " + id);
    EXPECT_NE(r.out.find("session: 3"), std::string::npos) << r.out;
    r = spoolctl("wait " + id + " --timeout 1");
    EXPECT_EQ(r.code, 2) << r.out;
    r = spoolctl("resume-printer Tool");
    ASSERT_EQ(r.code, 0) << r.out;
    r = spoolctl("wait " + id + " --timeout 60");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "printed\n");
    EXPECT_EQ(readFile(fileOfPort("tool.prn")), "printed by the tool\n");

    EXPECT_EQ(spoolctl("job 99999").code, 1);
    EXPECT_EQ(spoolctl("frobnicate").code, 2);
    EXPECT_EQ(spoolctl("print Nowhere '" + input.string() + "'").code, 1);
}

// What goes wrong is said in words: the printer named, a folder called one.
TEST_F(SpoolctlTest, FailuresAreSaidInWords) {
    const auto input = pausedPrinterAndFile("Office", "doc.txt");
    struct Case {
        std::string args;
        int code;
        std::string says;
    };
    const std::string folder = platform::paths::root().string();
    const std::string socket = (platform::paths::runDir() / "spooler.sock").string();
    const Case cases[] = {
        {"print Ofice '" + input.string() + "'", 1,
         "spoolctl: there is no printer \"Ofice\" (OpenPrinter: error 1801); 'spoolctl printers' lists them\n"},
        {"jobs Ofice", 1, "there is no printer \"Ofice\" (OpenPrinter: error 1801)"},
        {"purge Ofice", 1, "there is no printer \"Ofice\""},
        {"cups-offer Ofice", 1, "spoolctl: there is no printer \"Ofice\"\n"},
        {"cups-withdraw Ofice", 1, "spoolctl: there is no printer \"Ofice\"\n"},
        {"add-monitor Bogus /etc/hostname", 1,
         "spoolctl: monitor \"Bogus\" not added: /etc/hostname: the file is there but is no library"},
        {"add-monitor Bogus /nonexistent/monitor.so", 1,
         "spoolctl: monitor \"Bogus\" not added: /nonexistent/monitor.so: there is no such file"},
        {"print Office '" + folder + "'", 1, "spoolctl: cannot print " + folder + ": it is a folder, not a file\n"},
        {"print Office /dev/null", 1,
         "spoolctl: cannot print /dev/null: it is a character device, not a regular file\n"},
        {"print Office '" + socket + "'", 1,
         "spoolctl: cannot print " + socket + ": it is a socket, not a regular file\n"},
        {"delete-port X", 1,
         "spoolctl: port \"X\" is in use (DeletePort: error 170): printer \"Office\" prints to it; delete it or give "
         "it another port first\n"},
        // The options' other spelling, and a file name that looks like an option.
        {"print Office '" + input.string() + "' --pages=2 --document=Memo", 0, ""},
        {"print Office -- '" + input.string() + "'", 0, ""},
    };
    for (const Case& c : cases) {
        const auto r = spoolctl(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
    const auto jobs = spoolctl("jobs Office");
    EXPECT_NE(jobs.out.find("\tOffice\tqueued\t1\t2\t"), std::string::npos) << jobs.out;  // --pages=2
}

// A port in use is found in a printer's port list however it is spelt
// there: blanks after the comma, any case.
TEST_F(SpoolctlTest, APortInUseNamesThePrinterWhoseListHoldsIt) {
    ASSERT_EQ(spoolctl("add-port X --host 127.0.0.1 --port 9").code, 0);
    ASSERT_EQ(spoolctl("add-port Y --host 127.0.0.1 --port 9").code, 0);
    ASSERT_EQ(spoolctl("add-printer Shared --port 'y, x'").code, 0);
    const auto r = spoolctl("delete-port X");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("printer \"Shared\" prints to it"), std::string::npos) << r.out;
}

// A refusal says what was refused and why, and a job whose port fails says
// why it shows an error.
TEST_F(SpoolctlTest, RefusalsAndJobErrorsSayWhy) {
    ASSERT_EQ(spoolctl("add-port X --host 127.0.0.1 --port 9").code, 0);
    ASSERT_EQ(spoolctl("add-printer Office --port X").code, 0);
    const auto input = platform::paths::root() / "doc.txt";
    std::ofstream(input) << "x";
    auto r = spoolctl("print Office '" + input.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    // Nothing listens on port 9: the job shows an error, with its reason (in
    // the same answer: the spooler tries again, which clears the error).
    std::string shown;
    ASSERT_TRUE(quorvel::testing::eventually([&] {
        shown = spoolctl("job " + id).out;
        return shown.find("status: error") != std::string::npos;
    })) << shown;
    EXPECT_NE(shown.find("error: the spooler could not hand the job to its port \"X\""), std::string::npos) << shown;

    // Nobody may delete the printer.
    ASSERT_EQ(platform::spooler::setPrinterSecurity(u"Office", platform::spooler::DACL_SECURITY_INFORMATION,
                                                    u"D:(A;;SWRC;;;WD)(A;;RCWD;;;SY)"),
              0u);
    r = spoolctl("delete-printer Office");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("was refused (error 5): the security of the printer or the spooler does not give uid"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Access is denied."), std::string::npos) << r.out;
}

// The sockets a process holds open.
int socketsOf(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// spoolerd ending while a job is waited for is not the job's deletion,
// however it ends (a stop leaves no socket, a kill leaves one nobody serves):
// wait says spoolerd stopped, with an exit status of its own; while it is
// away the job's commands say it is not running, as `jobs` does, not "no
// job"; the job is there again once spoolerd runs.
TEST_F(SpoolctlTest, ASpoolerThatStopsOrIsAwayIsNotAJobThatIsGone) {
    struct Ending {
        const char* name;
        std::function<void(quorvel::testing::SpoolerDaemon&)> end;
    };
    const Ending endings[] = {
        {"spoolctl stop",
         [](quorvel::testing::SpoolerDaemon& d) {
             EXPECT_EQ(spoolctl("stop").code, 0);
             EXPECT_TRUE(quorvel::testing::eventually([&] { return !d.running(); }));
         }},
        {"SIGTERM", [](quorvel::testing::SpoolerDaemon& d) { d.stop(); }},
        {"SIGKILL", [](quorvel::testing::SpoolerDaemon& d) { d.kill(); }},
    };
    const auto input = pausedPrinterAndFile("P", "input.txt");
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        auto r = spoolctl("print P '" + input.string() + "'");
        ASSERT_EQ(r.code, 0) << r.out;
        const std::string id = r.out.substr(0, r.out.find('\n'));
        const auto output = platform::paths::root() / ("wait-" + id + ".out");
        auto wait = client::testing::startChild({quorvel::testing::SpoolerDaemon::spoolctlPath().string(), "--root",
                                                 platform::paths::root().string(), "wait", id},
                                                output);
        ASSERT_TRUE(wait.valid());
        // Two connections at once: the job's printer and its change
        // notification, so it has found the job and waits for it.
        ASSERT_TRUE(quorvel::testing::eventually([&] { return socketsOf(wait.id()) >= 2; }));
        ending.end(*spooler_);
        ASSERT_EQ(wait.wait(std::chrono::minutes(2)), 0u);
        const std::string said = client::testing::readText(output);
        EXPECT_EQ(wait.exitCode(), 3u) << said;
        EXPECT_NE(said.find("spoolctl: spoolerd stopped before job " + id + " ended: the job was not deleted"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("deleted\n"), std::string::npos) << said;

        for (const char* command : {"job", "wait", "cancel", "pause", "resume", "restart"}) {
            r = spoolctl(std::string(command) + " " + id);
            EXPECT_EQ(r.code, 3) << command << ": " << r.out;
            EXPECT_NE(r.out.find("spoolerd is not running: nothing serves"), std::string::npos) << command << ": "
                                                                                               << r.out;
            EXPECT_EQ(r.out.find("no job"), std::string::npos) << command << ": " << r.out;
        }

        startSpooler();
        r = spoolctl("job " + id);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("id: " + id + "\nprinter: P\n"), std::string::npos) << r.out;
    }
}

// A spoolerd lost after it listed the printers is not a printer without
// jobs: each connection spoolctl makes after the listing's two is refused
// (by strace's fault injection), as when spoolerd stops right then.
TEST_F(SpoolctlTest, JobsOfASpoolerLostAfterTheListingAreNotAnEmptyList) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/strace";
    pausedPrinterAndFile("P", "input.txt");
    // LeakSanitizer cannot run under ptrace: a sanitized spoolctl leaves it off.
    const std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                            "/usr/bin/strace -f -o /dev/null -e trace=connect "
                            "-e inject=connect:error=ECONNREFUSED:when=3+ " +
                            quorvel::testing::SpoolerDaemon::spoolctlPath().string() + " --root '" +
                            platform::paths::root().string() + "' jobs 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    if (out.find("PTRACE") != std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << out;
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 3) << out;
    EXPECT_NE(out.find("spoolctl: OpenPrinter(P) failed (error 1722): spoolerd is not running"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("ID\tPRINTER"), std::string::npos) << out;
}

// A cancel or purge the spooler cannot write to disk fails and says what
// that leaves and what to do.
TEST_F(SpoolctlTest, ACancelOrPurgeTheFullDiskRefusesSaysWhatItLeaves) {
    const auto disk = spoolOnSmallDisk();
    if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    const auto input = pausedPrinterAndFile("P", "input.txt");
    auto r = spoolctl("print P '" + input.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    ASSERT_TRUE(fillDisk(platform::paths::spoolDir()));
    const std::string diskFull = win::describeError(win::ERROR_DISK_FULL);
    const struct {
        std::string command;
        std::string says;
    } cases[] = {
        {"cancel " + id,
         "spoolctl: the cancel of job " + id + " is not on disk (" + diskFull +
             "): the job is stopped and does not print while the spooler runs, but a restart would take it in "
             "again; cancel it again once the spool folder can be written\n"},
        {"purge P",
         "spoolctl: SetPrinter failed: " + diskFull +
             "\nspoolctl: jobs whose cancel is not on disk are stopped and do not print while the spooler runs, "
             "but a restart would take them in again; purge again once the spool folder can be written\n"},
    };
    for (const auto& c : cases) {
        r = spoolctl(c.command);
        EXPECT_EQ(r.code, 1) << c.command;
        EXPECT_EQ(r.out, c.says) << c.command;
    }
    std::filesystem::remove(platform::paths::spoolDir() / "filler");
    EXPECT_EQ(spoolctl("purge P").code, 0);
}

// The whole document spooled and its port already writing it, the spool
// folder fills before the job's end is written: spoolerd cannot confirm the
// document, yet the port goes on and prints it. `spoolctl print` does not
// say it failed (a user told so prints again and gets two copies): the end
// is not known (exit 3, with the job id), or the job has printed (exit 0).
TEST_F(SpoolctlTest, ADocumentWhoseEndCannotBeWrittenWhileItsPortPrintsItIsNotSaidFailed) {
    const auto disk = spoolOnSmallDisk();
    if (!disk) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    addFilePort("end.prn");
    ASSERT_EQ(spoolctl("add-printer P --port 'C:\\out\\end.prn'").code, 0);
    const std::string report(64 * 1024, 'r');
    const auto pipe = platform::paths::root() / "report";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Read and write: the open does not wait for the reader.
    const int data = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(data, 0);
    auto printed = std::async(std::launch::async, [&] { return spoolctl("print P '" + pipe.string() + "'"); });
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (size_t sent = 0; sent < report.size() && std::chrono::steady_clock::now() < until;) {
        const ssize_t n = ::write(data, report.data() + sent, report.size() - sent);
        if (n > 0) sent += size_t(n);
        pollfd room{data, POLLOUT, 0};
        if (n <= 0) (void)::poll(&room, 1, 100);
    }
    // The port has every byte while the document is still open.
    const bool written = quorvel::testing::eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(fileOfPort("end.prn"), ec) == report.size();
    }, 60s);
    const bool full = written && fillDisk(platform::paths::spoolDir());
    ::close(data);
    const auto r = printed.get();
    ASSERT_TRUE(written) << spooler_->log();
    ASSERT_TRUE(full);
    EXPECT_NE(r.code, 1) << r.out;
    EXPECT_EQ(r.out.find("EndDocPrinter failed: " + win::describeError(win::ERROR_DISK_FULL) + "\n"),
              std::string::npos) << r.out;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    EXPECT_FALSE(id.empty()) << r.out;
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << r.out;
    if (r.code == 3) {
        EXPECT_NE(r.out.find("yet its port has the job and goes on with it: whether it prints is not known"),
                  std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.code, 0) << r.out;
    }
    // And it prints, once.
    std::filesystem::remove(platform::paths::spoolDir() / "filler");
    EXPECT_TRUE(quorvel::testing::eventually([&] { return spoolctl("jobs P").out.find("\tP\t") == std::string::npos; }))
        << spoolctl("jobs P").out;
    EXPECT_EQ(readFile(fileOfPort("end.prn")), report);
}

TEST_F(SpoolctlTest, CancelledJobWaitsAsDeletedAndStopEndsTheSpooler) {
    const auto input = pausedPrinterAndFile("P", "input.txt");
    auto r = spoolctl("print P '" + input.string() + "'");
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(spoolctl("cancel " + id).code, 0);
    r = spoolctl("wait " + id);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "deleted\n");
    r = spoolctl("ports");
    EXPECT_NE(r.out.find("X\tTCPMON.DLL\tStandard TCP/IP Port"), std::string::npos) << r.out;
    ASSERT_EQ(spoolctl("stop").code, 0);
    quorvel::testing::eventually([&] { return !spooler_->running(); });
    EXPECT_FALSE(sp::spoolerRunning());
    // Stopping it again: what stop is for holds, and it says why nothing was done.
    r = spoolctl("stop");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("spoolerd is not running"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
}

// spoolerd killed while it ends the document of `spoolctl print` (a crash
// point right before its answer, or before the job's last record is
// written): print finds out what became of the job once spoolerd answers
// again, or says it is not known.
class SpoolctlPrintEnd : public SpoolctlTest {
protected:
    void SetUp() override {}
    void TearDown() override {
        ::unsetenv("QUORVEL_CRASH_STEPS");
        ::unsetenv("QUORVEL_CRASH_POINT");
    }
};

TEST_F(SpoolctlPrintEnd, SaysWhetherTheSpoolerKeptTheJob) {
    const std::string report(256 * 1024, 'r');
    startSpooler();
    if (HasFatalFailure()) return;
    pausedPrinterAndFile("P", "unused.txt");
    spooler_->stop();

    enum class At { answer, lastRecord };
    struct Case {
        const char* name;
        At at;
        bool restart;
        int code;
        const char* says;
        bool kept;  // the job is in the spooler afterwards
    };
    const Case cases[] = {
        {"answer, spoolerd back", At::answer, true, 0, "it kept job", true},
        {"record, spoolerd back", At::lastRecord, true, 1, "the document is not printed", false},
        {"answer, spoolerd away", At::answer, false, 3, "whether it kept the job is not known", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The job's two records are written one after the other: the print
        // reads a pipe that is filled only once the first record (the
        // StartDoc's) is on disk, so the EndDoc's is the job's second, and
        // the point is named by its kind (CrashPoint.h), not by a number
        // that other steps move.
        const std::string tag = std::to_string(&c - cases);
        const auto file = platform::paths::root() / ("crash-" + tag + ".txt");
        ::setenv("QUORVEL_CRASH_STEPS", file.c_str(), 1);
        ::setenv("QUORVEL_CRASH_POINT",
                 c.at == At::answer ? "spoolerd:@answer:EndDoc#1" : "spoolerd:@create:.SHD.tmp#2", 1);
        startSpooler();
        if (HasFatalFailure()) return;
        const auto pipe = platform::paths::root() / ("report-" + tag);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        // Read and write: the open does not wait for the reader (nor a
        // write for one, bounded below).
        const int data = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(data, 0);
        auto printed = std::async(std::launch::async, [&] {
            return spoolctl("print P '" + pipe.string() + "'" + (c.restart ? "" : " --reconnect 2"));
        });
        const bool firstRecord =
            quorvel::testing::eventually([&] { return readFile(file).find(".SHD\n") != std::string::npos; }, 60s);
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (size_t sent = 0; firstRecord && sent < report.size() && std::chrono::steady_clock::now() < until;) {
            const ssize_t n = ::write(data, report.data() + sent, report.size() - sent);
            if (n > 0) sent += size_t(n);
            pollfd room{data, POLLOUT, 0};
            if (n <= 0) (void)::poll(&room, 1, 100);
        }
        ::close(data);
        ASSERT_TRUE(firstRecord) << readFile(file);
        ASSERT_TRUE(quorvel::testing::eventually([&] { return !spooler_->running(); }, 60s)) << readFile(file);
        const std::string killed = readFile(file);
        const size_t at = killed.find(c.at == At::answer ? "answer\tEndDoc\tkilled" : ".SHD.tmp\tkilled");
        ASSERT_NE(at, std::string::npos) << killed;
        ASSERT_NE(killed.substr(0, at).find(".SHD\n"), std::string::npos) << "the first record came first";
        if (c.restart) {
            ASSERT_TRUE(spooler_->start()) << spooler_->log();
        }
        const auto r = printed.get();
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
        const std::string id = r.out.substr(0, r.out.find('\n'));
        if (c.code != 1) {
            EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << r.out;
        }
        if (!c.restart) {
            ASSERT_TRUE(spooler_->start()) << spooler_->log();
        }
        const std::string jobs = spoolctl("jobs P").out;
        EXPECT_EQ(jobs.find("\tP\t") != std::string::npos, c.kept) << jobs;
        ASSERT_EQ(spoolctl("purge P").code, 0);
        spooler_->stop();
    }
}

// The spooler offers its printers to the CUPS scheduler at `server`.
void offerPrintersToCupsAt(const std::filesystem::path& server) {
    namespace reg = platform::registry;
    reg::Key key;
    ASSERT_EQ(reg::createKey(reg::Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print",
                             reg::KEY_ALL_ACCESS, key),
              0u);
    const uint32_t on = 1;
    ASSERT_EQ(key.setValue(u"CupsQueues", reg::REG_DWORD, reinterpret_cast<const uint8_t*>(&on), 4), 0u);
    const std::u16string name = platform::text::toUtf16(server.string(), platform::text::substitute);
    ASSERT_EQ(key.setValue(u"CupsServer", reg::REG_SZ, reinterpret_cast<const uint8_t*>(name.c_str()),
                           uint32_t((name.size() + 1) * 2)),
              0u);
}

// Under systemd (its journal takes standard error): a SIGHUP leaves the
// spooler running and says so as a notice; a routine line such as "no CUPS
// scheduler to offer the printers to" is no warning either.
TEST_F(SpoolctlTest, UnderTheJournalSighupIsANoticeAndRoutineLinesAreNoWarnings) {
    offerPrintersToCupsAt(root_.path() / "no-cupsd.sock");
    quorvel::testing::SpoolerDaemon::Options options;
    options.journal = true;
    startSpooler(options);
    auto lineWith = [&](const std::string& text) {
        const std::string log = spooler_->log();
        const size_t at = log.find(text);
        if (at == std::string::npos) return std::string();
        const size_t begin = log.rfind('\n', at);
        return log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - begin - 1);
    };
    ASSERT_TRUE(quorvel::testing::eventually([&] { return !lineWith("not offered to applications").empty(); }))
        << spooler_->log();
    EXPECT_EQ(lineWith("not offered to applications").rfind("<5>spoolerd: ", 0), 0u) << spooler_->log();

    ASSERT_EQ(::kill(spooler_->pid(), SIGHUP), 0);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return !lineWith("SIGHUP").empty(); })) << spooler_->log();
    EXPECT_EQ(lineWith("SIGHUP"),
              "<5>spoolerd: SIGHUP ignored: the settings are read at start; restart the spooler to apply changed "
              "settings");
    EXPECT_TRUE(spooler_->running());
    EXPECT_EQ(spoolctl("printers").code, 0);
}

// A setting of the spooler set as another type than a number is said when
// it starts, with the value it uses instead.
TEST_F(SpoolctlTest, ASettingOfTheWrongTypeIsSaidWithTheValueUsed) {
    namespace reg = platform::registry;
    reg::Key key;
    ASSERT_EQ(reg::createKey(reg::Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print",
                             reg::KEY_ALL_ACCESS, key),
              0u);
    const std::u16string one = u"1";
    for (const char16_t* name : {u"CupsQueues", u"CupsClaimedUserNames"})
        ASSERT_EQ(key.setValue(name, reg::REG_SZ, reinterpret_cast<const uint8_t*>(one.c_str()), 4), 0u);
    startSpooler();
    const std::string log = spooler_->log();
    for (const char* said :
         {"spoolerd: HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\CupsQueues is refused: it is "
          "stored as REG_SZ, where a number (REG_DWORD) is allowed; 0 is used",
          "spoolerd: HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\CupsClaimedUserNames is refused: "
          "it is stored as REG_SZ, where a number (REG_DWORD) is allowed; 0 is used"})
        EXPECT_NE(log.find(said), std::string::npos) << log;
}

// libcups is loaded only to ask a scheduler: a spooler that cannot load it
// starts and serves all the same, and says why nothing is offered to CUPS.
TEST_F(SpoolctlTest, WithoutLibcupsTheSpoolerRunsAndSaysWhyNothingIsOffered) {
    offerPrintersToCupsAt(root_.path() / "no-cupsd.sock");
    const std::filesystem::path libs = root_.path() / "libs";
    std::filesystem::create_directories(libs);
    std::ofstream(libs / "libcups.so.2") << "no library\n";
    quorvel::testing::SpoolerDaemon::Options options;
    options.environment = {"LD_LIBRARY_PATH=" + libs.string()};
    startSpooler(options);
    ASSERT_TRUE(quorvel::testing::eventually(
        [&] { return spooler_->log().find("not offered to applications") != std::string::npos; }))
        << spooler_->log();
    EXPECT_NE(spooler_->log().find("without its client library (" + (libs / "libcups.so.2").string()),
              std::string::npos)
        << spooler_->log();
    EXPECT_EQ(spoolctl("add-port X --host 127.0.0.1 --port 9").code, 0);
    EXPECT_EQ(spoolctl("add-printer P --port X").code, 0);
    EXPECT_NE(spoolctl("printers").out.find("P"), std::string::npos);
    EXPECT_TRUE(spooler_->running()) << spooler_->log();
}

}  // namespace
}  // namespace spoolertest
