/*
 * Finds or creates one fixed account and runs functions or programs under its ids. runAsUser
 * forks, changes the ids and calls a function, while asUser only builds a setpriv command line for
 * a program. UserProcess runs runAsUser on a std::async thread and steers the child through two
 * pipes: the child reports over ready_ and stays until the parent closes its end of done_.
 */
#include "testing/localuser/LocalUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace quorvel::testing {

namespace {

constexpr const char* kName = "quorveltest";

std::optional<LocalUser> lookup() {
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown name is not an error to getpwnam_r: it returns 0 and leaves `found` null, so both
    // are tested.
    if (::getpwnam_r(kName, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return LocalUser{uint32_t(pw.pw_uid), uint32_t(pw.pw_gid), kName};
}

int runQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<LocalUser> ordinaryUser(std::string* why) {
    if (auto user = lookup()) return user;
    if (::geteuid() != 0) {
        if (why) *why = std::string("no account \"") + kName + "\" and not root to make one";
        return std::nullopt;
    }
    // Tests running at the same time may all try: one wins, the others see it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        runQuietly({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", kName});
        // The account itself decides, not useradd's exit code, which is also a failure when
        // another test has just made it. With 100 ms between them, 50 attempts span at least 5
        // seconds.
        if (auto user = lookup()) return user;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (why) *why = std::string("useradd could not make \"") + kName + "\"";
    return std::nullopt;
}

int runAsUser(const LocalUser& user, const std::function<int()>& body, const std::vector<uint32_t>& groups) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<gid_t> g(groups.begin(), groups.end());
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Setting real, effective and saved ids together leaves no way back to root.
        if (::setgroups(g.size(), g.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0) {
            ::_exit(125);
        }
        int rc = 126;
        try {
            rc = body();
        } catch (...) {
            // The child has no one to tell but its exit code: 126 says the body failed.
        }
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 125 is reserved for a failed change of ids, so a body that returns 125 is reported as -1
    // too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> asUser(const LocalUser& user, const std::vector<std::string>& argv,
                                const std::vector<uint32_t>& groups) {
    std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(user.uid),
                                 "--regid=" + std::to_string(user.gid)};
    if (groups.empty()) {
        out.push_back("--clear-groups");
    } else {
        std::string list;
        for (const uint32_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
        out.push_back("--groups=" + list);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

UserProcess::UserProcess(const LocalUser& user, std::function<bool()> setUp) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    // The thread uses this object's pipes through `this`, so the object must stay in place until
    // the future is done.
    result_ = std::async(std::launch::async, [this, user, setUp = std::move(setUp)] {
        return runAsUser(user, [&] {
            ::close(done_[1]);  // the parent's end: closing it there ends the wait
            const bool ok = setUp();
            [[maybe_unused]] ssize_t n = ::write(ready_[1], ok ? "y" : "n", 1);
            // Nothing is ever written to done_; poll wakes because closing the last write end
            // hangs up the pipe.
            pollfd p{done_[0], POLLIN, 0};
            ::poll(&p, 1, 60000);
            return ok ? 0 : 1;
        });
    });
}

UserProcess::~UserProcess() {
    // Waits for the child first, since the thread and the child's set-up still need these
    // descriptors.
    end();
    for (int fd : {ready_[0], ready_[1], done_[0]})
        if (fd >= 0) ::close(fd);
}

bool UserProcess::ready() {
    char c = 0;
    pollfd p{ready_[0], POLLIN, 0};
    return ready_[0] >= 0 && ::poll(&p, 1, 60000) == 1 && ::read(ready_[0], &c, 1) == 1 && c == 'y';
}

int UserProcess::end() {
    if (done_[1] >= 0) {
        ::close(done_[1]);
        // Marks the end as closed, so that the destructor's call after an explicit end() does not
        // close the number again.
        done_[1] = -1;
    }
    // get() empties the future, so the result is handed out once and a second call gives -1.
    return result_.valid() ? result_.get() : -1;
}

}  // namespace quorvel::testing
