#pragma once
// At most one search program per user: the first copy holds a per-user pipe
// named after the instance mutex; a later copy asks it over that pipe to come
// to the front ("UWM_ARE_YOU_ME") and ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::search {

inline constexpr char16_t kInstanceMutexPrefix[] = u"QVLSEARCHTOOL-{6266EA98_9D68_4CAD_B925_E376A8B0394B}";
inline constexpr char kAreYouMe[] = "UWM_ARE_YOU_ME";

// The prefix, then "-domain-user"; the prefix alone when the user name is
// empty or either name is longer than 64 characters.
std::u16string buildInstanceMutexName(const std::u16string& domain, const std::u16string& user);
// For the calling user.
std::u16string instanceMutexName();

class SingleInstance {
public:
    // failed: the instance's pipe could not be made and no other copy holds it.
    enum class Outcome { first, handedOver, otherRunning, failed };

    // Takes the instance for `name`. As the first copy, a thread answers the
    // next starts and calls `comeToFront` for each (on that thread).
    // Otherwise asks the running copy to come to the front, waiting at most
    // `timeout`: handedOver when it answered. `why` (when given) says why it
    // failed.
    static Outcome acquire(const std::u16string& name, std::function<void()> comeToFront,
                           std::unique_ptr<SingleInstance>& out,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                           std::string* why = nullptr);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;

private:
    SingleInstance() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::search
