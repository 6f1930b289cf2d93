/*
 * Sets up the search program's windows in a realistic state, for the tests and the picture program
 * to show and inspect. Constructing SearchScenes starts a fake print server, fills it with
 * printers and places, writes the machine settings and picks the string table; make() then builds
 * one window on top of that. The returned Scene shares ownership of its dialogs but not of the
 * server or the texts, so the SearchScenes must outlive it. Settings and string table are shared
 * state: a test that wants others changes them after construction and before make().
 */
#include "search/app/tests/SearchScenes.h"

#include <QLineEdit>
#include <QTreeWidget>

#include "libs/gui/LongTexts.h"
#include "search/app/AboutDialog.h"
#include "search/app/RegionDialog.h"
#include "search/app/SearchDialog.h"
#include "search/core/SearchStrings.h"
#include "search/core/tests/SearchTestSupport.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

namespace quorvel::search::scenes {

namespace {

struct Site {
    const char16_t *code, *location;
};
const Site kSites[] = {
    {u"STO-HQ-F3-East", u"\\Europe\\Sweden\\Stockholm\\Headquarters, floor 3, east wing"},
    {u"STO-HQ-F2-West", u"\\Europe\\Sweden\\Stockholm\\Headquarters, floor 2, west wing"},
    {u"GOT-Lindholmen-B", u"\\Europe\\Sweden\\Gothenburg\\Lindholmen campus, building B"},
    {u"MMO-Harbour-F1", u"\\Europe\\Sweden\\Malmo\\Harbour office, floor 1"},
    {u"HAM-Speicherstadt", u"\\Europe\\Germany\\Hamburg\\Speicherstadt office, floor 4"},
    {u"MUC-Werksviertel", u"\\Europe\\Germany\\Munich\\Werksviertel, building 2"},
    {u"TOR-King-Street", u"\\North America\\Canada\\Toronto\\King Street West, suite 1200"},
    {u"BOS-Seaport", u"\\North America\\United States\\Boston\\Seaport district, floor 9"},
};
struct Kind {
    const char16_t *suffix, *model, *comment;
};
const Kind kKinds[] = {
    {u"Colour-01", u"Colour Laser MFP 4520 PCL6/PS", u"A3 colour, stapling, secure release"},
    {u"Mono-02", u"Mono Laser 5200dn PCL6", u"Fast black and white, double-sided"},
    {u"Colour-03", u"Colour Laser MFP 3010 PCL6", u"Scans to e-mail"},
    {u"Mono-04", u"Mono Laser MFP 6400 PCL6/PS", u"Envelopes in tray 2"},
    {u"Plotter-05", u"Large Format Plotter T1700", u"A0 drawings on roll paper"},
};

trans::PrinterLocationEntry place(const char16_t* name, uint32_t id, bool children) {
    trans::PrinterLocationEntry e;
    e.name = name;
    e.locationId = id;
    e.hasChildren = children ? 1 : 0;
    return e;
}

}  // namespace

// The constructor's order matters: the server has to run before its port is registered, and texts
// is set before the body calls text().
struct SearchScenes::Impl {
    testing::TempRoot root;
    testing::FakePrintServer server;
    Texts texts;

    explicit Impl(Texts t) : texts(t) {
        if (!server.start()) std::abort();
        std::vector<trans::SearchPrinterRecord> printers;
        for (const Site& site : kSites)
            for (const Kind& kind : kKinds) {
                trans::SearchPrinterRecord r;
                // The number is the site's index times five plus the kind's: site 7 (BOS-Seaport)
                // with kind 1 (Mono-02) gives uuid-36. searched() names installed queues by these
                // ids, so an entry inserted ahead of others shifts them.
                r.printerUuid = "uuid-" + std::to_string(printers.size());
                r.name = std::u16string(u"FM-") + site.code + u"-" + kind.suffix;
                r.location = site.location;
                r.model = kind.model;
                r.comment = text(kind.comment);
                printers.push_back(r);
            }
        server.configure([&](testing::FakeServerScript& s) {
            s.printers = printers;
            // Each key is the parent's id, 0 for the top level: Europe is 1, Sweden under it 12,
            // Stockholm under that 123. region() looks these names up, so they have to stay in
            // step.
            s.locations[0] = {place(u"Europe", 1, true), place(u"North America", 2, true)};
            s.locations[1] = {place(u"Germany", 11, true), place(u"Sweden", 12, true)};
            s.locations[2] = {place(u"Canada", 21, true), place(u"United States", 22, true)};
            s.locations[12] = {place(u"Gothenburg", 121, false), place(u"Malmo", 122, false),
                               place(u"Stockholm", 123, true)};
            s.locations[123] = {place(u"Headquarters, floor 2, west wing", 1231, false),
                                place(u"Headquarters, floor 3, east wing", 1232, false)};
        });
        // Only this entry carries the fake server's port, and DefaultServer below names it; the
        // other two just fill the choice of servers.
        test::addServer(u"srv-main", u"Print server Stockholm (main)", server.port());
        test::addServer(u"srv-got", u"Print server Gothenburg (backup)", 9);
        test::addServer(u"srv-na", u"Print server North America", 9);
        test::setMachine(u"DefaultServer", u"srv-main");
        test::setMachine(u"ProductVersion", u"9.4.1 (build 2026-12-15)");
        // The location column's heading is an administrator's setting (blank without it).
        test::setMachine(u"RegionLocationColumnHeader", u"%REGION% / %LOCATION%");
        if (texts == Texts::Longest) {
            auto strings = std::make_shared<std::map<uint32_t, std::u16string>>();
            for (const auto& [id, own] : ownSearchStrings()) (*strings)[id] = gui::lengthened(own);
            setSearchStrings(strings);
        }
    }

    // The string table outlives this object, so it is reset here; otherwise lengthened texts would
    // reach the next scenes.
    ~Impl() { setSearchStrings(nullptr); }

    // Used for printer comments only. Names and places stay as they are in both modes, so the
    // search for "FM-" and the exact lookups in region() work alike.
    std::u16string text(const std::u16string& english) const {
        return texts == Texts::Longest ? gui::lengthened(english) : english;
    }

    // Members go in reverse order: about before the dialog it was built on, and the dialog before
    // the ui and state it was given.
    struct Owned {
        LocationState state;
        test::RecordingUi ui;
        std::unique_ptr<SearchDialog> dialog;
        std::unique_ptr<AboutDialog> about;
    };

    // The main window after a search, one installed printer chosen, another
    // installed one and the default printer (installed too) among the rows.
    std::shared_ptr<Owned> searched(bool severalServers) {
        auto owned = std::make_shared<Owned>();
        owned->state.severalServers = severalServers;
        SearchEnvironment env = SearchEnvironment::system();
        // Boston's Mono-02, Mono-04 and Plotter-05; the first is also the default printer named
        // below.
        env.installedQueues = [] { return std::vector<std::u16string>{u"uuid-36", u"uuid-38", u"uuid-39"}; };
        env.defaultPrinter = [] { return std::u16string(u"FM-BOS-Seaport-Mono-02"); };
        owned->dialog = std::make_unique<SearchDialog>(owned->state, owned->ui, std::move(env));
        owned->dialog->show();
        owned->dialog->initDialog();
        owned->dialog->nameEdit()->setText(QStringLiteral("FM-"));
        owned->dialog->onSearch();
        // Rows exist only after onSearch(). The keyboard tests count on row 1 being an installed
        // printer, with Uninstall in its menu.
        if (QTreeWidgetItem* row = owned->dialog->list()->topLevelItem(1)) row->setSelected(true);
        // Set after the search, so that the search's own status cannot replace it.
        if (texts == Texts::Longest) {
            // The longest status a search or an installation leaves.
            owned->dialog->statusLine()->setText(QString::fromStdU16String(
                formatWithText(searchString(116), u"FM-GOT-Lindholmen-B-Plotter-05")));
        }
        return owned;
    }

    Scene search() {
        auto owned = searched(false);
        return Scene{owned, owned->dialog.get()};
    }

    Scene region() {
        auto owned = searched(true);
        RegionDialog* region = owned->dialog->regionDialog();
        region->open();
        // Outermost first: a place is looked up only once its parent has been expanded, so
        // children added on expansion can be found. A name not in the tree is skipped.
        for (const QString& name : {QStringLiteral("Europe"), QStringLiteral("Sweden"), QStringLiteral("Stockholm")}) {
            const QList<QTreeWidgetItem*> found =
                region->treeWidget()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
            if (!found.isEmpty()) found.front()->setExpanded(true);
        }
        return Scene{owned, region};
    }

    Scene about() {
        // No search is run and nothing is shown here; the caller shows the window.
        auto owned = std::make_shared<Owned>();
        owned->dialog = std::make_unique<SearchDialog>(owned->state, owned->ui);
        owned->about = std::make_unique<AboutDialog>(owned->dialog.get());
        return Scene{owned, owned->about.get()};
    }
};

SearchScenes::SearchScenes(Texts texts) : impl_(std::make_unique<Impl>(texts)) {}
SearchScenes::~SearchScenes() = default;

const std::vector<std::string>& SearchScenes::names() {
    static const std::vector<std::string> n = {"search", "region", "about"};
    return n;
}

// A name without a branch here yields an empty Scene, so an entry added to names() needs one too.
Scene SearchScenes::make(const std::string& name) {
    if (name == "search") return impl_->search();
    if (name == "region") return impl_->region();
    if (name == "about") return impl_->about();
    return {};
}

}  // namespace quorvel::search::scenes
