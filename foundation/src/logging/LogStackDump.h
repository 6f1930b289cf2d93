#pragma once
// The stack dump a log record carries with LOG_STACK_DUMP.
//
// On failure: an empty text; nothing throws.
#include <string>

namespace quorvel::logging {

// The text of a stack dump of the calling thread without the innermost frames
// of the capture and the logging layers; empty when no dump can be taken.
std::string stackDumpForLog();

}  // namespace quorvel::logging
