#pragma once
// A stack dump: the return addresses of the calling thread at construction,
// rendered as text on request, one line per frame:
//   "0040a1b2: /opt/quorvel/bin/quorvelsrv! client::CQVLService::run() + 42 bytes\n"
//
// On failure: without the symbol library (its failure is written to standard
// error) a dump is empty; a walk ends at the first frame it cannot take; a
// rendering that fails gives the text "Failed to get stack dump..." in place
// of the frames. Nothing throws.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/debug/Debug.h"

namespace quorvel::logging {

class DbgHelp;

class StackDump {
public:
    // Selects the logging constructor.
    struct LoggingTag {};
    static constexpr LoggingTag logging{};

    // Most frames a dump records.
    static constexpr int kMaxFrames = 127;
    // Frames the logging constructor leaves out: the capture and the two
    // logging layers above it.
    static constexpr int kLoggingSkip = 3;

    // Captures the calling thread; the first frame lies inside this constructor.
    StackDump();
    // As the default constructor, without the three innermost frames.
    explicit StackDump(LoggingTag);
    // Walks from a processor context (for example a signal handler's).
    explicit StackDump(platform::debug::Context context);
    ~StackDump();

    std::string toString() const;
    std::u16string toWString() const;

    const std::vector<uint64_t>& frames() const { return frames_; }

private:
    void walk(platform::debug::Context& context, int skip);

    std::vector<uint64_t> frames_;
    std::shared_ptr<DbgHelp> dbgHelp_;
};

std::ostream& operator<<(std::ostream& out, const StackDump& dump);

}  // namespace quorvel::logging
