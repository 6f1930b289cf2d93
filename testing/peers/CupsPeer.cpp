/*
 * Runs a private cupsd out of a temporary folder, apart from the system's own scheduler. start()
 * builds the folder tree, links the installed helpers, copies extra backends in and writes both
 * configuration files, then leaves launching and waiting to resume(). halt() ends only the
 * process, so a later resume() finds the same spool, port and configuration; stop() removes the
 * folder as well. dir_, port_ and jobRetrySeconds_ must be set before writeConfiguration(), which
 * builds its text from them. A failed step leaves its explanation in reason_.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/peers/Peers.h"

namespace quorvel::testing::peers {

CupsScheduler::~CupsScheduler() { stop(); }

fs::path CupsScheduler::clientProgram(const std::string& name) {
    const char* env = std::getenv("QUORVEL_CUPS_CLIENT");
    // An empty variable counts as unset, so the cache folder is used then too.
    const fs::path base = env && *env ? fs::path(env) : fs::path("/var/cache/quorvel/cups-client");
    for (const char* folder : {"usr/bin", "usr/sbin"}) {
        const fs::path p = base / folder / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

bool CupsScheduler::start(const Options& options) {
    stop();
    auto fail = [&](const std::string& why) {
        reason_ = why;
        return false;
    };
    if (::geteuid() != 0) return fail("a CUPS scheduler of its own needs root");
    if (::access("/usr/sbin/cupsd", X_OK) != 0) return fail("cupsd is not installed (cups-daemon)");
    dir_ = makeTempDir("quorvel-cupsd");
    // mkdtemp() makes the folder with mode 0700; it is opened to 0755 because cupsd runs filters
    // as an unprivileged user who has to reach the files below.
    if (dir_.empty()) return fail("no temporary folder");
    ::chmod(dir_.c_str(), 0755);
    std::error_code ec;
    for (const char* sub : {"conf", "spool/tmp", "cache", "state", "log", "run", "bin/backend"})
        fs::create_directories(dir_ / sub, ec);
    // cupsd's helpers as installed, the backends beside the stock ones.
    for (const auto& e : fs::directory_iterator("/usr/lib/cups", ec))
        if (e.path().filename() != "backend") fs::create_symlink(e.path(), dir_ / "bin" / e.path().filename(), ec);
    for (const auto& e : fs::directory_iterator("/usr/lib/cups/backend", ec))
        fs::create_symlink(e.path(), dir_ / "bin/backend" / e.path().filename(), ec);
    // Copied instead of linked, since the mode is set on the file itself: cupsd runs a backend as
    // root only when group and others have no access to it.
    for (const auto& b : options.backends) {
        const fs::path to = dir_ / "bin/backend" / b.filename();
        if (!fs::copy_file(b, to, fs::copy_options::overwrite_existing, ec)) return fail("cannot copy " + b.string());
        ::chmod(to.c_str(), 0700);
    }
    // Port and retry interval come before writeConfiguration(), which puts both into cupsd.conf.
    port_ = freeLoopbackPort();
    jobRetrySeconds_ = options.jobRetrySeconds;
    const std::string d = dir_.string();
    writeConfiguration(options.policy);
    std::string files = "ServerBin " + d + "/bin\nServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nCacheDir " +
                        d + "/cache\nStateDir " + d + "/state\nTempDir " + d + "/spool/tmp\nErrorLog " + d +
                        "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d + "/log/page_log\n";
    for (const auto& [name, value] : options.env) files += "SetEnv " + name + " " + value + "\n";
    writeFile(dir_ / "conf/cups-files.conf", files);
    // resume() has already copied the logs into reason_, so the folder can go without losing the
    // explanation.
    if (!resume()) {
        stop();
        return false;
    }
    return true;
}

namespace {

// Debian's policy blocks, as its cupsd.conf has them.
std::string debianPolicies() {
    const std::string conf = readFile("/etc/cups/cupsd.conf");
    // Takes everything from the first policy block to the end of the file, so the system's Listen
    // and Location lines before it stay out. A missing file reads as empty and gives no policies.
    const size_t at = conf.find("<Policy");
    return at == std::string::npos ? std::string() : conf.substr(at);
}

}  // namespace

void CupsScheduler::writeConfiguration(Options::Policy policy) {
    using Policy = Options::Policy;
    const std::string openPolicy = "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
    std::string rules;
    switch (policy) {
        case Policy::proof:
            // Jobs only from clients that proved who they are (PeerCred on
            // the domain socket).
            rules = "DefaultAuthType Basic\n" + openPolicy +
                    "<Policy authenticated>\n<Limit Create-Job Print-Job Print-URI Validate-Job>\n"
                    "AuthType Default\nOrder deny,allow\n</Limit>\n<Limit All>\nOrder deny,allow\n"
                    "</Limit>\n</Policy>\n";
            break;
        case Policy::noOwnerPolicy: rules = "DefaultAuthType Basic\n" + openPolicy; break;
        // With DefaultAuthType None, the "AuthType Default" lines inside the copied policies ask
        // for no authentication.
        case Policy::debianWithoutAuth: rules = "DefaultAuthType None\n" + debianPolicies(); break;
        // The policy exists under the expected name, but its single limit demands nothing.
        case Policy::ownerPolicyOfNothing:
            rules = "DefaultAuthType Basic\n" + openPolicy +
                    "<Policy authenticated>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
            break;
    }
    writeFile(dir_ / "conf/cupsd.conf",
              "Listen 127.0.0.1:" + std::to_string(port_) + "\nListen " + socket().string() +
                  "\nWebInterface No\nBrowsing No\nLogLevel debug\nJobRetryInterval " +
                  std::to_string(jobRetrySeconds_) +
                  "\n<Location />\nOrder allow,deny\nAllow localhost\n</Location>\n"
                  "<Location /admin>\nOrder allow,deny\nAllow localhost\n</Location>\n" + rules);
}

bool CupsScheduler::reconfigure(Options::Policy policy) {
    writeConfiguration(policy);
    // The pid test has to come first: it is -1 when nothing runs, and kill(-1) would signal every
    // process it can reach. The file is already rewritten by then, so a halted scheduler takes up
    // the new policy at resume(). Success means the signal was sent, not that cupsd has finished
    // reloading.
    if (process_.pid() <= 0 || ::kill(process_.pid(), SIGHUP) != 0) {
        reason_ = "cupsd does not run";
        return false;
    }
    return true;
}

void CupsScheduler::halt() { process_.stop(); }

bool CupsScheduler::resume() {
    const std::string d = dir_.string();
    // -f keeps cupsd in the foreground, so the pid held in process_ is the daemon itself.
    if (!process_.start({"/usr/sbin/cupsd", "-f", "-c", d + "/conf/cupsd.conf", "-s", d + "/conf/cups-files.conf"},
                        dir_ / "cupsd.out")) {
        reason_ = "cupsd did not start";
        return false;
    }
    // A listener alone is no proof, as another process may hold the port; cupsd must also still be
    // alive.
    if (!waitForListener(port_, 20s) || !process_.running()) {
        reason_ = "cupsd did not start listening: " + readFile(dir_ / "cupsd.out") + log();
        return false;
    }
    std::error_code ec;
    // Waits up to 200 x 10 ms = 2 s for the domain socket; its absence is not treated as a
    // failure.
    for (int i = 0; i < 200 && !fs::exists(socket(), ec); ++i) std::this_thread::sleep_for(10ms);
    return true;
}

void CupsScheduler::stop() {
    // The process ends before its folder is removed, so it can't write into a tree being deleted.
    // Clearing dir_ makes log() return an empty string and a second stop() harmless.
    process_.stop();
    if (!dir_.empty()) removeDir(dir_);
    dir_.clear();
}

std::string CupsScheduler::log() const { return dir_.empty() ? std::string() : readFile(dir_ / "log/error_log"); }

}  // namespace quorvel::testing::peers
