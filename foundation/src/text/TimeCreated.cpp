/*
 * Cuts the text after the entry name into fixed-position fields and joins them with separators.
 * The date fields count from the start of the value and the time fields from its first "T"; both
 * go through field(), which accepts short input. parseTimeCreated() runs the extractors one after
 * the other on the same value and combines their results.
 */
#include "foundation/src/text/TimeCreated.h"

namespace quorvel::text {
namespace {

constexpr const char* kEntry = "timeCreated=";

// The field of `length` characters at `pos`; empty when it starts past the end.
bool field(const std::string& text, size_t pos, size_t length, std::string& out) {
    // substr() throws when the position lies past the end, so a short value is caught here first.
    out = pos < text.size() ? text.substr(pos, length) : std::string();
    return !out.empty();
}

bool timeField(const std::string& value, size_t offset, std::string& out) {
    const size_t t = value.find('T');
    if (t == std::string::npos) return false;
    // In 20240501T101530 the "T" is at 8, so the minute (offset 2) starts at 11 and reads 15.
    return field(value, t + 1 + offset, 2, out);
}

}  // namespace

bool timeCreatedYear(std::string value, std::string& out) { return field(value, 0, 4, out); }
bool timeCreatedMonth(std::string value, std::string& out) { return field(value, 4, 2, out); }
bool timeCreatedDay(std::string value, std::string& out) { return field(value, 6, 2, out); }
bool timeCreatedHour(std::string value, std::string& out) { return timeField(value, 0, out); }
bool timeCreatedMinute(std::string value, std::string& out) { return timeField(value, 2, out); }
bool timeCreatedSecond(std::string value, std::string& out) { return timeField(value, 4, out); }

bool timeCreatedFraction(std::string value, std::string& out) {
    const size_t dot = value.find('.');
    if (dot == std::string::npos) return false;
    out = value.substr(dot + 1);
    return !out.empty();
}

bool parseTimeCreated(bool withFraction, std::string& out, std::string input, std::string& fraction) {
    const size_t at = input.find(kEntry);
    if (at == std::string::npos) return false;
    const std::string value = input.substr(at + std::char_traits<char>::length(kEntry));

    std::string year, month, day, hour, minute, second, frac;
    bool ok = timeCreatedYear(value, year);
    // The call stands before "&& ok" so that a missing field does not keep the later ones from
    // being read.
    ok = timeCreatedMonth(value, month) && ok;
    ok = timeCreatedDay(value, day) && ok;
    ok = timeCreatedHour(value, hour) && ok;
    ok = timeCreatedMinute(value, minute) && ok;
    ok = timeCreatedSecond(value, second) && ok;
    const bool hasFraction = timeCreatedFraction(value, frac);

    // Written even when fields are missing: the value 2024 gives 2024--T:: and the result false.
    out = year + "-" + month + "-" + day + "T" + hour + ":" + minute + ":" + second;
    if (hasFraction) fraction = frac;
    if (!withFraction) return ok;
    out += "." + frac;
    return ok && hasFraction;
}

}  // namespace quorvel::text
