#pragma once
// An ordinary local account for tests that try, as another user, what must
// be refused:
//
//   const auto user = quorvel::testing::ordinaryUser();
//   if (!user) GTEST_SKIP() << "no second local user (needs root)";
//   ::chmod(root.path().c_str(), 0755);              // let the user reach the root
//   int rc = runAsUser(*user, [] { ...; return 0; }); // a forked child as the user
//   startProcess(asUser(*user, {"regctl", ...}));    // a program as the user
//
// The account is "quorveltest" (made with useradd when missing: needs root);
// it belongs to no group but its own.
#include <cstdint>
#include <functional>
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

}  // namespace quorvel::testing
