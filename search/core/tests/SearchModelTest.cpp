// The search against the fake print server, the marks of installed queues and
// the default printer, sorting, selection rules and menus, re-marking after jobs.
#include <gtest/gtest.h>

#include "search/core/SearchModel.h"
#include "search/core/SearchStrings.h"
#include "search/core/tests/SearchTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

using namespace quorvel::search;
using namespace quorvel::search::test;
using quorvel::testing::FakePrintServer;
using quorvel::testing::FakeServerScript;

namespace {

// Location, model and comment are derived from the name, so a test can recognise a row's origin in
// each column. The number and third flag are there to check what the next request sends back.
trans::SearchPrinterRecord printer(const std::string& uuid, const std::u16string& name, uint16_t number = 0,
                                   uint8_t third = 0) {
    trans::SearchPrinterRecord r;
    r.printerUuid = uuid;
    r.name = name;
    r.location = u"loc-" + name;
    r.model = u"model-" + name;
    r.comment = u"comment-" + name;
    r.number = number;
    r.flags[2] = third;
    return r;
}

// Stands in for the printers of the local machine. Its callbacks capture `this`, so it must
// outlive the models using it, and a test can change the installed queues or default printer
// between two calls.
struct Workstation {
    std::vector<std::u16string> installed;
    std::u16string defaultPrinter;
    SearchEnvironment env() {
        SearchEnvironment e;
        e.installedQueues = [this] { return installed; };
        e.defaultPrinter = [this] { return defaultPrinter; };
        e.setDefaultPrinter = [this](const std::u16string& n) {
            defaultPrinter = n;
            return n != u"refused";
        };
        e.queueModel = [](const std::u16string& q) { return u"model-" + q; };
        e.queueLocalName = [](const std::u16string& q) { return u"printer-" + q; };
        // The queue "hooked" is the one reported as a local printer, which lets a test check
        // whether such queues are listed.
        e.queueLocalPrinter = [](const std::u16string& q) { return q == u"hooked"; };
        e.printerLocation = [](const std::u16string& p) { return u"at-" + p; };
        e.printerComment = [](const std::u16string&) { return std::u16string(u"c"); };
        return e;
    }
};

// Provides one configured server, an empty location state and an empty workstation. The model is
// made in the test itself, after the registry values it should read.
class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        addServer(u"srv-a", u"Server A", server.port());
        setMachine(u"DefaultServer", u"srv-a");
    }
    quorvel::testing::TempRoot root;
    FakePrintServer server;
    LocationState state;
    Workstation ws;
    RecordingUi ui;
};

// Returns the names as shown, with the "*" of the default printer. plainNames leaves the mark out.
std::vector<std::u16string> names(const SearchModel& m) {
    std::vector<std::u16string> out;
    for (const ListRow& r : m.rows()) out.push_back(r.nameText);
    return out;
}

}  // namespace

TEST_F(SearchTest, ResultsComeReversedWithInstalledAndDefaultMarks) {
    server.configure([](FakeServerScript& s) {
        s.printers = {printer("u1", u"P1", 5, 9), printer("u2", u"P2"), printer("u3", u"P3")};
    });
    // Installed queues are compared by uuid but the default printer by name, so the two lists here
    // hold different kinds of text.
    ws.installed = {u"u2", u"u3"};
    ws.defaultPrinter = u"P2";
    SearchModel model(state, ws.env());
    // Set after the model was built, and still found in the request, so the model reads the shared
    // state when it searches.
    state.chosenLocationId = 42;
    model.nameFilter = u"name";
    model.locationFilter = u"where";
    model.modelFilter = u"kind";
    ASSERT_TRUE(model.search(ui));
    EXPECT_EQ(names(model), (std::vector<std::u16string>{u"P3", u"*P2", u"P1"}));
    EXPECT_EQ(model.rows()[0].installedText, u"Yes");
    EXPECT_EQ(model.rows()[2].installedText, u"No");
    EXPECT_EQ(model.rows()[2].row.uuid, u"u1");
    EXPECT_EQ(model.rows()[2].row.comment, u"comment-P1");
    EXPECT_EQ(model.statusText, u"Found 3 printers");
    EXPECT_FALSE(model.listShowsInstalledOnly());
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, 17);
    EXPECT_EQ(requests[0].number("locationId"), 42);
    EXPECT_EQ(requests[0].text("nameFilter"), "name");
    EXPECT_EQ(requests[0].text("locationFilter"), "where");
    EXPECT_EQ(requests[0].text("modelFilter"), "kind");
    // Before any reply has been read there are no values to carry over, so the first request sends
    // 0.
    EXPECT_EQ(requests[0].number("number"), 0);
    EXPECT_EQ(requests[0].number("fifthFlag"), 1);
    // The next request carries the values of the last entry read (the first sent).
    ASSERT_TRUE(model.search(ui));
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].number("number"), 5);
    EXPECT_EQ(requests[1].number("thirdFlag"), 9);
}

TEST_F(SearchTest, StatusTextByCount) {
    struct Case {
        size_t count;
        std::u16string text;
    };
    // One count for each of the three templates: 130 without a number, 129 for exactly one, and
    // 128 for more.
    for (const Case& c : {Case{0, u"No printers found"}, Case{1, u"Found 1 printer"}, Case{12, u"Found 12 printers"}}) {
        server.configure([&](FakeServerScript& s) {
            s.printers.clear();
            for (size_t i = 0; i < c.count; ++i) s.printers.push_back(printer("u" + std::to_string(i), u"P"));
        });
        SearchModel model(state, ws.env());
        ASSERT_TRUE(model.search(ui));
        EXPECT_EQ(model.statusText, c.text);
        EXPECT_EQ(model.rows().size(), c.count);
    }
}

TEST_F(SearchTest, DefaultMarkOnlyForInstalledExactName) {
    server.configure([](FakeServerScript& s) { s.printers = {printer("u1", u"Office"), printer("u2", u"office")}; });
    // The default name fits u1 while u2 is the installed queue, so each row meets only one of the
    // two conditions for the mark.
    ws.defaultPrinter = u"Office";
    ws.installed = {u"u2"};
    SearchModel model(state, ws.env());
    ASSERT_TRUE(model.search(ui));
    // "Office" is not installed, "office" differs in case: no mark.
    EXPECT_EQ(names(model), (std::vector<std::u16string>{u"office", u"Office"}));
}

TEST_F(SearchTest, NoServerGivesBoxAndEmptyList) {
    // The server has a printer to offer, so the empty list below must come from the failed
    // connection and not from a search without hits.
    server.configure([](FakeServerScript& s) { s.printers = {printer("u1", u"P1")}; });
    server.stop();
    SearchModel model(state, ws.env());
    EXPECT_FALSE(model.search(ui));
    EXPECT_TRUE(model.rows().empty());
    EXPECT_TRUE(model.statusText.empty());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, searchString(125));
    EXPECT_EQ(ui.boxes[0].caption, u"");
    EXPECT_FALSE(model.listShowsInstalledOnly());
}

TEST_F(SearchTest, IncompleteReplyCountsAsFailure) {
    server.configure([](FakeServerScript& s) {
        s.printers = {printer("u1", u"P1"), printer("u2", u"P2")};
        // The reply to the search command stops after one of its two rows. The row that did arrive
        // is dropped too, so a partial list is never shown as complete.
        s.rowLimit[17] = 1;
    });
    SearchModel model(state, ws.env());
    EXPECT_FALSE(model.search(ui));
    EXPECT_TRUE(model.rows().empty());
    EXPECT_EQ(ui.boxes.size(), 1u);
}

// A blocked search fails silently, without a request or a box, since the reason has already been
// shown when the block was set.
TEST_F(SearchTest, BlockedSearchSendsNothing) {
    state.searchBlocked = true;
    SearchModel model(state, ws.env());
    EXPECT_FALSE(model.search(ui));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(SearchTest, ActiveServerOfSeveralIsAsked) {
    FakePrintServer other;
    ASSERT_TRUE(other.start());
    addServer(u"srv-b", u"Server B", other.port());
    other.configure([](FakeServerScript& s) { s.printers = {printer("b1", u"B1")}; });
    setUser(u"ActiveServer", u"srv-b");
    SearchModel model(state, ws.env());
    EXPECT_EQ(model.windowTitle(), u"QuorvelSearch - Server B");
    ASSERT_TRUE(model.search(ui));
    EXPECT_EQ(names(model), std::vector<std::u16string>{u"B1"});
    // The default server stays reachable, so an empty request list proves that the user's choice
    // replaced it and was not asked in addition.
    EXPECT_TRUE(server.requests().empty());
    // An ActiveServer that is not configured falls back to DefaultServer.
    setUser(u"ActiveServer", u"srv-gone");
    SearchModel again(state, ws.env());
    EXPECT_EQ(again.windowTitle(), u"QuorvelSearch - Server A");
}

TEST_F(SearchTest, InitialListAndAutoSearch) {
    ws.installed = {u"q1", u"hooked"};
    // The initial list takes its names from the workstation, which turns q1 into "printer-q1". The
    // default must be given in that form to earn the mark.
    ws.defaultPrinter = u"printer-q1";
    setMachine(u"ListInstalledPrinters", 1u);
    {
        SearchModel model(state, ws.env());
        model.initDialog(ui);
        // Two queues are installed but one row appears, because "hooked" counts as a local printer
        // and ShowHooked is not set yet.
        EXPECT_EQ(names(model), std::vector<std::u16string>{u"*printer-q1"});
        EXPECT_EQ(model.rows()[0].row.location, u"at-printer-q1");
        EXPECT_TRUE(model.listShowsInstalledOnly());
        EXPECT_EQ(model.regionText, u"All regions");
    }
    setMachine(u"ShowHooked", 1u);
    {
        SearchModel model(state, ws.env());
        model.initDialog(ui);
        EXPECT_EQ(model.rows().size(), 2u);
    }
    // AutoSearch wins over ListInstalledPrinters; SearchString fills the name.
    server.configure([](FakeServerScript& s) { s.printers = {printer("u9", u"P9")}; });
    setMachine(u"AutoSearch", 1u);
    setMachine(u"SearchString", u"machine");
    // The user's value takes the place of the machine's, as the name filter in the request shows.
    setUser(u"SearchString", u"mine");
    SearchModel model(state, ws.env());
    model.initDialog(ui);
    EXPECT_EQ(names(model), std::vector<std::u16string>{u"P9"});
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text("nameFilter"), "mine");
}

TEST_F(SearchTest, ColumnHeaderFromConfiguration) {
    SearchModel model(state, ws.env());
    // The configured header is read on each call, so the same model gives an empty text first and
    // the filled one afterwards.
    EXPECT_EQ(model.columnHeader3(u"Region"), u"");
    setMachine(u"RegionLocationColumnHeader", u"%REGION%/%LOCATION%");
    EXPECT_EQ(model.columnHeader3(u"Region"), u"Region/Location");
}

// ---- sorting, selection, menus (no server needed) -------------------------------

namespace {
class ListTest : public SearchTest {
protected:
    // The ASSERT inside leaves only this helper when it fails, and the test goes on with an empty
    // list.
    void fill(SearchModel& model) {
        server.configure([](FakeServerScript& s) {
            s.printers = {printer("u1", u"bravo"), printer("u2", u"Alpha"), printer("u3", u"charlie")};
        });
        // Just Alpha is installed, so a selection can be chosen as all installed, none installed
        // or mixed.
        ws.installed = {u"u2"};
        ASSERT_TRUE(model.search(ui));  // rows: charlie, Alpha, bravo
    }
};

std::vector<std::u16string> plainNames(const SearchModel& m) {
    std::vector<std::u16string> out;
    for (const ListRow& r : m.rows()) out.push_back(r.row.name);
    return out;
}
}  // namespace

TEST_F(ListTest, HeaderClicksSort) {
    SearchModel model(state, ws.env());
    fill(model);
    struct Step {
        int column;
        std::vector<std::u16string> order;
    };
    // The steps build on each other and must run in this order. Installed rows first leaves Alpha,
    // bravo, charlie; the second click moves Alpha behind the others, which keep their order.
    // Column 7 has nothing to compare, so it shows that equal rows don't move.
    const std::vector<Step> steps = {
        {2, {u"Alpha", u"bravo", u"charlie"}},  // first click: ascending, case ignored
        {2, {u"charlie", u"bravo", u"Alpha"}},  // second click: descending
        {4, {u"Alpha", u"bravo", u"charlie"}},  // another column starts ascending
        {2, {u"Alpha", u"bravo", u"charlie"}},  // back to name: ascending again
        {1, {u"Alpha", u"bravo", u"charlie"}},  // installed first
        {1, {u"bravo", u"charlie", u"Alpha"}},  // then not installed first
        {7, {u"bravo", u"charlie", u"Alpha"}},  // beyond the columns: all equal
    };
    for (const Step& s : steps) {
        model.headerClick(s.column);
        EXPECT_EQ(plainNames(model), s.order) << "column " << s.column;
    }
}

TEST_F(ListTest, SelectionDecidesButtonsAndMenus) {
    SearchModel model(state, ws.env());
    fill(model);  // charlie No, Alpha Yes, bravo No
    struct Case {
        std::vector<size_t> selected;
        bool enabled, actionable, installVisible;
        std::vector<uint32_t> menu;
        std::vector<bool> greyed;
    };
    // Rows of one kind enable the buttons, while the mixed pair {0, 1} disables them yet stays
    // actionable through the menu. A single row gets its own commands, and several rows get the
    // "all" commands, with the one that fits no row greyed.
    const std::vector<Case> cases = {
        {{}, false, false, false, {}, {}},
        {{0}, true, true, true, {kCmdInstall}, {false}},
        {{1}, true, true, false, {kCmdSetDefault, kCmdUninstall, kCmdProperties}, {false, false, false}},
        {{0, 2}, true, true, true, {kCmdInstallAll, kCmdUninstallAll}, {false, true}},
        {{0, 1}, false, true, true, {kCmdInstallAll, kCmdUninstallAll}, {false, false}},
    };
    for (const Case& c : cases) {
        // The second argument is the focused row, with -1 for none.
        model.setSelection(c.selected, c.selected.empty() ? -1 : static_cast<int>(c.selected[0]));
        model.selectionChanged();
        EXPECT_EQ(model.buttonsEnabled, c.enabled);
        EXPECT_EQ(model.selectionActionable(), c.actionable);
        // Which of the two buttons shows matters only while they are enabled, so the mixed and the
        // empty selection are left out.
        if (!c.selected.empty() && c.enabled) {
            EXPECT_EQ(model.installVisible, c.installVisible);
        }
        const auto menu = model.contextMenu();
        ASSERT_EQ(menu.size(), c.menu.size());
        for (size_t i = 0; i < menu.size(); ++i) {
            EXPECT_EQ(menu[i].command, c.menu[i]);
            EXPECT_EQ(menu[i].greyed, c.greyed[i]);
        }
    }
    // Focus in an edit field switches the buttons and actions off, although the rows are still
    // selected.
    model.editFocused();
    EXPECT_FALSE(model.buttonsEnabled);
    EXPECT_FALSE(model.selectionActionable());
}

TEST_F(ListTest, JobsTakeOnlyMatchingRows) {
    SearchModel model(state, ws.env());
    fill(model);
    std::vector<PrinterJob> jobs;
    // Nothing actionable: the box and no jobs.
    EXPECT_FALSE(model.startPrinterJob(0, ui, jobs));
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, u"No queue selected!");
    // A mixed selection installs only the rows not installed.
    model.setSelection({0, 1, 2}, 0);
    model.selectionChanged();
    ASSERT_TRUE(model.startPrinterJob(0, ui, jobs));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].name, u"charlie");
    EXPECT_EQ(jobs[0].command, 0u);
    EXPECT_EQ(jobs[1].name, u"bravo");
    EXPECT_EQ(model.statusText, u"Installing - please wait");
    jobs.clear();
    // Argument 1 asks for an uninstall, which becomes command 2 in the job. The selection is
    // unchanged, but now only the installed Alpha fits.
    ASSERT_TRUE(model.startPrinterJob(1, ui, jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].uuid, u"u2");
    EXPECT_EQ(jobs[0].command, 2u);
}

TEST_F(ListTest, JobDoneRemarksFromTheWorkstation) {
    SearchModel model(state, ws.env());
    fill(model);
    // Both marks differ from what the search found, so the rows can be right only if the model
    // asks the workstation again.
    ws.installed = {u"u1"};  // bravo installed, Alpha removed
    ws.defaultPrinter = u"bravo";
    // Result 1 is success. The rows are marked anew in place, so they keep the order of the
    // search.
    model.jobDone({0, u"u1", u"bravo"}, 1);
    EXPECT_EQ(names(model), (std::vector<std::u16string>{u"charlie", u"Alpha", u"*bravo"}));
    EXPECT_EQ(model.rows()[1].installedText, u"No");
    EXPECT_EQ(model.statusText, u"Installation of printer bravo successful");
    EXPECT_TRUE(model.uninstallVisible);
    // Any failure wording beyond this one line belongs to the job's own box, and the status line
    // carries just the headline.
    model.jobDone({2, u"u1", u"bravo"}, 2);
    EXPECT_EQ(model.statusText, u"Uninstall of printer bravo failed!");
}

// Before a search the list holds installed printers only, so a removed one has no place in it.
// After a search the row would stay and change to "No".
TEST_F(ListTest, UninstallBeforeFirstSearchDropsTheRow) {
    ws.installed = {u"q1", u"q2"};
    SearchModel model(state, ws.env());
    model.listInstalledPrinters(false);
    ASSERT_EQ(model.rows().size(), 2u);
    ws.installed = {u"q2"};
    model.jobDone({2, u"q1", u"printer-q1"}, 1);
    ASSERT_EQ(model.rows().size(), 1u);
    EXPECT_EQ(model.rows()[0].row.uuid, u"q2");
}

TEST_F(ListTest, SetDefaultPrinterMovesTheMark) {
    SearchModel model(state, ws.env());
    // Must be set before fill, because the marks are worked out while the results are read.
    ws.defaultPrinter = u"Alpha";
    fill(model);
    EXPECT_EQ(model.rows()[1].nameText, u"*Alpha");
    model.setSelection({0}, 0);
    model.selectionChanged();
    model.setDefaultPrinterFromSelection();
    EXPECT_EQ(model.statusText, u"Default printer has been set to charlie");
    // Moving the mark changes two rows: charlie gains the star and Alpha loses it.
    EXPECT_EQ(names(model), (std::vector<std::u16string>{u"*charlie", u"Alpha", u"bravo"}));
    EXPECT_EQ(model.propertiesPrinter(), u"charlie");
    // With the focus in an edit field there is no printer to show properties for, and the name
    // comes back empty.
    model.editFocused();
    EXPECT_EQ(model.propertiesPrinter(), u"");
}

TEST(SearchTexts, FailureReasonsAndErrorLine) {
    struct Case {
        uint32_t command, code, reason;
    };
    // The reason depends on the command as well as the code: 4 and 9 have their own texts for an
    // install but fall to 149 for an uninstall. An unknown code such as 99 ends at 149 too.
    const Case cases[] = {{0, 0, 140}, {0, 2, 141}, {0, 3, 142}, {0, 4, 145}, {0, 9, 146}, {0, 10, 147},
                          {0, 11, 148}, {0, 13, 144}, {0, 16, 159}, {0, 17, 168}, {0, 99, 149},
                          {2, 0, 140}, {2, 2, 141}, {2, 9, 149}, {2, 4, 149}};
    for (const Case& c : cases) EXPECT_EQ(failureReason(c.command, c.code), c.reason) << c.command << "/" << c.code;
    // The "%d" in the printer name must come through untouched, although a number is filled into
    // the same message further down.
    EXPECT_EQ(jobFailureText(0, u"P%d", 9),
              u"Installation of printer P%d failed!\nPrinter is already installed\n(Error code: 11146)");
    EXPECT_EQ(withErrorCode(searchString(140), 140), u"Pipe error - service not started?\n(Error code: 11140)");
}

TEST_F(SearchTest, StrictRuleAtOpeningBlocksSearching) {
    setMachine(u"OUMatch", 1u);
    setMachine(u"OURestrict", 2u);
    setMachine(u"OULocationString", u"CN=PC,OU=A,OU=B,DC=x");
    setMachine(u"AutoSearch", 1u);
    server.configure([](FakeServerScript& s) {
        trans::PrinterLocationEntry e;
        e.name = u"B";
        e.locationId = 3;
        s.locations[0] = {e};
        // The computer's units are B and A but one level matches, so ouRestrict 2 blocks the
        // search at opening.
        s.locationIds = {1};  // one of the two levels
    });
    SearchModel model(state, ws.env());
    model.initDialog(ui);
    EXPECT_TRUE(state.searchBlocked);
    EXPECT_FALSE(model.searchEnabled);
    EXPECT_EQ(model.regionText, u"All regions");
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].caption, u"QuorvelSearch");
    EXPECT_EQ(ui.boxes[0].text, searchString(167) + u"\n(Error code: 11167)");
    // AutoSearch sent nothing: only the location request reached the server.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    for (const auto& r : server.requests()) EXPECT_EQ(r.command, 62);

    // Without the strict rule the matched level becomes the region.
    setMachine(u"OURestrict", 0u);
    // A new state is needed because the first one stays blocked. With the rule off, the same
    // partial reply now chooses B with id 3.
    LocationState relaxed;
    RecordingUi quiet;
    SearchModel again(relaxed, ws.env());
    again.initDialog(quiet);
    EXPECT_FALSE(relaxed.searchBlocked);
    EXPECT_EQ(again.regionText, u"\\B");
    EXPECT_EQ(relaxed.chosenLocationId, 3u);
}
