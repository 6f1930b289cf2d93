// The thread's user, apart from the store: the spooler client asks for it on
// every connection, and a program that needs nothing else of the registry
// should not load SQLite for it.
#include "platform/registry/Registry.h"

#include <unistd.h>

namespace platform::registry {
namespace {
thread_local std::optional<uint32_t> tThreadUser;
}

void setThreadUser(std::optional<uint32_t> uid) { tThreadUser = uid; }
uint32_t currentUserUid() { return tThreadUser ? *tThreadUser : uint32_t(::geteuid()); }

}  // namespace platform::registry
