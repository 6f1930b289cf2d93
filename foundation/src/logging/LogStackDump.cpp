/*
 * Takes the logging-tagged dump; noinline keeps its frame countable for the fixed skip.
 */
#include "foundation/src/logging/LogStackDump.h"

#include "foundation/src/logging/StackDump.h"

namespace quorvel::logging {

__attribute__((noinline)) std::string stackDumpForLog() { return StackDump(StackDump::logging).toString(); }

}  // namespace quorvel::logging
