/*
 * Builds the tray program's windows, filled with sample data, for the layout and language tests
 * and for the pictures. make() picks a builder by name; the builder puts the window and what it
 * works with (models, connections, lists) into one shared owner, and the Scene carries that owner
 * beside a plain pointer to the window. The scenes of one ClientScenes share its fake print server
 * and its registry values, so it has to outlive them. The language module is shared by the whole
 * process, so two ClientScenes shouldn't overlap.
 */
#include "client/dialogs/tests/DialogScenes.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>
#include <ctime>
#include <map>

#include "client/app/HtmlMsgBox.h"
#include "client/core/TrayStrings.h"
#include "client/dialogs/BillingDialog.h"
#include "client/dialogs/BillingPickerDialog.h"
#include "client/dialogs/CredentialPromptDialog.h"
#include "client/dialogs/PinCodeDialog.h"
#include "client/dialogs/RedundancyDialog.h"
#include "client/dialogs/TrayWiring.h"
#include "client/requests/Authentication.h"
#include "client/requests/ServerRequests.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "libs/gui/LongTexts.h"
#include "libs/gui/ProductIcon.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"

namespace quorvel::tray::scenes {

namespace {

// One long job name for the balloons, the billing, printer and message windows, so that their
// layouts have to cope with a text that needs wrapping.
const std::u16string kDocument =
    u"Quarterly financial report Q3 2026 - board meeting version (final, signed).pdf";

// A user interface that shows nothing. showHtmlMessage() answers 1 at once, so code that asks the
// user something goes on without anybody there to press a button.
struct NullUi : TrayUi {
    uint32_t showHtmlMessage(const std::u16string&, const std::u16string&, uint32_t) override { return 1; }
    void showTrayBalloon(const std::u16string&, const std::u16string&, uint32_t) override {}
    void showTrayIcon(bool) override {}
    void setTrayTip(const std::u16string&) override {}
};

// Wraps a finished text in the list type that the server's texts have. The whole text goes into
// name, and no further parameters are filled in.
trans::MessageParameterList plain(const std::u16string& text) {
    trans::MessageParameterList l;
    l.id = -2;
    l.name = text;
    return l;
}

// The position counts: the department at index d belongs to the prefix at index d in
// billingCodes() and to node 101 + d in billingTree(). Both loops have the 8 written out, so a new
// department needs changes in all of these places.
const char16_t* const kDepartments[] = {u"Marketing",         u"Finance and controlling", u"Research and development",
                                     u"Human resources",   u"Legal and compliance",    u"Facilities management",
                                     u"Customer service", u"Sales, northern Europe"};

// 40 cost centres: every department with every project.
std::vector<trans::BillingCodeEntry> billingCodes() {
    const char16_t* projects[] = {u"annual report 2026", u"product launch, Nordic markets",
                                  u"office move to the new building", u"quality audit ISO 9001",
                                  u"trade fair in Hannover"};
    const char16_t* prefixes[] = {u"MKT", u"FIN", u"RND", u"HRM", u"LEG", u"FAC", u"CSV", u"SNE"};
    std::vector<trans::BillingCodeEntry> codes;
    for (int d = 0; d < 8; ++d)
        for (int p = 0; p < 5; ++p) {
            trans::BillingCodeEntry e;
            // The number is 400 + 17 * d + p, padded to four digits. For d = 1 and p = 1 that is
            // 418, giving FIN-2026-0418, the code the fake server confirms and the keyboard tests
            // type.
            e.firstText = QStringLiteral("%1-2026-%2")
                              .arg(QString::fromStdU16String(prefixes[d]))
                              .arg(400 + 17 * d + p, 4, 10, QLatin1Char('0'))
                              .toStdU16String();
            e.thirdText = std::u16string(kDepartments[d]) + u" - " + projects[p];
            // Kind 0 goes to the codes where d + p is 6: (2,4), (3,3), (4,2), (5,1) and (6,0). The
            // next match would be 13, but the sum ends at 11, so 5 of the 40 codes have it.
            e.kind = (d + p) % 7 == 6 ? 0 : 1;
            // The size is taken before the entry is added, so the numbers run from 1 to 40.
            e.number = static_cast<uint32_t>(codes.size() + 1);
            codes.push_back(e);
        }
    return codes;
}

// The same codes as the server's tree: a group per department (node ids
// 101 to 108) holding its five codes, each level as the picker shows it in order.
std::map<uint32_t, std::vector<trans::BillingCodeEntry>> billingTree(
    const std::vector<trans::BillingCodeEntry>& codes) {
    // The key is the node whose children the list holds, and 0 stands for the top level. Finance,
    // for example, is entry 102 in tree[0], and its five codes are in tree[102].
    std::map<uint32_t, std::vector<trans::BillingCodeEntry>> tree;
    for (uint32_t d = 0; d < 8; ++d) {
        trans::BillingCodeEntry group;
        group.kind = -1;
        group.number = 101 + d;
        group.thirdText = kDepartments[d];
        tree[0].push_back(group);
        for (size_t p = 0; p < 5; ++p) {
            // The index d * 5 + p relies on the order in which billingCodes() fills its list, and
            // on all 40 codes being there; there is no range check.
            trans::BillingCodeEntry code = codes[d * 5 + p];
            // The codes get numbers from 1000 to 1039 in the tree, clear of the group nodes 101 to
            // 108 and of the top level's 0.
            code.number = 1000 + static_cast<uint32_t>(d * 5 + p);
            tree[group.number].push_back(code);
        }
    }
    // The picker lists a reply from its last entry up.
    for (auto& [node, entries] : tree) std::reverse(entries.begin(), entries.end());
    return tree;
}

struct Printer {
    const char16_t *name, *location, *model, *comment;
};
// The list window shows them in this order, and its tests count on the first two rows. The first
// printer's name is also written out in the printed balloon and in the message box, so a new name
// has to be changed there too.
const Printer kPrinters[] = {
    {u"FM-STO-HQ-F3-East-Colour-01", u"Stockholm HQ, floor 3, east wing by the kitchen",
     u"Colour Laser MFP 4520 PCL6/PS", u"A3 colour, stapling, secure release"},
    {u"FM-STO-HQ-F3-West-Mono-02", u"Stockholm HQ, floor 3, west wing", u"Mono Laser 5200dn PCL6",
     u"Fast black and white, duplex"},
    {u"FM-STO-HQ-F2-Reception", u"Stockholm HQ, floor 2, reception", u"Colour Laser MFP 4520 PCL6/PS",
     u"Visitors' printer"},
    {u"FM-GOT-Lindholmen-Plotter", u"Gothenburg, Lindholmen campus, building B", u"Large Format Plotter T1700",
     u"A0 drawings, roll paper"},
    {u"FM-MMO-Harbour-Mono-01", u"Malmo, Harbour office, floor 1", u"Mono Laser 5200dn PCL6",
     u"Out of order on Fridays for maintenance"},
    {u"FM-UPS-Lab-Colour-03", u"Uppsala research lab, room 3.114", u"Colour Laser MFP 4520 PCL6/PS",
     u"Lab staff only"},
};

// The balloons the program shows, kept.
struct BalloonUi : NullUi {
    struct Shown {
        std::u16string title, text;
        uint32_t infoFlags = 0;
    };
    // Kept in the order they were shown; serverBalloon() draws the last one.
    std::vector<Shown> balloons;
    void showTrayBalloon(const std::u16string& title, const std::u16string& text, uint32_t infoFlags) override {
        balloons.push_back({title, text, infoFlags});
    }
};

// The parent owns the label and deletes it. The name is read as Latin-1, so it should stay plain
// ASCII.
QLabel* label(const QString& text, const char* name, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// A balloon of the tray icon as desktops draw one: the program's icon and
// name, the title, the text and the icon the flags ask for.
QFrame* balloonWidget(const BalloonUi::Shown& shown) {
    // The frame starts without a parent. DesktopCorner puts it into its layout, which makes it a
    // child and so takes over deleting it.
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("balloon"));
    frame->setFrameShape(QFrame::StyledPanel);
    // A child widget lets its parent's background through unless this is on, and the light colour
    // set below wouldn't be seen.
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, QColor(0xfd, 0xfd, 0xfd));
    frame->setPalette(palette);
    // The width is fixed and the labels wrap, so a longer text makes the balloon taller and not
    // wider.
    frame->setFixedWidth(380);
    auto* grid = new QGridLayout(frame);
    auto* program = new QLabel(frame);
    program->setPixmap(quorvel::gui::productIcon().pixmap(16));
    grid->addWidget(program, 0, 0);
    grid->addWidget(label(QStringLiteral("Quorvel Client"), "program", frame), 0, 1, 1, 2);
    const QStyle::StandardPixmap kinds[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning,
                                            QStyle::SP_MessageBoxCritical};
    // The flags 1 to 3 pick the icon at index 0 to 2: 1 gives information, 2 warning, 3 critical.
    // With 0 or a larger value the place stays empty, and the check also keeps the index inside
    // the array.
    if (shown.infoFlags >= 1 && shown.infoFlags <= 3) {
        auto* kind = new QLabel(frame);
        kind->setPixmap(frame->style()->standardIcon(kinds[shown.infoFlags - 1]).pixmap(32));
        kind->setAlignment(Qt::AlignTop);
        grid->addWidget(kind, 1, 0, 2, 1);
    }
    QLabel* title = label(QString::fromStdU16String(shown.title), "title", frame);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    grid->addWidget(title, 1, 1);
    QLabel* text = label(QString::fromStdU16String(shown.text), "text", frame);
    text->setWordWrap(true);
    grid->addWidget(text, 2, 1);
    // Spare width goes to the texts, so the icon column stays as narrow as its icon.
    grid->setColumnStretch(1, 1);
    return frame;
}

// A corner of the desktop: the panel with the tray icon at the bottom, and
// above the icon what it shows (its menu, a balloon).
class DesktopCorner : public QWidget {
public:
    // The widget passed in becomes a child of this one and is deleted with it, so the caller must
    // not delete it or keep it in an owner of its own.
    explicit DesktopCorner(QWidget* above) {
        setWindowFlag(Qt::FramelessWindowHint);
        setWindowTitle(QStringLiteral("Desktop"));
        setAutoFillBackground(true);
        QPalette desk = palette();
        desk.setColor(QPalette::Window, QColor(0x4a, 0x6f, 0x96));
        setPalette(desk);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 16, 0, 0);
        layout->setSpacing(6);
        // This layout has no parent yet. Its widget gets one when addLayout() below hands the row
        // to the window's own layout.
        auto* row = new QHBoxLayout;
        row->setContentsMargins(120, 0, 24, 0);
        // The stretch pushes the menu or balloon to the right, above the tray icon. The left
        // margin of 120 keeps some of the desktop in view beside it.
        row->addStretch();
        row->addWidget(above);
        layout->addLayout(row);
        auto* panel = new QFrame(this);
        panel->setObjectName(QStringLiteral("panel"));
        panel->setAutoFillBackground(true);
        QPalette bar = panel->palette();
        bar.setColor(QPalette::Window, QColor(0x23, 0x26, 0x29));
        bar.setColor(QPalette::WindowText, Qt::white);
        panel->setPalette(bar);
        auto* tray = new QHBoxLayout(panel);
        tray->setContentsMargins(8, 4, 8, 4);
        tray->setSpacing(14);
        tray->addStretch();
        auto* icon = new QLabel(panel);
        icon->setObjectName(QStringLiteral("trayIcon"));
        icon->setPixmap(quorvel::gui::productIcon().pixmap(24));
        tray->addWidget(icon);
        // The time is a fixed text: a running clock would make a new picture differ from the
        // stored one it is compared with.
        tray->addWidget(label(QStringLiteral("14:32"), "clock", panel));
        layout->addWidget(panel);
    }
};

// The window belongs to what the owner holds, so the pointer is good for as long as the Scene, or
// a copy of it, keeps the owner. It must not be deleted on its own.
template <class T>
Scene scene(std::shared_ptr<T> owner, QWidget* window) {
    return Scene{std::move(owner), window};
}

}  // namespace

struct ClientScenes::Impl {
    // The order of the members matters: root is made before the server and destroyed after it.
    testing::TempRoot root;
    testing::FakePrintServer server;
    Texts texts;
    // The message a window shows from the string table, for Longest.
    std::u16string longestMessage;

    explicit Impl(Texts t) : texts(t) {
        // Without the server most windows would have nobody to talk to and their tests would fail
        // in confusing ways, so the program ends here instead.
        if (!server.start()) std::abort();
        // The lambda uses text(), which reads texts; that member is already set by the initializer
        // list.
        server.configure([this](testing::FakeServerScript& s) {
            s.billingTexts.firstText = plain(text(u"Billing code for " + kDocument));
            s.billingTexts.thirdText = plain(text(
                u"Choose the project that pays for this print job: 24 pages, colour, double-sided, 3.60 EUR."));
            // Every code typed is valid; the server confirms it as the scenes' users type it.
            s.billingCheck.accepted = true;
            s.billingCheck.secondText = plain(u"FIN-2026-0418");
            s.billingCodes = billingCodes();
            // The descriptions are lengthened, but firstText, the code itself, stays as it is,
            // because the tests and the history compare it.
            for (auto& c : s.billingCodes) c.thirdText = text(c.thirdText);
            s.billingTree = billingTree(s.billingCodes);
            // The tree was built from codes that are already lengthened, so just the department
            // names are left to do. Running over all nodes would lengthen the codes' texts twice.
            for (auto& group : s.billingTree[0]) group.thirdText = text(group.thirdText);
        });
        // The last ten codes used, the oldest stored first.
        const std::vector<trans::BillingCodeEntry> codes = billingCodes();
        BillingHistory history;
        // The loop counts an unsigned number down to 0 without wrapping, as the test comes before
        // the decrement. With ten entries, i = 9 stores codes[27], FAC-2026-0487, first and i = 0
        // stores codes[0], MKT-2026-0400, last. Taking every third code mixes the departments.
        for (size_t i = BillingHistory::kSize; i-- > 0;) history.store(codes[i * 3].firstText);
        {
            // The handle is just for creating the key and is gone at the end of the block; the
            // values are written by path afterwards.
            RegKey key;
            regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", 0xF003F, key);
        }
        // The four ShowTrayMenu values go with the four items that the tray menu test expects. The
        // log-out item also depends on authenticatedBySession, which trayMenu() sets.
        for (const char16_t* name : {u"ShowTrayMenuStartQuorvelSearch", u"ShowTrayMenuSelfService",
                                     u"ShowTrayMenuClientBilling", u"ShowTrayMenuLogout", u"ClientBillingBrowse"})
            regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, 1);
        // For the longest texts a module with each of the program's own strings lengthened takes
        // the place of the English ones, so the windows pick them up through their usual
        // loadString() calls.
        if (texts == Texts::Longest) {
            auto module = std::make_shared<StringModule>();
            for (const auto& [id, own] : ownStrings()) {
                (*module)[id] = gui::lengthened(own);
                // Remembers the longest string of the whole table for message(). Of two with the
                // same length the first is kept.
                if ((*module)[id].size() > longestMessage.size()) longestMessage = (*module)[id];
            }
            setLanguageModule(module);
        }
    }

    // Takes away whatever module is set, not just the one from the constructor: a test that sets
    // its own while this object lives loses it here.
    ~Impl() { setLanguageModule(nullptr); }

    // For texts that don't come from the string table, such as the server's. What loadString()
    // returns is already long when the module is set and mustn't go through here as well.
    std::u16string text(const std::u16string& english) const {
        return texts == Texts::Longest ? gui::lengthened(english) : english;
    }
    // A message of the string table where the window shows one.
    std::u16string message(uint32_t id) const {
        // With the longest texts the id is ignored: message(297) gives the longest string of the
        // table and not string 297, so the window is tried with the worst case.
        return texts == Texts::Longest ? longestMessage : loadString(id);
    }

    Scene trayMenu() {
        // The order is needed: program refers to ui and controller refers to program. They are
        // destroyed the other way round, so neither reference outlives its target. The null
        // pointer stands for the tray icon, which this menu does without.
        struct Owned {
            NullUi ui;
            TrayProgram program{ui};
            TrayMenuController controller{nullptr, program};
        };
        // Set before rebuild(), which decides then whether the log-out item is there. It is a
        // global and stays true after the scene is gone.
        authenticatedBySession = true;
        auto owned = std::make_shared<Owned>();
        owned->controller.rebuild();
        return scene(owned, owned->controller.menu());
    }

    // The tray icon with its menu open (as the tray-menu scene fills it).
    Scene trayIcon() {
        struct Owned {
            Scene menu;
            std::unique_ptr<DesktopCorner> corner;
        };
        auto owned = std::make_shared<Owned>();
        owned->menu = trayMenu();
        auto* menu = static_cast<QMenu*>(owned->menu.window);
        // A menu that hasn't been shown has neither its style nor its size yet. Both are set here
        // in this order, since the size hint depends on the style, and grab() would otherwise draw
        // it at a wrong size.
        menu->ensurePolished();
        menu->resize(menu->sizeHint());
        auto* drawn = new QLabel;
        drawn->setObjectName(QStringLiteral("menu"));
        // The corner gets a picture of the menu. A QMenu is a window of its own and doesn't fit
        // into another widget's layout as it is.
        drawn->setPixmap(menu->grab());
        owned->corner = std::make_unique<DesktopCorner>(drawn);
        return scene(owned, owned->corner.get());
    }

    // A balloon the print server has the tray show (an action of command 30),
    // as the program carries it out.
    Scene serverBalloon(const std::u16string& title, const std::u16string& body) {
        struct Owned {
            BalloonUi ui;
            std::unique_ptr<DesktopCorner> corner;
        };
        auto owned = std::make_shared<Owned>();
        trans::ClientRequestAction action;
        action.kind = Balloon;
        action.reference = "job-0417";
        action.caption = title;
        action.text = body;
        action.style = 1;
        // The list of actions is replaced, not added to, so a balloon from an earlier scene of the
        // same server isn't shown again. This has to come before the request below, which fetches
        // the actions.
        server.configure([&](testing::FakeServerScript& s) { s.actions = {action}; });
        ServerRequestHooks hooks;
        hooks.ui = &owned->ui;
        hooks.currentToken = [] { return std::string("token"); };
        hooks.tokenForServer = [](const std::u16string&) { return std::string("token"); };
        // Whatever server the request names, the address is that of the fake one on this machine,
        // at the port it got when it started.
        hooks.serverAddress = [this](const std::u16string&, std::string& host, uint16_t& port) {
            host = "127.0.0.1";
            port = server.port();
        };
        ClientMessageRequest request;
        request.serverUuid = u"{print-server}";
        request.sessionToken = "token";
        // The real request code runs here: it asks the fake server for its actions and passes the
        // balloon to owned->ui, so the picture shows what the program would show.
        processClientMessageRequest(request, hooks);
        // Without a balloon there is nothing to draw, and back() on an empty list is undefined, so
        // the caller gets an empty Scene.
        if (owned->ui.balloons.empty()) return {};
        owned->corner = std::make_unique<DesktopCorner>(balloonWidget(owned->ui.balloons.back()));
        return scene(owned, owned->corner.get());
    }

    // The main road: the job is held until the user releases it at a printer.
    Scene jobHeld() {
        // The sentence is put together first and lengthened as a whole, document name included.
        return serverBalloon(text(u"Print job held"),
                             text(u"Your print job \"" + kDocument +
                                  u"\" (24 pages) is held for you. Release it at any printer with your card or PIN "
                                  u"code."));
    }

    Scene jobPrinted() {
        return serverBalloon(text(u"Print job printed"),
                             text(u"Your print job \"" + kDocument +
                                  u"\" was printed on FM-STO-HQ-F3-East-Colour-01 (Stockholm HQ, floor 3, "
                                  u"east wing)."));
    }

    Scene billing() {
        // The members are built in the order they stand here: model takes the address of comm and
        // works with history, and dialog works with model. Another order would hand out members
        // that don't exist yet.
        struct Owned {
            ClientBillingComm comm;
            BillingHistory history;
            BillingDialogModel model;
            BillingDialog dialog;
            // The last argument of the dialog is what its browse button calls; the empty optional
            // means that no code was picked.
            explicit Owned(uint16_t port)
                : comm("127.0.0.1", port, "token"),
                  model(&comm, history, BillingDialogRequest{true, u"", u"", "job-0417"}),
                  dialog(model, [] { return std::optional<std::u16string>(); }) {
                // A message box would wait for somebody to close it, and the test would hang.
                dialog.showBoxes = false;
            }
        };
        // Built in place on the heap and not moved afterwards, because model holds a pointer to
        // comm inside the same object.
        auto owned = std::make_shared<Owned>(server.port());
        return scene(owned, &owned->dialog);
    }

    Scene billingPicker() {
        struct Owned {
            // The search page and the browse page each get a connection of their own to the same
            // fake server.
            ClientBillingComm search, browse;
            BillingPickerDialog dialog;
            explicit Owned(uint16_t port)
                : search("127.0.0.1", port, "token"), browse("127.0.0.1", port, "token"),
                  dialog(&search, &browse, true) {
                dialog.showBoxes = false;
            }
        };
        auto owned = std::make_shared<Owned>(server.port());
        // Each sample code contains "2026", so the search suits all of them. The text is set
        // before the click that sends it, and the results are in the list before the window is
        // first shown.
        owned->dialog.searchField()->setText(QStringLiteral("2026"));
        owned->dialog.searchButton()->click();
        return scene(owned, &owned->dialog);
    }

    // The browse page as the user comes to it (the picker opens on the search
    // page): the second department opened, one of its codes chosen.
    Scene billingPickerBrowse() {
        Scene scene = billingPicker();
        auto* dialog = static_cast<BillingPickerDialog*>(scene.window);
        // Shown here already, unlike the other dialogs, so that the change of page and the focus
        // below act on a visible window.
        dialog->show();
        dialog->tabs()->setCurrentIndex(1);
        // The second group is Finance and controlling, and its second code is FIN-2026-0418.
        // topLevelItem() gives null if there are fewer groups, and the page is then left with
        // nothing chosen.
        if (QTreeWidgetItem* group = dialog->tree()->topLevelItem(1)) {
            // The group is opened before its children are counted, so codes that come with the
            // opening are seen.
            group->setExpanded(true);
            if (group->childCount() > 1) dialog->tree()->setCurrentItem(group->child(1));
        }
        // The keyboard test starts with an arrow key and needs the focus in the tree.
        dialog->tree()->setFocus();
        return scene;
    }

    Scene pinCode() {
        PinCodeRequest r;
        // With these limits "4711" is accepted, while the "12" of the Escape test is too short.
        r.minLength = 4;
        r.maxLength = 8;
        r.numericOnly = true;
        r.reference = "job-0417";
        r.caption = loadString(335);
        // The text goes through message() so that it can be the longest one; the caption takes its
        // own string, lengthened by the module if that is set.
        r.text = message(336);
        auto dialog = std::make_shared<PinCodeDialog>(
            r, PinCodeSender{"127.0.0.1", server.port(), [] { return std::string("token"); }, u"anna.lindqvist",
                             u"CORP"});
        return scene(dialog, dialog.get());
    }

    Scene credentialPrompt() {
        // This dialog works without a model or a connection, so it is its own owner.
        auto dialog = std::make_shared<CredentialPromptDialog>(loadString(296), message(297));
        return scene(dialog, dialog.get());
    }

    Scene followPrint() {
        // Model and dialog are pointers because they can't be made until the list is filled. Being
        // declared in this order, they go in reverse: the dialog first, then the model, then the
        // list.
        struct Owned {
            client::CredundancyList list{true};
            std::unique_ptr<RedundancyChoiceModel> model;
            std::unique_ptr<RedundancyDialog> dialog;
        };
        auto owned = std::make_shared<Owned>();
        int n = 0;
        for (const Printer& p : kPrinters) {
            client::CredundancyListEntry e;
            e.printerName = p.name;
            // Location and comment are lengthened, while the names of printer and model stay as
            // they are.
            e.printerLocation = text(p.location);
            e.printerModel = p.model;
            e.printerComment = text(p.comment);
            // The number goes up before it is used, so the six queues are q-1 to q-6 and no two
            // share an id.
            e.queueId = "q-" + std::to_string(++n);
            owned->list.add(u"{follow-me}", e, static_cast<int64_t>(std::time(nullptr)), false);
        }
        // The {follow-me} key has to be the one the printers were added under, or the model would
        // find none of them. The empty function at the end means that a choice goes nowhere.
        owned->model = std::make_unique<RedundancyChoiceModel>(
            owned->list, u"{follow-me}", "job-0417", kDocument, message(IDS_REDUNDANCY_DLG_LABEL),
            loadString(IDS_REDUNDANCY_DLG_TITLE), [](const std::vector<uint8_t>&) {});
        // The second argument is what the dialog calls to end the program; here it does nothing,
        // so a test goes on.
        owned->dialog = std::make_unique<RedundancyDialog>(*owned->model, [](int) {});
        owned->dialog->showBoxes = false;
        return scene(owned, owned->dialog.get());
    }

    Scene messageBox() {
        // The body is HTML. Plain texts that may hold special characters go through htmlEscaped(),
        // while the tags are written around them. For the longest texts just the words inside the
        // link are lengthened, as lengthening the tags would break them.
        const std::u16string body =
            texts == Texts::Longest
                ? htmlEscaped(longestMessage) + u"<br>" + text(u"Read") +
                      u" <a href=\"https://print.example.com/help/deleted-jobs\">" +
                      text(u"why print jobs are deleted") + u"</a>."
                : u"Your print job <b>" + htmlEscaped(kDocument) +
                      u"</b> was deleted. The printer FM-STO-HQ-F3-East-Colour-01 is no longer available.<br>"
                      u"Print it again to <i>Follow Me</i> and release it at any printer, or read "
                      u"<a href=\"https://print.example.com/help/deleted-jobs\">why print jobs are deleted</a>.";
        // OK and Cancel are the two buttons between which the keyboard test moves with Tab.
        auto box = std::make_shared<HtmlMsgBox>(body, loadString(IDS_CAPTION), MB_OKCANCEL | MB_ICONEXCLAMATION);
        return scene(box, box.get());
    }
};

ClientScenes::ClientScenes(Texts texts) : impl_(std::make_unique<Impl>(texts)) {}
// Defined here, where Impl is complete: a unique_ptr can't delete a type that is only declared.
ClientScenes::~ClientScenes() = default;

const std::vector<std::string>& ClientScenes::desktopNames() {
    // A static inside the function is made at the first call, so the list can be asked for while
    // other globals are still being set up. Later calls return the same object.
    static const std::vector<std::string> n = {"tray-icon", "job-held", "job-printed"};
    return n;
}

const std::vector<std::string>& ClientScenes::names() {
    // The tests and the pictures take their windows from this list, so a new window is covered
    // once its name is here. It also needs its line in make().
    static const std::vector<std::string> n = {"tray-menu",         "billing",      "billing-picker",
                                               "billing-picker-browse", "pin-code",   "credential-prompt",
                                               "follow-print",      "message-box"};
    return n;
}

// Gives access to the requests the windows have sent. The reference is good while this object
// lives.
testing::FakePrintServer& ClientScenes::server() { return impl_->server; }

// Makes a new window at each call, so two scenes of the same name don't share a dialog, though
// they do share the server with its recorded requests.
Scene ClientScenes::make(const std::string& name) {
    if (name == "tray-menu") return impl_->trayMenu();
    if (name == "tray-icon") return impl_->trayIcon();
    if (name == "job-held") return impl_->jobHeld();
    if (name == "job-printed") return impl_->jobPrinted();
    if (name == "billing") return impl_->billing();
    if (name == "billing-picker") return impl_->billingPicker();
    if (name == "billing-picker-browse") return impl_->billingPickerBrowse();
    if (name == "pin-code") return impl_->pinCode();
    if (name == "credential-prompt") return impl_->credentialPrompt();
    if (name == "follow-print") return impl_->followPrint();
    if (name == "message-box") return impl_->messageBox();
    // An unknown name gives an empty Scene and no error, so a misspelt name shows up where the
    // window is used.
    return {};
}

}  // namespace quorvel::tray::scenes
