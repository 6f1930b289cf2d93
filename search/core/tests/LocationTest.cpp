// The computer's units, their match against the server's tree under the OU
// rules, the strict rule's box, and the region tree loaded level by level.
#include <gtest/gtest.h>

#include "search/core/ComputerLocation.h"
#include "search/core/LocationTree.h"
#include "search/core/SearchStrings.h"
#include "search/core/tests/SearchTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::search;
using namespace quorvel::search::test;
using quorvel::testing::FakePrintServer;
using quorvel::testing::FakeServerScript;
using quorvel::testing::RecordedRequest;

namespace {
using Path = std::vector<std::u16string>;

// Builds one row of a location reply. The last argument fills hasChildren, which decides whether
// the tree shows the item as expandable.
trans::PrinterLocationEntry entry(const std::u16string& name, uint32_t id, uint32_t children) {
    trans::PrinterLocationEntry e;
    e.name = name;
    e.locationId = id;
    e.hasChildren = children;
    return e;
}
}  // namespace

// The units come out in reverse of the text, since a directory name lists the innermost unit first
// and the tree is walked from the top.
TEST(OuPath, UnitsFromTheEnd) {
    struct Case {
        std::u16string text;
        Path path;
    };
    // "OU" without an equals sign yields no unit, but "OU=" yields one unit with an empty name.
    // The last row shows that a unit needs no comma after it.
    const Case cases[] = {
        {u"CN=PC1,OU=Floor 2,OU=Stockholm,DC=corp,DC=example", {u"Stockholm", u"Floor 2"}},
        {u"OU=A,OU=B,DC=x", {u"B", u"A"}},
        {u"CN=PC1,ou=Floor,DC=x", {}},  // lower case is not a unit
        {u"OU", {}},
        {u"", {}},
        {u"OU=", {u""}},
        {u"CN=x,OU=Last", {u"Last"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseOuPath(c.text), c.path);
    // The shown path starts with a backslash, and an empty path is that backslash alone. The form
    // sent to the server uses slashes with no leading one, so its empty path is the empty string.
    EXPECT_EQ(joinLocationPath({u"Europe", u"Stockholm", u"Floor 2"}), u"\\Europe\\Stockholm\\Floor 2");
    EXPECT_EQ(joinLocationPath({}), u"\\");
    EXPECT_EQ(joinLocationPathForServer({u"B", u"A"}), u"B/A");
    EXPECT_EQ(joinLocationPathForServer({}), u"");
}

namespace {
// Gives each test a started fake server, registered as the default, and a computer whose units are
// B and below it A.
class MatchTest : public ::testing::Test {
protected:
    // The server must be started before it is registered, because its port is known only then.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        addServer(u"srv", u"S", server.port());
        setMachine(u"DefaultServer", u"srv");
        setMachine(u"OULocationString", u"CN=PC,OU=A,OU=B,DC=x");
    }
    // The server matches `levels` of the path; its first entry has id 7.
    void serverMatches(size_t levels, bool entries = true) {
        // The number of ids in the reply stands for the number of matched levels, so only the
        // count matters and each id can be 1. The entries are set apart from it, which lets a test
        // combine a full match with an empty entry list.
        server.configure([&](FakeServerScript& s) {
            s.locations[0] = entries ? std::vector<trans::PrinterLocationEntry>{entry(u"A", 7, 0)}
                                     : std::vector<trans::PrinterLocationEntry>{};
            s.locationIds.assign(levels, 1);
        });
    }
    quorvel::testing::TempRoot root;
    FakePrintServer server;
    LocationState state;
    RecordingUi ui;
};
}  // namespace

// Both units match, so the chosen and the computer's location get the same id and text, taken from
// the first entry of the reply.
TEST_F(MatchTest, FullMatchSetsTheRegion) {
    serverMatches(2);
    state.ouMatch = 1;
    EXPECT_EQ(matchComputerLocation(state, u"srv", ui), kMatchDone);
    EXPECT_EQ(state.computerOuPath, (Path{u"B", u"A"}));
    EXPECT_EQ(state.chosenLocationId, 7u);
    EXPECT_EQ(state.computerLocationId, 7u);
    EXPECT_EQ(state.chosenLocationText, u"\\B\\A");
    EXPECT_EQ(state.computerLocationText, u"\\B\\A");
    // The two progress texts must come in this order, and the window is closed exactly once.
    EXPECT_EQ(ui.progress, (Path{searchString(122), searchString(123)}));
    EXPECT_EQ(ui.closed, 1);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, 62);
    EXPECT_EQ(requests[0].number("valueB"), 1);
    // The units are sent top first, B and then A, although the directory name lists A first.
    EXPECT_EQ(requests[0].text("text"), "B/A");
}

TEST_F(MatchTest, RulesTable) {
    struct Case {
        uint32_t restrict_, levelAbsolute;
        size_t matched;
        bool entries;
        int result;
        Path path;
        uint32_t id;
        std::u16string text;
    };
    // The computer has two units, so matching one is partial. Without the strict rule the path is
    // cut to B and takes id 7; with ouRestrict 2 the full path stays and no region is set. In the
    // last row ouLevelAbsolute 1 shortens the path to B beforehand, so one matched level is
    // already complete and passes even the strict rule.
    const Case cases[] = {
        {0, 0, 1, true, kMatchDone, {u"B"}, 7, u"\\B"},             // partial match: the matched part
        {2, 0, 1, true, kMatchRestricted, {u"B", u"A"}, 0, u"All regions"},  // strict rule blocks
        {2, 0, 2, false, kMatchRestricted, {u"B", u"A"}, 0, u"All regions"},  // no entry, strict
        {0, 0, 2, false, kMatchDone, {u"B", u"A"}, 0, u"All regions"},        // no entry
        {2, 1, 1, true, kMatchDone, {u"B"}, 7, u"\\B"},             // only the top unit is used
    };
    for (const Case& c : cases) {
        // A new state for each row is needed because the match writes its path, id and text into
        // it, and may reset the rules.
        LocationState s;
        s.ouMatch = 1;
        s.ouRestrict = c.restrict_;
        s.ouLevelAbsolute = c.levelAbsolute;
        serverMatches(c.matched, c.entries);
        EXPECT_EQ(matchComputerLocation(s, u"srv", ui), c.result);
        EXPECT_EQ(s.computerOuPath, c.path);
        EXPECT_EQ(s.chosenLocationId, c.id);
        EXPECT_EQ(s.chosenLocationText, c.text);
    }
}

// With only a lower-case "ou" there are no units to match. The call then counts as done in spite
// of the strict rule, and no request goes out.
TEST_F(MatchTest, NoUnitsSwitchTheRulesOff) {
    setMachine(u"OULocationString", u"CN=PC,ou=lower,DC=x");
    state.ouMatch = 1;
    state.ouRestrict = 2;
    state.ouLevelAbsolute = 3;
    EXPECT_EQ(matchComputerLocation(state, u"srv", ui), kMatchDone);
    // The fields are unsigned, so a sum of zero stands for all three having been reset.
    EXPECT_EQ(state.ouMatch + state.ouRestrict + state.ouLevelAbsolute, 0u);
    EXPECT_TRUE(server.requests().empty());
}

// Follows one lookup through its sources in turn, changing a single registry value between the
// checks.
TEST_F(MatchTest, LocationSources) {
    // HKLM "HKCU" reads the user's value; without one the directory name is used.
    setMachine(u"OULocationString", u"HKCU");
    createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform");
    regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Platform", kComputerDirectoryNameValue, u"OU=Dir");
    EXPECT_EQ(readComputerLocation(), u"OU=Dir");
    // Once the user has a value it is preferred to the directory name that was found a moment ago.
    setUser(u"OULocationString", u"OU=User");
    EXPECT_EQ(readComputerLocation(), u"OU=User");
    setMachine(u"OULocationString", u"HKEY_CURRENT_USER");
    EXPECT_EQ(readComputerLocation(), u"OU=User");
    // The redirecting words are matched with case, so "hkcu" is taken as the location text itself.
    setMachine(u"OULocationString", u"hkcu");
    EXPECT_EQ(readComputerLocation(), u"hkcu");
}

// A server that can't be reached gives its own result even under the strict rule, so callers can
// tell it from a location that was refused. An empty server name ends the same way.
TEST_F(MatchTest, NoServerAnswer) {
    server.stop();
    state.ouMatch = 1;
    state.ouRestrict = 2;
    EXPECT_EQ(matchComputerLocation(state, u"srv", ui), kMatchNoServer);
    EXPECT_EQ(state.chosenLocationText, u"All regions");
    EXPECT_EQ(matchComputerLocation(state, u"", ui), kMatchNoServer);
}

TEST_F(MatchTest, RestrictFailureTexts) {
    std::u16string caption, text;
    showOuRestrictFailure(caption, text);
    EXPECT_EQ(caption, u"QuorvelSearch");
    // Number 167 is put into the template of string 150, which gives 11167. The code line is added
    // to configured texts as well.
    EXPECT_EQ(text, searchString(167) + u"\n(Error code: 11167)");
    setMachine(u"OURestrictFailureCaption", u"Machine caption");
    setMachine(u"OURestrictFailureText", u"Machine text");
    // The trailing percent sign must survive, which shows that a configured text is not itself
    // used as a format. The user's text wins over the machine's, while the caption, set only for
    // the machine, still comes from there.
    setUser(u"OURestrictFailureText", u"User text 100%");
    showOuRestrictFailure(caption, text);
    EXPECT_EQ(caption, u"Machine caption");
    EXPECT_EQ(text, u"User text 100%\n(Error code: 11167)");
}

// ---- the region tree --------------------------------------------------------------

namespace {
// Adds a small region tree to the match fixture, served one level at a time.
class TreeTest : public MatchTest {
protected:
    void SetUp() override {
        // The base set-up goes first because it starts and registers the server that is configured
        // next.
        MatchTest::SetUp();
        server.configure([](FakeServerScript& s) {
            // The lists are keyed by the parent's id, with 0 for the top level. Europe (1) has
            // children and Asia (2) has none. Stockholm is listed twice under Europe, with ids 11
            // and 12, for the duplicate test.
            s.locations[0] = {entry(u"Europe", 1, 1), entry(u"Asia", 2, 0)};
            s.locations[1] = {entry(u"Stockholm", 11, 1), entry(u"Stockholm", 12, 0), entry(u"Oslo", 13, 0)};
            s.locations[11] = {entry(u"Floor 2", 111, 0)};
        });
    }
    size_t requestsFor(uint32_t parent) {
        size_t n = 0;
        // Each comparison adds 0 or 1. Asking by parent id separates the level requests from one
        // another, since they share command 62.
        for (const RecordedRequest& r : server.requests()) n += r.command == 62 && r.number("parentId") == parent;
        return n;
    }
};
}  // namespace

TEST_F(TreeTest, LevelsLoadOnceAndDuplicatesAreSkipped) {
    LocationTree tree(state);
    tree.open(ui);
    ASSERT_EQ(tree.topItems().size(), 2u);
    TreeItem* europe = tree.topItems()[0].get();
    // An item with children first holds a single placeholder, so it can be expanded before its
    // level has been fetched. Asia gets none.
    ASSERT_EQ(europe->children.size(), 1u);
    EXPECT_EQ(europe->children[0]->text, kPlaceholderText);
    EXPECT_TRUE(tree.topItems()[1]->children.empty());
    ASSERT_TRUE(tree.itemExpanding(europe, ui));
    ASSERT_TRUE(tree.itemExpanding(europe, ui));  // collapse
    ASSERT_TRUE(tree.itemExpanding(europe, ui));
    // Europe was opened twice and closed once in between, yet its level was asked for a single
    // time.
    EXPECT_EQ(requestsFor(1), 1u);
    // Three entries were served and two remain. The first of the two Stockholms is kept, as id 11
    // below shows.
    ASSERT_EQ(europe->children.size(), 2u);  // Stockholm once, Oslo
    EXPECT_EQ(europe->children[0]->data, 11u);
    // Oslo has no children: selecting it sends nothing.
    ASSERT_TRUE(tree.selectionChanged(europe->children[1].get(), ui));
    EXPECT_EQ(requestsFor(13), 0u);
    EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(TreeTest, OkRemembersThePathAndReopeningFollowsIt) {
    {
        LocationTree tree(state);
        tree.open(ui);
        TreeItem* europe = tree.topItems()[0].get();
        ASSERT_TRUE(tree.itemExpanding(europe, ui));
        ASSERT_TRUE(tree.selectionChanged(europe->children[0].get(), ui));
        tree.ok();
        EXPECT_EQ(state.chosenLocationId, 11u);
        // The text is built from the item's ancestors and not just from its own name.
        EXPECT_EQ(state.chosenLocationText, u"\\Europe\\Stockholm");
        // Reopening expands Europe and selects Stockholm again.
        tree.open(ui);
        // The remembered path leads through a level that must be loaded again, so a selection here
        // means Europe was fetched and expanded during open.
        ASSERT_NE(tree.selected(), nullptr);
        EXPECT_EQ(tree.selected()->text, u"Stockholm");
        EXPECT_TRUE(tree.selected()->parent->expanded);
        // OK without a selection acts as "Select all".
        tree.selectionChanged(nullptr, ui);
        tree.ok();
        EXPECT_TRUE(state.allRegionsChosen);
        EXPECT_TRUE(state.chosenLocationPath.empty());
    }
}

// With the restriction on, each level is filtered to the computer's own branch: Asia disappears
// from the top and Oslo from below Europe.
TEST_F(TreeTest, RestrictedTreeShowsTheComputersBranch) {
    state.ouRestrict = 1;
    state.computerOuPath = {u"Europe", u"Stockholm"};
    state.computerLocationId = 11;
    LocationTree tree(state);
    EXPECT_FALSE(tree.selectAllVisible());
    tree.open(ui);
    ASSERT_EQ(tree.topItems().size(), 1u);
    TreeItem* europe = tree.topItems()[0].get();
    ASSERT_TRUE(tree.itemExpanding(europe, ui));
    ASSERT_EQ(europe->children.size(), 1u);
    TreeItem* stockholm = europe->children[0].get();
    ASSERT_TRUE(tree.itemExpanding(stockholm, ui));
    // Stockholm is the computer's last unit, so there is no name left to filter by and its
    // children are shown unfiltered.
    ASSERT_EQ(stockholm->children.size(), 1u);  // everything below the deepest unit
    // Choosing an ancestor on the branch gives the computer's own location.
    tree.selectionChanged(europe, ui);
    tree.ok();
    // Europe was selected, yet id 11 is stored, so a restricted user can't widen the search by
    // picking a higher level.
    EXPECT_EQ(state.chosenLocationId, 11u);
    EXPECT_EQ(state.chosenLocationPath, (Path{u"Europe", u"Stockholm"}));

    // Restricted but without any units, the tree has no branch to show and stays empty instead of
    // falling back to the full list.
    LocationState empty;
    empty.ouRestrict = 1;
    LocationTree none(empty);
    none.open(ui);
    EXPECT_TRUE(none.topItems().empty());
}

TEST_F(TreeTest, FailedLevelKeepsTheProgramAndThePlaceholder) {
    LocationTree tree(state);
    tree.open(ui);
    TreeItem* europe = tree.topItems()[0].get();
    // Only location requests are cut off, and only after open has loaded the top level, so the
    // failure falls on Europe's children.
    server.configure([](FakeServerScript& s) { s.faults[62] = quorvel::testing::ReplyFault::close; });
    EXPECT_FALSE(tree.itemExpanding(europe, ui));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, searchString(125));
    ASSERT_EQ(europe->children.size(), 1u);
    EXPECT_EQ(europe->children[0]->text, kPlaceholderText);
    server.configure([](FakeServerScript& s) { s.faults.clear(); });
    // The placeholder that stayed behind marks the level as not loaded, so expanding the same item
    // again repeats the request and succeeds.
    EXPECT_TRUE(tree.itemExpanding(europe, ui));
    EXPECT_EQ(europe->children.size(), 2u);
}

TEST_F(TreeTest, ServerChangeAndActiveServer) {
    FakePrintServer other;
    ASSERT_TRUE(other.start());
    addServer(u"srv2", u"Another", other.port());
    other.configure([](FakeServerScript& s) { s.locations[0] = {entry(u"Africa", 5, 0)}; });
    createKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel");
    state.severalServers = true;
    LocationTree tree(state);
    tree.open(ui);
    ASSERT_TRUE(tree.serverComboVisible());
    ASSERT_EQ(tree.servers().size(), 2u);
    // "Another" sorts before "S", so the default server srv stands at index 1 and choosing index 0
    // switches to the other one.
    EXPECT_EQ(tree.servers()[0].name, u"Another");  // sorted by name
    EXPECT_EQ(tree.serverComboSelection(), 1);
    tree.serverChanged(0, ui);
    ASSERT_EQ(tree.topItems().size(), 1u);
    EXPECT_EQ(tree.topItems()[0]->text, u"Africa");
    EXPECT_TRUE(tree.serverChangedSinceOpening());
    // Cancel writes nothing.
    tree.cancel();
    // The switch lives only in the open window until it is confirmed. An empty string here means
    // the value was not written.
    EXPECT_EQ(regReadString(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"ActiveServer"), u"");
    // OK writes the new server.
    tree.serverChanged(0, ui);
    tree.selectAll();
    // Choosing all regions confirms the window just as OK does, so it also stores the server.
    EXPECT_EQ(regReadString(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"ActiveServer"), u"srv2");
}
