#pragma once
// Rewrites the compact "timeCreated=" value of a key/value text
// (20240501T101530[.fraction]) in the extended form 2024-05-01T10:15:30.
// Pure text work: the digits are not checked, no calendar arithmetic.
//
// On failure: false when the value or one of its fields is missing; nothing
// throws.
#include <string>

namespace quorvel::text {

// Finds "timeCreated=" in `input`; the value is everything after it. Writes
// year-month-dayThour:minute:second to `out` (with the flag followed by "."
// and the fraction) and the fraction, when there is one, to `fraction`.
// True when all six fields are non-empty (and, with the flag, a fraction was
// found). Without the entry both outputs stay untouched and the result is false.
bool parseTimeCreated(bool withFraction, std::string& out, std::string input, std::string& fraction);

// Field extractors: each writes its field of the value and returns true when
// the field is not empty. A field starting past the end of the value is
// empty; one cut short keeps what is there. The time fields count from the
// first "T" (false without one); the fraction is everything after the first ".".
bool timeCreatedYear(std::string value, std::string& out);    // characters 0-3
bool timeCreatedMonth(std::string value, std::string& out);   // characters 4-5
bool timeCreatedDay(std::string value, std::string& out);     // characters 6-7
bool timeCreatedHour(std::string value, std::string& out);    // characters 0-1 after "T"
bool timeCreatedMinute(std::string value, std::string& out);  // characters 2-3 after "T"
bool timeCreatedSecond(std::string value, std::string& out);  // characters 4-5 after "T"
bool timeCreatedFraction(std::string value, std::string& out);

}  // namespace quorvel::text
