/*
 * Checks the conversion of a timeCreated value such as 20240501T101530 into 2024-05-01T10:15:30,
 * and the extractors for its single fields. The table calls parseTimeCreated through a helper that
 * fills both outputs with a marker first. That shows which outputs a call wrote, including on
 * failure, where a partial text may be left behind.
 */
#include "foundation/src/text/TimeCreated.h"

#include <gtest/gtest.h>

using quorvel::text::parseTimeCreated;

namespace {
struct Result {
    bool ok;
    std::string out;
    std::string fraction;
};
Result parse(bool withFraction, const std::string& input) {
    // A marker that survives proves the parser did not assign that output; an empty string could
    // not show this.
    Result r{false, "untouched", "untouched"};
    r.ok = parseTimeCreated(withFraction, r.out, input, r.fraction);
    return r;
}
}  // namespace

TEST(TimeCreated, Conversions) {
    struct Case {
        bool withFraction;
        std::string input;
        bool ok;
        std::string out, fraction;
    };
    // Date fields go by position and time fields count from the T. In 2024050T101530 the day is
    // therefore "0T" and the hour still 10. A missing fraction fails only when it was asked for,
    // but one that is present is stored either way.
    const Case cases[] = {
        {false, "name=x;timeCreated=20240501T101530", true, "2024-05-01T10:15:30", "untouched"},
        {true, "timeCreated=20240501T101530.5Z", true, "2024-05-01T10:15:30.5Z", "5Z"},
        {false, "timeCreated=20240501T101530.25", true, "2024-05-01T10:15:30", "25"},
        {true, "timeCreated=20240501T101530", false, "2024-05-01T10:15:30.", "untouched"},
        {true, "timeCreated=20240501T101530.", false, "2024-05-01T10:15:30.", "untouched"},
        {false, "timeCreated=20240501101530", false, "2024-05-01T::", "untouched"},  // no "T"
        {false, "timeCreated=20240501T1015", false, "2024-05-01T10:15:", "untouched"},
        {false, "timeCreated=2024050T101530", true, "2024-05-0TT10:15:30", "untouched"},  // fields are not checked
        {false, "timeCreated=202", false, "202--T::", "untouched"},  // short value: false, no exception
        {false, "timeCreated=", false, "--T::", "untouched"},
        {false, "created=20240501T101530", false, "untouched", "untouched"},
        {false, "", false, "untouched", "untouched"},
    };
    for (const auto& c : cases) {
        const Result r = parse(c.withFraction, c.input);
        EXPECT_EQ(r.ok, c.ok) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.fraction, c.fraction) << c.input;
    }
}

TEST(TimeCreated, Extractors) {
    std::string f;
    EXPECT_TRUE(quorvel::text::timeCreatedYear("20240501T101530", f));
    EXPECT_EQ(f, "2024");
    EXPECT_FALSE(quorvel::text::timeCreatedHour("20240501", f));
    EXPECT_TRUE(quorvel::text::timeCreatedSecond("20240501T10153", f));
    EXPECT_EQ(f, "3");  // cut short: keeps what is there
    EXPECT_FALSE(quorvel::text::timeCreatedDay("202405", f));
    // f still held "3" from the call before, so a failed extraction clears it.
    EXPECT_EQ(f, "");
    EXPECT_TRUE(quorvel::text::timeCreatedFraction("1T2.3.4", f));
    // The fraction runs from the first dot to the end, further dots included.
    EXPECT_EQ(f, "3.4");
}
