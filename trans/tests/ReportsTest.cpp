/*
 * Sends the report commands of CQVLCommClass to the fixture's fake server and checks what it
 * recorded, looking fields up by name. In the fixture tests request(n) picks a recorded request,
 * counting from 1, once the sends are done. The last two tests use no server: one passes a list
 * between the two ends of a loopback connection, the other only looks at stored members.
 */
#include <gtest/gtest.h>

#include <utility>

#include "trans/tests/FakeServerFixture.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using namespace transtest;
using trans::CounterEntry;
using trans::CQVLCommClass;

// Name and first value follow the index, so a lost or swapped entry shows: counters(2, "a") gives
// a0 with 0 and a1 with 1, both with 65535 as second value. n = 0 gives an empty list.
std::vector<CounterEntry> counters(int n, const std::string& prefix) {
    std::vector<CounterEntry> list;
    for (int i = 0; i < n; ++i) list.push_back({prefix + std::to_string(i), static_cast<uint16_t>(i), 65535});
    return list;
}

using Reports = FakeServerTest;

TEST_F(Reports, Command35Versions) {
    CQVLCommClass c = client();
    ASSERT_EQ(c.sendCommand35V3("job", 2, 0, 0, 0, -11), 0);
    ASSERT_EQ(c.sendCommand35V1("job", 5, -6, 3), 0);
    // Reports wait for no answer: the server may record the two
    // connections in either order.
    auto v3 = request(1), v1 = request(2);
    if (v3.version == 1) std::swap(v3, v1);
    EXPECT_EQ(v3.command, 35);
    EXPECT_EQ(v3.version, 3);
    // The layout is not the version number: version 3 is recorded with layout 2, version 1 with
    // layout 1.
    EXPECT_EQ(v3.number("layout"), 2);
    EXPECT_EQ(v3.number("value4"), -11);
    EXPECT_EQ(v3.number("kind"), 2);
    EXPECT_EQ(v1.command, 35);
    EXPECT_EQ(v1.version, 1);
    EXPECT_EQ(v1.number("layout"), 1);
    EXPECT_EQ(v1.number("value1"), 5);
    EXPECT_EQ(v1.number("value2"), -6);
    EXPECT_EQ(v1.number("kind"), 3);
}

TEST_F(Reports, CounterLists) {
    CQVLCommClass c = client();
    const auto two = counters(2, "a"), one = counters(1, "b"), none = counters(0, "");
    ASSERT_EQ(c.sendCommand40("dev", 4, &two), 0);
    // A null list does not stop the report; it arrives with a count of 0.
    ASSERT_EQ(c.sendCommand40("dev", 4, nullptr), 0);
    ASSERT_EQ(c.sendCommand41V2("dev", &two, &one, 1), 0);
    ASSERT_EQ(c.sendCommand41V1("dev", &two, 1), 0);
    auto r = request(1);
    EXPECT_EQ(r.command, 40);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.number("entries.count"), 2);
    EXPECT_EQ(r.text("entries.1.name"), "a1");
    EXPECT_EQ(r.number("entries.1.second"), 65535);
    EXPECT_EQ(request(2).number("entries.count"), 0);
    r = request(3);
    EXPECT_EQ(r.command, 41);
    EXPECT_EQ(r.number("layout"), 2);
    EXPECT_EQ(r.number("list1.count"), 2);
    EXPECT_EQ(r.number("list2.count"), 1);
    EXPECT_EQ(r.text("list2.0.name"), "b0");
    EXPECT_EQ(r.number("complete"), 1);
    r = request(4);
    EXPECT_EQ(r.number("layout"), 1);
    EXPECT_EQ(r.number("list1.count"), 2);
    EXPECT_EQ(r.text("list1.0.name"), "");  // version 1 carries no names
}

TEST_F(Reports, ListsThatCannotBeAnnouncedAreRefused) {
    // 40000 would fit an unsigned 16-bit count but lies above 0x7FFF (32767), the count accepted
    // further down.
    const auto huge = counters(40000, "x");
    const auto one = counters(1, "y");
    CQVLCommClass c = client();
    EXPECT_EQ(c.sendCommand40("dev", 0, &huge), 2);
    EXPECT_EQ(c.sendCommand41V1("dev", &huge, 0), 2);
    // Here only the second list is too long, so checking the first one alone would not be enough.
    EXPECT_EQ(c.sendCommand41V2("dev", &one, &huge, 0), 2);
    const auto most = counters(0x7FFF, "m");
    ASSERT_EQ(c.sendCommand40("dev", 0, &most), 0);
    auto r = request(1);
    EXPECT_EQ(r.number("entries.count"), 0x7FFF);
    // One recorded request for four calls: the refused ones left nothing at the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Reports, ShortReports) {
    CQVLCommClass c = client();
    ASSERT_EQ(c.sendCommand11("monitor", 0xFFFFFFFFu, -1), 0);
    ASSERT_EQ(c.sendCommand55("job", 3), 0);
    // The flag goes in as 2 and is recorded as 1.
    ASSERT_EQ(c.sendCommand38("a", "b", 2), 0);
    auto r = request(1);
    EXPECT_EQ(r.text("text"), "monitor");
    EXPECT_EQ(r.number("number"), 0xFFFFFFFFll);
    EXPECT_EQ(r.number("value"), -1);
    EXPECT_EQ(request(2).number("value"), 3);
    EXPECT_EQ(request(3).text("text2"), "b");
    EXPECT_EQ(request(3).number("flag"), 1);

    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    // sendCommand11 reports the failed connection as 1, the other commands below as 2, so a caller
    // must not compare with 2 alone.
    EXPECT_EQ(unreachable.sendCommand11("m", 0, 0), 1);
    EXPECT_EQ(unreachable.sendCommand55("j", 0), 2);
    EXPECT_EQ(unreachable.sendCommand38("a", "b", 0), 2);
    EXPECT_EQ(unreachable.sendCommand35V1("j", 0, 0, 0), 2);
    const auto two = counters(2, "a");
    EXPECT_EQ(unreachable.sendCommand40("d", 0, &two), 2);
}

TEST(DeviceCheckAnswer, TravelsOnTheSessionConnectionAndEndsIt) {
    LoopbackPair pair = connectPair();
    CQVLCommClass workstation;
    workstation.sessionConnection = std::move(pair.client);
    CQVLCommClass server;
    server.sessionConnection = std::move(pair.server);
    const auto list = counters(3, "c");
    // One thread is enough for both ends: the small batch waits in the socket buffers until
    // parseListStart reads it, even though the sender has already let go of its connection.
    ASSERT_EQ(workstation.sendCommand39Reply("dev", 7, &list), 0);
    EXPECT_EQ(workstation.sessionConnection, nullptr);
    std::string text;
    uint8_t kind = 0;
    std::vector<CounterEntry> received;
    ASSERT_EQ(server.parseListStart(text, kind, &received), 0);
    EXPECT_EQ(text, "dev");
    EXPECT_EQ(kind, 7);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].name, "c2");
    EXPECT_EQ(received[2].firstValue, 2);
    // The first reply used up the session connection, so a repeat has nothing to send on.
    EXPECT_EQ(workstation.sendCommand39Reply("dev", 7, &list), 2);
}

TEST(HandOverTarget, StoredWithTheReplyText) {
    CQVLCommClass c;
    // Must be set before setHandOverTarget, which takes the reply text from it.
    c.handOverName = "name";
    EXPECT_EQ(c.setHandOverTarget("host", "job", 9101, 2), 0);
    EXPECT_EQ(c.handOverText1, "host");
    EXPECT_EQ(c.handOverText2, "job");
    EXPECT_EQ(c.handOverValue1, 9101);
    EXPECT_EQ(c.handOverValue2, 2);
    EXPECT_EQ(c.handOverReplyText, "name");
}

}  // namespace
