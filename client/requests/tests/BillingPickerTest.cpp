/*
 * Runs the two billing code pickers, a flat search list and a two-level tree, against a fake print
 * server on 127.0.0.1. The search test scripts its rows up front, while the tree test answers
 * command 49 with the children of the node asked for. Both then use the model as a dialog would:
 * load rows, select one, look at okEnabled, confirm, and read chosenCode. The server has to be
 * started before its port is read, because ClientBillingComm is built with that port.
 */
#include <gtest/gtest.h>

#include <map>

#include "client/requests/BillingPicker.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::tray;

namespace {

// In these tests kind -1 is a group, 1 a code listed as allowed and 0 a code listed as not
// allowed. The code travels in firstText and the name in thirdText.
trans::BillingCodeEntry entry(int32_t kind, uint32_t node, const char16_t* code, const char16_t* name) {
    trans::BillingCodeEntry e;
    e.kind = kind;
    e.number = node;
    e.firstText = code;
    e.thirdText = name;
    return e;
}

// A tree by parent node id: 0 -> {group 1 "Projects", code "Misc"}, 1 ->
// {group 2 "Alpha", code P-1}, 2 -> {code A-1}.
void serveTree(quorvel::testing::FakePrintServer& server) {
    // Static, so the handler can use the map without a capture and after this function has
    // returned.
    static const std::map<uint32_t, std::vector<trans::BillingCodeEntry>> tree = {
        {0, {entry(-1, 1, u"", u"Projects"), entry(1, 10, u"M-1", u"Misc")}},
        {1, {entry(-1, 2, u"", u"Alpha"), entry(1, 11, u"P-1", u"Plain")}},
        {2, {entry(0, 12, u"A-1", u"Alpha one")}},
    };
    server.setHandler(49, [](trans::CQVLCommClass& c, quorvel::testing::RecordedRequest& r) {
        std::string token;
        int8_t mode = 0;
        std::u16string text;
        uint32_t number = 0;
        c.parseCommand49(token, mode, text, number);
        r.add("number", int64_t{number});
        const auto it = tree.find(number);
        // A node that is not in the map gets an empty reply, not an error, so a code's own number
        // such as 10 simply has no children.
        const std::vector<trans::BillingCodeEntry> rows = it == tree.end() ? std::vector<trans::BillingCodeEntry>{}
                                                                           : it->second;
        c.sendCommand49Reply(rows, static_cast<int64_t>(rows.size()));
    });
}

}  // namespace

TEST(BillingSearch, ListsInReplyOrderAndChoosesAnyCode) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    ASSERT_TRUE(server.start());
    server.configure([](quorvel::testing::FakeServerScript& s) {
        s.billingCodes = {entry(1, 1, u"X", u"Ex"), entry(-1, 2, u"", u"Group"), entry(0, 3, u"Z", u"Zed")};
    });
    ClientBillingComm comm("127.0.0.1", server.port(), "tok");
    BillingSearchModel m(&comm);
    std::u16string box;
    m.search(u"x", box);
    EXPECT_TRUE(box.empty());
    const auto rows = m.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].code, u"X");
    EXPECT_EQ(rows[0].allowed, u"Yes");
    EXPECT_EQ(rows[2].name, u"Zed");
    EXPECT_EQ(rows[2].allowed, u"No");
    m.click(1);  // the group
    EXPECT_FALSE(m.okEnabled);
    m.click(2);  // not allowed, still choosable
    EXPECT_TRUE(m.okEnabled);
    EXPECT_EQ(m.chosenCode, u"Z");
    m.click(7);  // no row: nothing changes
    EXPECT_EQ(m.chosenCode, u"Z");
    m.ok();
    EXPECT_TRUE(m.chosen);

    server.stop();
    // With the server stopped the search reports 12228, and the three rows of the earlier search
    // must not stay behind.
    m.search(u"x", box);
    EXPECT_NE(box.find(u"12228"), std::u16string::npos);
    EXPECT_TRUE(m.rows().empty());
}

TEST(BillingBrowse, FillsTwoLevelsAndRefusesGroups) {
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    serveTree(server);
    ASSERT_TRUE(server.start());
    ClientBillingComm comm("127.0.0.1", server.port(), "tok");
    BillingBrowseModel m(&comm);
    std::u16string box;
    m.init(box);
    EXPECT_TRUE(box.empty());
    ASSERT_EQ(m.roots().size(), 2u);
    // Entries come out last first.
    EXPECT_EQ(m.roots()[0].text, u"Misc (M-1)");
    EXPECT_EQ(m.roots()[1].text, u"Projects");
    const auto& projects = m.roots()[1];
    // The reply for node 1 is Alpha, then Plain. Taken last first, Plain becomes child 0 and Alpha
    // child 1.
    ASSERT_EQ(projects.children.size(), 2u);
    EXPECT_EQ(projects.children[1].text, u"Alpha");
    ASSERT_EQ(projects.children[1].children.size(), 1u);
    EXPECT_EQ(projects.children[1].children[0].text, u"Alpha one (A-1)");

    // A selection is a path of child indexes from the roots: {1} is the group Projects, {1, 1, 0}
    // goes through Projects and Alpha to the code Alpha one.
    m.select({1}, box);
    EXPECT_FALSE(m.okEnabled);
    EXPECT_FALSE(m.ok({1}, box));
    EXPECT_NE(box.find(u"12222"), std::u16string::npos);
    m.select({1, 1, 0}, box);
    EXPECT_TRUE(m.okEnabled);
    // Repainting turns OK off although nothing else was selected. ok() still succeeds afterwards,
    // because it judges the path it is given and not the okEnabled flag.
    m.repaint();
    EXPECT_FALSE(m.okEnabled);
    EXPECT_TRUE(m.ok({1, 1, 0}, box));
    EXPECT_TRUE(m.chosen);
    EXPECT_EQ(m.chosenCode, u"A-1");
}
