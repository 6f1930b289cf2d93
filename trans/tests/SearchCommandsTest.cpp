/*
 * Runs the search, location, job existence and two row commands of the client class against a
 * scripted fake server. A test sets the replies with script() or setHandler(), calls a command on
 * a request object from client(), then checks the result code, the out-values and what the server
 * recorded. Rows stay in the request object, and the announced count beside them serves as the
 * cursor, so a search has to come before a drain, and a drain uses the count up.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "trans/tests/FakeServerFixture.h"

namespace {

using namespace transtest;
using quorvel::testing::FakeServerScript;
using quorvel::testing::RecordedRequest;
using quorvel::testing::ReplyFault;
using trans::CQVLCommClass;

// The id, uuid, name, number and flags derive from n, so a mixed-up row shows: printer(3) has
// number 13 and flags 30 to 35. The flags are bytes, so n must stay at 25 or below (25 * 10 + 5 =
// 255).
trans::SearchPrinterRecord printer(int n) {
    trans::SearchPrinterRecord r;
    r.locationId = static_cast<uint32_t>(n);
    r.printerUuid = "uuid-" + std::to_string(n);
    r.name = u"Printer " + toUtf16(std::to_string(n), substitute);
    r.location = u"Floor";
    r.comment = u"Comment";
    r.model = u"Model";
    r.number = static_cast<uint16_t>(10 + n);
    for (int i = 0; i < 6; ++i) r.flags[i] = static_cast<uint8_t>(n * 10 + i);
    return r;
}

struct Item {
    uint32_t position = 0, locationId = 0;
    std::string uuid;
    std::u16string name, location, comment, model;
    uint16_t number = 0, flag6 = 0;
    int flag1 = 0, flag2 = 0, flag3 = 0, flag4 = 0;
    bool flag5 = false;
};

// Walks the cursor until it answers false.
std::vector<Item> drainCursor(CQVLCommClass& c) {
    std::vector<Item> items;
    // One Item serves each step and is copied on push_back, so an out-value the cursor failed to
    // write would repeat the row before. A range error passes through, and the rows gathered so
    // far are lost.
    Item i;
    while (c.getCurrentListItem(i.position, i.locationId, i.uuid, i.name, i.location, i.comment, i.model, i.number,
                                i.flag1, i.flag2, i.flag3, i.flag4, i.flag5, i.flag6))
        items.push_back(i);
    return items;
}

int search(CQVLCommClass& c, int& count) {
    return c.searchPrinters(count, u"", u"", 0, 7, u"name", u"loc", u"", u"model", 3, 2, 0, 1, 1);
}

using Search = FakeServerTest;

// The cursor starts at the announced count and steps down. Positions are one-based: position 3 is
// the last of three rows and position 1 the first.
TEST_F(Search, RowsComeBackLastReceivedFirst) {
    script([](FakeServerScript& s) { s.printers = {printer(1), printer(2), printer(3)}; });
    CQVLCommClass c = client();
    int count = 0;
    ASSERT_EQ(search(c, count), 0);
    EXPECT_EQ(count, 3);
    auto items = drainCursor(c);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].position, 3u);
    EXPECT_EQ(items[0].uuid, "uuid-3");
    EXPECT_EQ(items[0].name, u"Printer 3");
    EXPECT_EQ(items[0].number, 13);
    EXPECT_EQ(items[0].flag1, 30);
    EXPECT_EQ(items[0].flag4, 33);
    // Byte 34 of row 3 arrives as a bool, while its neighbours 33 and 35 keep their numbers.
    EXPECT_TRUE(items[0].flag5);
    EXPECT_EQ(items[0].flag6, 35);
    EXPECT_EQ(items[2].position, 1u);
    EXPECT_EQ(items[2].uuid, "uuid-1");
    EXPECT_TRUE(drainCursor(c).empty());  // used up

    auto r = request();
    EXPECT_EQ(r.command, 17);
    EXPECT_EQ(r.version, 10);
    EXPECT_EQ(r.number("locationId"), 7);
    EXPECT_EQ(r.text("nameFilter"), "name");
    EXPECT_EQ(r.text("modelFilter"), "model");
    EXPECT_EQ(r.number("number"), 3);
    EXPECT_EQ(r.number("duplex"), 2);
    EXPECT_EQ(r.number("thirdFlag"), 1);
    EXPECT_EQ(r.number("fourthFlag"), 0);
    EXPECT_EQ(r.number("fifthFlag"), 1);
    EXPECT_EQ(r.number("sixthFlag"), 1);
}

// The cursor's range error, with its text; `call` must throw it.
template <typename Call>
void expectRangeError(Call call) {
    // FAIL() records the failure and returns, which is why this function must be void. An
    // exception of another type is not caught here. The text is compared word for word, so a
    // bounds check with a different message fails the test.
    try {
        call();
        FAIL() << "no range error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
}

TEST_F(Search, ShortReplyKeepsTheCountAndTheCursorRefusesIt) {
    script([](FakeServerScript& s) {
        s.printers = {printer(1), printer(2), printer(3)};
        // Limits are kept per command number. The server still announces 3 rows but sends 2, so
        // the count exceeds the rows the client holds.
        s.rowLimit[17] = 2;
    });
    CQVLCommClass c = client();
    int count = 0;
    EXPECT_EQ(search(c, count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(c.searchResultCount, 3);
    ASSERT_EQ(c.searchResults.size(), 2u);
    // Position 3 needs row index 2, but only 0 and 1 exist. The first step throws before the count
    // is lowered, so a retry meets the same error.
    expectRangeError([&] { drainCursor(c); });
    EXPECT_EQ(c.searchResultCount, 3) << "a refused position is not used up";
    // Set back within the rows, the cursor hands them out.
    c.searchResultCount = 2;
    const auto items = drainCursor(c);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].position, 2u);
    EXPECT_EQ(items[0].uuid, "uuid-2");
    EXPECT_EQ(items[1].position, 1u);
}

TEST_F(Search, EmptyAndOversizeCounts) {
    CQVLCommClass c = client();
    int count = 5;
    EXPECT_EQ(search(c, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(c.searchResults.empty());

    server.setHandler(17, [](CQVLCommClass& s, RecordedRequest&) {
        // One row is sent but 0x8000 announced, which is -32768 as a signed 16-bit number. The
        // client reports that count with result 0 and keeps no row.
        s.sendCommand17Reply({printer(1)}, 0x8000);
    });
    EXPECT_EQ(search(c, count), 0);
    EXPECT_EQ(count, -32768);
    EXPECT_TRUE(c.searchResults.empty());
    // A count of 0 ends the cursor quietly; this negative one is refused as out of range.
    expectRangeError([&] { drainCursor(c); });
}

TEST_F(Search, EmptySearchPayloadIs28Bytes) {
    std::vector<uint8_t> payload;
    server.setHandler(17, [&](CQVLCommClass& s, RecordedRequest&) {
        auto m = s.sessionConnection->getMessageIX(1);
        // Skips the five header bytes. The copy is made before the reply goes out, and the
        // client's call waits for that reply, so payload is complete when the test reads it.
        payload.assign(m->rawBytes().begin() + 5, m->rawBytes().end());
        s.sendCommand17Reply({});
    });
    CQVLCommClass c = client();
    int count = 0;
    ASSERT_EQ(c.searchPrinters(count, u"", u"", 0, 0, u"", u"", u"", u"", 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(payload.size(), 28u);
    // The last byte is 1 although each number passed in is 0, so an empty search is not an
    // all-zero payload.
    EXPECT_EQ(std::vector<uint8_t>(payload.end() - 6, payload.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1}));
}

TEST_F(Search, Failures) {
    script([](FakeServerScript& s) { s.faults[17] = ReplyFault::close; });
    CQVLCommClass c = client();
    // Left over from an earlier search, as is the 9 below. A failed search must reset both, or the
    // cursor would offer positions without rows.
    c.searchResultCount = 4;
    int count = 9;
    EXPECT_EQ(search(c, count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c.searchResultCount, 0);
    // Here no connection comes about, which gives 2; a connection closed without a reply gave 1.
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    EXPECT_EQ(search(unreachable, count), 2);
}

// ---- locations --------------------------------------------------------------------

trans::PrinterLocationEntry location(uint32_t id, const std::u16string& name, uint32_t children) {
    trans::PrinterLocationEntry e;
    e.locationId = id;
    e.secondId = id + 100;
    e.name = name;
    e.hasChildren = children;
    return e;
}

// Scripts a two-level tree and gives each of the caller's lists one element, which shows whether a
// call appends, replaces or takes back too much.
class Locations : public FakeServerTest {
protected:
    void SetUp() override {
        FakeServerTest::SetUp();
        script([](FakeServerScript& s) {
            // The key is the parent id asked for: 0 gives the top level, 1 what lies under
            // Building A.
            s.locations[0] = {location(1, u"Building A", 1), location(2, u"Building B", 0)};
            s.locations[1] = {location(3, u"Floor 1", 0)};
        });
        // Entries the caller had before the call.
        entries = {location(99, u"earlier", 0)};
        ids = {990};
    }
    std::vector<trans::PrinterLocationEntry> entries;
    std::vector<uint32_t> ids;
};

TEST_F(Locations, TreeLevelsAreAppended) {
    CQVLCommClass c = client();
    ASSERT_EQ(c.getPrinterLocations(0, 0, u"", entries, ids), 0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].name, u"Building A");
    EXPECT_EQ(entries[1].locationId, 1u);
    EXPECT_EQ(entries[1].secondId, 101u);
    EXPECT_EQ(entries[1].hasChildren, 1u);
    ASSERT_EQ(c.getPrinterLocations(1, 5, u"x", entries, ids), 0);
    EXPECT_EQ(entries.back().name, u"Floor 1");
    auto r = request(2);
    EXPECT_EQ(r.number("parentId"), 1);
    EXPECT_EQ(r.number("valueB"), 5);
    EXPECT_EQ(r.text("text"), "x");
}

// Entries are sent before ids, and each list is rolled back by itself. With a limit of 1 the
// second entry is missing, and both lists return to their one earlier element. With 3, both
// entries and one id arrive: the complete entry list stays at 1 + 2 = 3, while the ids drop back
// to 1.
TEST_F(Locations, FailuresTakeBackOnlyWhatTheCallAppended) {
    struct Case {
        const char* name;
        size_t rowLimit;  // entries first, then ids
        size_t entriesAfter;
        size_t idsAfter;
    };
    // Two entries and two ids are announced.
    const Case cases[] = {
        {"second entry missing", 1, 1, 1},
        {"id missing", 3, 3, 1},
    };
    for (const Case& k : cases) {
        script([&](FakeServerScript& s) {
            s.locationIds = {7, 8};
            s.rowLimit[62] = k.rowLimit;
        });
        auto e = entries;
        auto i = ids;
        CQVLCommClass c = client();
        EXPECT_EQ(c.getPrinterLocations(0, 0, u"", e, i), 2) << k.name;
        EXPECT_EQ(e.size(), k.entriesAfter) << k.name;
        EXPECT_EQ(e.front().name, u"earlier") << k.name;
        EXPECT_EQ(i.size(), k.idsAfter) << k.name;
        EXPECT_EQ(i.front(), 990u) << k.name;
    }
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    EXPECT_EQ(unreachable.getPrinterLocations(0, 0, u"", entries, ids), 2);
    EXPECT_EQ(entries.size(), 1u);
}

// ---- job existence ----------------------------------------------------------------

using JobExistence = FakeServerTest;

// The result code tells an answer (0) from a failure (2). A caller who looks only at the flag
// takes a job as still there after a failure, not as gone.
TEST_F(JobExistence, EveryFailureReadsAsAnExistingJob) {
    struct Case {
        uint8_t answer;
        ReplyFault fault;
        int result;
        bool exists;
    };
    const Case cases[] = {{0, ReplyFault::none, 0, false},
                          {1, ReplyFault::none, 0, true},
                          {0xFF, ReplyFault::none, 0, true},
                          {0, ReplyFault::emptyReply, 2, true},
                          {0, ReplyFault::wrongIndex, 2, true},
                          {0, ReplyFault::close, 2, true}};
    for (const Case& k : cases) {
        script([&](FakeServerScript& s) {
            // The failing cases keep the answer 0, so their true comes from the failure and not
            // from the byte. The 0xFF case shows that nonzero counts as true, not just 1.
            s.jobExists["job-1"] = k.answer;
            s.faults[59] = k.fault;
        });
        CQVLCommClass c = client();
        // Starts as the opposite of what is expected, so the call has to write it.
        bool exists = !k.exists;
        EXPECT_EQ(c.jobExistOnServer("job-1", exists), k.result) << int(k.answer) << " " << int(k.fault);
        EXPECT_EQ(exists, k.exists) << int(k.answer) << " " << int(k.fault);
    }
    EXPECT_EQ(request(1).text("jobId"), "job-1");
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    bool exists = false;
    EXPECT_EQ(unreachable.jobExistOnServer("job-1", exists), 2);
    EXPECT_TRUE(exists);
    // A job id too long for its field.
    CQVLCommClass c = client();
    exists = false;
    // A two-byte length precedes the id and ends at 65535, so 70000 characters cannot be sent even
    // though the server is running.
    EXPECT_EQ(c.jobExistOnServer(std::string(70000, 'x'), exists), 2);
    EXPECT_TRUE(exists);
}

TEST_F(JobExistence, PayloadOfAUuidIs38Bytes) {
    size_t payload = 0;
    server.setHandler(59, [&](CQVLCommClass& s, RecordedRequest&) {
        // Without the five header bytes, a UUID text of 36 characters and its two-byte length make
        // 38.
        payload = s.sessionConnection->getMessageIX(1)->size() - 5;
        s.sendByteReply(1);
    });
    CQVLCommClass c = client();
    bool exists = false;
    ASSERT_EQ(c.jobExistOnServer("6f1c2a9e-0b8d-4c2e-9a55-3f0e1d2c3b4a", exists), 0);
    EXPECT_EQ(payload, 38u);
}

// ---- commands 16 and 33 ---------------------------------------------------------------

trans::Command16Row row16(uint32_t n) {
    trans::Command16Row r;
    r.number1 = n;
    r.number2 = n * 2;
    r.text = u"row " + toUtf16(std::to_string(n), substitute);
    return r;
}

using Commands16And33 = FakeServerTest;

TEST_F(Commands16And33, RowsAndTheirCursor) {
    script([](FakeServerScript& s) { s.command16Rows = {row16(1), row16(2), row16(3)}; });
    CQVLCommClass c = client();
    int16_t count = 0;
    ASSERT_EQ(c.sendCommand16(count, 77, -2), 0);
    EXPECT_EQ(count, 3);
    auto r = request();
    EXPECT_EQ(r.number("value1"), 77);
    EXPECT_EQ(r.number("value2"), -2);
    std::vector<uint32_t> seen;
    uint32_t n1 = 0, n2 = 0;
    std::u16string text;
    while (c.getCurrentCommand16Row(n1, n2, text)) seen.push_back(n1);
    EXPECT_EQ(seen, (std::vector<uint32_t>{3, 2, 1}));
    // The call that ended the loop returned false and left the out-values alone, so text still
    // holds the last row handed out.
    EXPECT_EQ(text, u"row 1");

    // A second call replaces the rows; a short reply keeps what arrived.
    script([](FakeServerScript& s) {
        s.command16Rows = {row16(5), row16(6)};
        s.rowLimit[16] = 1;
    });
    // One of two announced rows arrives. The code is 2 here, whereas searchPrinters() gives 1 for
    // a short reply.
    EXPECT_EQ(c.sendCommand16(count, 0, 0), 2);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(c.command16Rows.size(), 1u);
    expectRangeError([&] { c.getCurrentCommand16Row(n1, n2, text); });
    EXPECT_EQ(c.command16Count, 2);
    c.command16Count = 1;
    ASSERT_TRUE(c.getCurrentCommand16Row(n1, n2, text));
    EXPECT_EQ(n1, 5u);
    EXPECT_EQ(n2, 10u);
    EXPECT_FALSE(c.getCurrentCommand16Row(n1, n2, text));

    script([](FakeServerScript& s) { s.command16Rows.clear(); });
    EXPECT_EQ(c.sendCommand16(count, 0, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(c.getCurrentCommand16Row(n1, n2, text));
}

TEST_F(Commands16And33, Command33) {
    CQVLCommClass c = client();
    std::string text3 = "x", text4;
    uint16_t v1 = 0, v2 = 0;
    ASSERT_EQ(c.sendCommand33("a", "b", text3, v1, text4, v2), 0);
    EXPECT_EQ(text3, "text3");
    EXPECT_EQ(v1, 1);
    EXPECT_EQ(text4, "text4");
    EXPECT_EQ(v2, 2);
    auto r = request();
    EXPECT_EQ(r.text("text1"), "a");
    EXPECT_EQ(r.text("text2"), "b");
    EXPECT_EQ(r.text("peerAddress"), "127.0.0.1");

    script([](FakeServerScript& s) { s.faults[33] = ReplyFault::close; });
    // Filled again so that the empty string below proves the failing call cleared it.
    text3 = "x";
    EXPECT_EQ(c.sendCommand33("a", "b", text3, v1, text4, v2), 2);
    EXPECT_EQ(text3, "");
    CQVLCommClass unreachable("127.0.0.1", freeLoopbackPort());
    int16_t count = 0;
    EXPECT_EQ(unreachable.sendCommand16(count, 0, 0), 2);
    EXPECT_EQ(unreachable.sendCommand33("a", "b", text3, v1, text4, v2), 2);
}

}  // namespace
