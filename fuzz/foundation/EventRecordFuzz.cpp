// Lines of the event log file (which other processes append to): any line
// parses or is refused, and a parsed entry formats to a line that parses to
// the same entry and formats alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/eventlog/EventLog.h"

using namespace platform::eventlog;

namespace {

bool sameEntry(const EventRecord& a, const EventRecord& b) {
    return a.time == b.time && a.pid == b.pid && a.uid == b.uid && a.source == b.source && a.type == b.type &&
           a.category == b.category && a.eventId == b.eventId && a.sid == b.sid && a.strings == b.strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    EventRecord first;
    first.pid = 4242;
    if (!parseEventRecord(line, first)) {
        FUZZ_CHECK(first.pid == 4242);  // untouched
        return 0;
    }
    (void)first.text();
    const std::string written = formatEventRecord(first);
    FUZZ_CHECK(written.find('\n') == std::string::npos);
    fuzzContext() = written;
    EventRecord second;
    FUZZ_CHECK(parseEventRecord(written, second));
    // Texts that were not UTF-8 became U+FFFD on the first parse and stay so.
    FUZZ_CHECK(sameEntry(first, second));
    FUZZ_CHECK(formatEventRecord(second) == written);
    return 0;
}
