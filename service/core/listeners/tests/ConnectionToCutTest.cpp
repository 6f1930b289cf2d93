// Whether a listener takes a new connection, and the choice of the one it
// takes the place of when the listener is full.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "service/core/listeners/ServerListeners.h"

namespace {

using client::OpenConnectionProgress;

// Each case gives whether a connection waits, its bytes and its age in seconds. Whether it falls
// behind is judged over the age less the first second: 900 bytes in 10 s give 900 / 9 = 100, which
// meets the minimum. The rate handed back is over the whole age: 899 bytes in 10 s fall short, as
// 899 / 9 is under 100, and are reported as 89.9.
TEST(ConnectionToCut, TheSlowestThatWaitsAndFallsBehind) {
    const double minimum = 100;  // bytes per second
    struct Case {
        const char* what;
        std::vector<OpenConnectionProgress> open;
        // An index into `open`, or nullopt when no connection is to give way.
        std::optional<size_t> cut;
        // Compared only when a connection is cut, so the 0 in the nullopt cases has no meaning.
        double rate;
    };
    const Case cases[] = {
        {"none open", {}, std::nullopt, 0},
        {"one that does not wait is never cut", {{false, 0, 60}}, std::nullopt, 0},
        {"the first second is free", {{true, 0, 0.9}}, std::nullopt, 0},
        {"behind after its first second", {{true, 0, 1.5}}, 0, 0},
        {"keeps up: the rate over all but the first second", {{true, 900, 10}}, std::nullopt, 0},
        {"falls just behind", {{true, 899, 10}}, 0, 89.9},
        {"the least bytes per second of those behind", {{true, 50, 10}, {true, 10, 5}, {true, 30, 10}}, 1, 2},
        {"a slower one that does not wait is passed over", {{false, 0, 30}, {true, 100, 10}}, 1, 10},
        {"the first of equals", {{true, 20, 10}, {true, 20, 10}}, 0, 2},
        {"every one keeps up", {{true, 5000, 10}, {false, 0, 10}}, std::nullopt, 0},
        {"one just accepted", {{true, 0, 0}}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cut = client::connectionToCut(c.open, minimum);
        // An assertion that ends the test, since the lines below read both optionals.
        ASSERT_EQ(cut.has_value(), c.cut.has_value());
        if (!cut) continue;
        EXPECT_EQ(cut->index, *c.cut);
        EXPECT_DOUBLE_EQ(cut->rate, c.rate);
    }
}

TEST(ConnectionToCut, TheGraceIsGiven) {
    // Four seconds old with nothing received: still within a grace of 5 s, but past one of 3 s, so
    // only the second call finds it behind.
    const std::vector<OpenConnectionProgress> open = {{true, 0, 4}};
    EXPECT_FALSE(client::connectionToCut(open, 100, 5).has_value());
    EXPECT_TRUE(client::connectionToCut(open, 100, 3).has_value());
}

}  // namespace

// Every case asks for a new connection from the address "new", so entries from "a" to "d" and
// "other" count only towards the limit in all.
TEST(Admission, LimitsPerAddressAndInAll) {
    using client::Admission;
    using client::OpenConnection;
    // Against the minimum of 100, 5000 / 9 is about 556 bytes per second and 10 / 9 about 1.1.
    const OpenConnectionProgress keepsUp{true, 5000, 10};
    const OpenConnectionProgress behind{true, 10, 10};
    // The fields are the limit per address, the limit in all and the minimum rate.
    const client::AdmissionLimits twoInAll{std::nullopt, 2, 100};
    const client::AdmissionLimits onePerAddress{1, 2, 100};
    struct Case {
        const char* what;
        client::AdmissionLimits limits;
        // Each entry holds the peer's address, whether the connection was already given up, and
        // its progress.
        std::vector<OpenConnection> open;
        Admission::Kind kind;
        // An index into the whole of `open`, entries given up included: with "a" given up, cutting
        // "c" is 2, not 1.
        size_t cut;
    };
    const Case cases[] = {
        {"room left", twoInAll, {{"a", false, keepsUp}}, Admission::Taken, 0},
        {"one given up does not count", twoInAll, {{"a", true, behind}, {"b", false, keepsUp}}, Admission::Taken, 0},
        {"full: one behind gives its place",
         twoInAll,
         {{"a", false, keepsUp}, {"b", false, behind}},
         Admission::TakenInPlace,
         1},
        {"full: its place counts among all, given up ones too",
         twoInAll,
         {{"a", true, behind}, {"b", false, keepsUp}, {"c", false, behind}},
         Admission::TakenInPlace,
         2},
        {"full, all keep up: taken over the limit",
         twoInAll,
         {{"a", false, keepsUp}, {"b", false, keepsUp}},
         Admission::TakenOverTheLimit,
         0},
        {"twice the limit open, given up ones too, all keep up: refused",
         twoInAll,
         {{"a", true, behind}, {"b", false, keepsUp}, {"c", false, keepsUp}, {"d", true, behind}},
         Admission::RefusedTwiceTheLimit,
         0},
        {"one from that address already", onePerAddress, {{"new", false, keepsUp}}, Admission::RefusedFromAddress, 0},
        {"the one from that address was given up", onePerAddress, {{"new", true, behind}}, Admission::Taken, 0},
        {"from another address", onePerAddress, {{"other", false, keepsUp}}, Admission::Taken, 0},
        {"no limit per address unless set", twoInAll, {{"new", false, keepsUp}}, Admission::Taken, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Admission verdict = client::admission("new", c.open, c.limits);
        EXPECT_EQ(verdict.kind, c.kind);
        // The other verdicts name no connection, so `cut` is left unchecked for them.
        if (verdict.kind == Admission::TakenInPlace) {
            EXPECT_EQ(verdict.cut, c.cut);
        }
    }
}
