// The "timeCreated=" value of a key/value text from the server: any text is
// rewritten without reading outside it, and the result is made of the value's
// own characters in the documented places.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/src/text/TimeCreated.h"
#include "fuzz/foundation/FuzzCheck.h"

using namespace quorvel::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t at = input.find("timeCreated=");
    for (const bool withFraction : {false, true}) {
        std::string out = "untouched", fraction = "untouched";
        const bool ok = parseTimeCreated(withFraction, out, input, fraction);
        if (at == std::string::npos) {
            FUZZ_CHECK(!ok && out == "untouched" && fraction == "untouched");
            continue;
        }
        const std::string value = input.substr(at + 12);
        std::string year;
        timeCreatedYear(value, year);
        FUZZ_CHECK(out.compare(0, year.size(), year) == 0);
        FUZZ_CHECK(out.size() <= 19 + value.size() + 1);  // six fields, separators, "." and the fraction
        if (ok && withFraction) FUZZ_CHECK(!fraction.empty() && out.ends_with("." + fraction));
    }
    std::string field;
    for (auto* extract : {timeCreatedYear, timeCreatedMonth, timeCreatedDay, timeCreatedHour, timeCreatedMinute,
                          timeCreatedSecond}) {
        if (extract(input, field)) FUZZ_CHECK(!field.empty() && field.size() <= 4);
    }
    if (timeCreatedFraction(input, field)) FUZZ_CHECK(input.size() > field.size());
    return 0;
}
