#pragma once
// An ordinary local account for tests that try, as another user, what must
// be refused:
//
//   const auto user = quorvel::testing::ordinaryUser();
//   if (!user) GTEST_SKIP() << "no second local user (needs root)";
//   ::chmod(root.path().c_str(), 0755);              // let the user reach the root
//   int rc = runAsUser(*user, [] { ...; return 0; }); // a forked child as the user
//   startProcess(asUser(*user, {"regctl", ...}));    // a program as the user
//   UserProcess squatter(*user, [&] { ...; return true; }); // stays until end()
//
// The account is "quorveltest" (made with useradd when missing: needs root);
// it belongs to no group but its own.
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct LocalUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
};

// The test account; nullopt (with `why`) when this process is not root and
// the account does not exist, or it cannot be made.
std::optional<LocalUser> ordinaryUser(std::string* why = nullptr);

// Runs `body` in a forked child with the user's ids and `groups` as its
// supplementary groups; the child's exit code (body's result), or -1 when
// it could not become the user or did not end normally.
int runAsUser(const LocalUser& user, const std::function<int()>& body, const std::vector<uint32_t>& groups = {});

// An argv that runs `argv` as the user (setpriv, groups cleared or `groups`).
std::vector<std::string> asUser(const LocalUser& user, const std::vector<std::string>& argv,
                                const std::vector<uint32_t>& groups = {});

// A process of the user that does something (`setUp`, in a forked child),
// reports whether that worked and then stays, holding what it made (sockets,
// locks), until end() or the object's end, a minute at most.
class UserProcess {
public:
    UserProcess(const LocalUser& user, std::function<bool()> setUp);
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;
    // True once the process reports that its set-up worked (waits a minute at most).
    bool ready();
    // Ends the process: 0 when its set-up worked, 1 when not, -1 when it
    // could not run as the user.
    int end();

private:
    int ready_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    std::future<int> result_;
};

}  // namespace quorvel::testing
