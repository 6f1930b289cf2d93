#include "foundation/src/logging/LogStackDump.h"

#if __has_include("foundation/src/logging/StackDump.h")
#include "foundation/src/logging/StackDump.h"
#define QUORVEL_HAVE_STACK_DUMP 1
#endif

namespace quorvel::logging {

__attribute__((noinline)) std::string stackDumpForLog() {
#ifdef QUORVEL_HAVE_STACK_DUMP
    return StackDump(StackDump::logging).toString();
#else
    return std::string();
#endif
}

}  // namespace quorvel::logging
