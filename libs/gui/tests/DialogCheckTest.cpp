// The layout check on small windows made to have one fault each, and the
// lengthened texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "libs/gui/AccessKeys.h"
#include "libs/gui/DialogCheck.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/LongTexts.h"

using quorvel::gui::kCheckScreen;
using quorvel::gui::layoutFaults;

namespace {

// A message, a name field and OK/Cancel, laid out as the programs do.
std::unique_ptr<QDialog> smallDialog() {
    // The widgets are made without a parent. Adding them to a layout that belongs to the dialog
    // hands them to it, so deleting the dialog deletes the whole window.
    auto d = std::make_unique<QDialog>();
    d->setWindowTitle(QStringLiteral("Small"));
    auto* layout = new QVBoxLayout(d.get());
    auto* label = new QLabel(QStringLiteral("Please enter the name of the printer you want to release to."));
    // Object names serve two ends here: the cases find a widget by its name, and a fault starts
    // with it, as in "message: text cut at the side".
    label->setObjectName(QStringLiteral("message"));
    label->setWordWrap(true);
    layout->addWidget(label);
    // Made ahead of its label, though placed below it, because setBuddy needs the field.
    auto* name = new QLineEdit(QStringLiteral("Printer"));
    name->setObjectName(QStringLiteral("name"));
    auto* nameLabel = new QLabel(QStringLiteral("Printer &name:"));
    nameLabel->setObjectName(QStringLiteral("nameLabel"));
    // The buddy gives the field its name for nameFaults and its access key, Alt+N. The name check
    // clears it to bring out the missing name.
    nameLabel->setBuddy(name);
    layout->addWidget(nameLabel);
    layout->addWidget(name);
    auto* row = new QHBoxLayout;
    row->addStretch();
    // The buttons have no object name, so faults call them by class and text, such as QPushButton
    // "Cancel". Cancel must stay the last one, since cases reach it as the last of findChildren,
    // and the keys N, R and C must stay distinct for the dialog to be free of faults as made.
    row->addWidget(new QPushButton(QStringLiteral("&Release to this printer")));
    row->addWidget(new QPushButton(QStringLiteral("&Cancel")));
    layout->addLayout(row);
    return d;
}

QStringList faultsOf(QWidget* w) {
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    // Lets pending layout and paint events run, so that the faults are measured on the final
    // geometry.
    QApplication::processEvents();
    return layoutFaults(w, kCheckScreen);
}

bool mentions(const QStringList& faults, const QString& part) {
    // Part of a line is enough, so a case can leave out the rest of a fault, such as the text that
    // follows "WWW".
    for (const QString& f : faults)
        if (f.contains(part)) return true;
    return false;
}

}  // namespace

TEST(LayoutCheck, AWindowLaidOutByItsLayoutsHasNoFault) {
    // A widget needs the application to exist. Further calls return the same object, so this test
    // can run alone or after others.
    quorvel::gui::checkApplication();
    auto d = smallDialog();
    // The control for the cases below: a fault in the untouched dialog would blur what each
    // spoiling causes.
    EXPECT_EQ(faultsOf(d.get()), QStringList());
}

// Each case spoils the small dialog one way; the check names the fault.
TEST(LayoutCheck, EachSpoiltWindowIsNamed) {
    quorvel::gui::checkApplication();
    struct Case {
        const char* what;
        std::function<void(QDialog&)> spoil;
        QStringList expected;  // parts of the faults
    };
    const Case cases[] = {
        {"narrowed below its layout",
         [](QDialog& d) { d.setFixedWidth(140); },
         {"its layout needs at least", "QPushButton \"Release to this printer\": text cut", "message: text cut below"}},
        {"too large for the screen", [](QDialog& d) { d.resize(1100, 300); }, {"larger than the 1024x768 screen"}},
        {"a field too short for its text",
         [](QDialog& d) {
             // 200 wide letters are far more than the field holds at the width the layout gives
             // it.
             d.findChild<QLineEdit*>(QStringLiteral("name"))->setText(QString(200, QLatin1Char('W')));
         },
         {"name: text \"WWW"}},
        {"a label whose word does not wrap",
         [](QDialog& d) {
             // 300 letters without a space leave word wrap no place to break, so the text runs out
             // at the side instead of growing downwards.
             d.findChild<QLabel*>(QStringLiteral("message"))->setText(QString(300, QLatin1Char('x')));
             // Fixed, so that the window cannot widen to take in the long word.
             d.setFixedSize(400, 200);
         },
         {"message: text cut at the side"}},
        {"a widget placed on another",
         [](QDialog& d) {
             // A child of the dialog that is in no layout, so nothing moves it aside or gives it a
             // size; hence the explicit move and resize, which lay it over the start of the
             // message.
             auto* extra = new QPushButton(QStringLiteral("Extra"), &d);
             extra->move(0, 0);
             extra->resize(120, 40);
         },
         {"overlaps QPushButton \"Extra\""}},
    };
    for (const Case& c : cases) {
        // Each case gets a new dialog and spoils it before it is shown, so nothing carries over to
        // the next case.
        auto d = smallDialog();
        c.spoil(*d);
        const QStringList faults = faultsOf(d.get());
        // Each expected part must turn up, but further faults are allowed, since one change can
        // have several effects: the width of 140 is expected to give three.
        for (const QString& part : c.expected)
            EXPECT_TRUE(mentions(faults, part)) << c.what << ": no fault with '" << part.toStdString() << "' in\n"
                                                << faults.join(QLatin1Char('\n')).toStdString();
    }
}

// The keyboard check on the small dialog: whole as made, and each spoilt one
// named.
TEST(KeyboardCheck, InputsOutOfTheTabChainAndNoDefaultButtonAreNamed) {
    quorvel::gui::checkApplication();
    struct Case {
        const char* what;
        std::function<void(QDialog&)> spoil;
        QStringList expected;  // the faults, whole
    };
    const Case cases[] = {
        {"as made", [](QDialog&) {}, {}},
        {"a field Tab skips",
         [](QDialog& d) { d.findChild<QLineEdit*>(QStringLiteral("name"))->setFocusPolicy(Qt::ClickFocus); },
         {"name: not reached with Tab"}},
        {"a button only the mouse reaches",
         [](QDialog& d) {
             // The last button is Cancel. Without a focus policy it leaves the tab chain but can
             // still be clicked.
             d.findChildren<QPushButton*>().back()->setFocusPolicy(Qt::NoFocus);
         },
         {"QPushButton \"Cancel\": not reached with Tab"}},
        {"no button Enter presses",
         [](QDialog& d) {
             // Push buttons in a dialog are auto-default from the start, and the dialog picks its
             // default among them when shown. With this off for both buttons, Enter has none to
             // press.
             for (QPushButton* b : d.findChildren<QPushButton*>()) b->setAutoDefault(false);
         },
         {"QDialog \"Small\": no default button for Enter"}},
        {"a button without an access key",
         [](QDialog& d) { d.findChildren<QPushButton*>().back()->setText(QStringLiteral("Cancel")); },
         {"QPushButton \"Cancel\": no access key"}},
        {"a label without an access key for its field",
         [](QDialog& d) { d.findChild<QLabel*>(QStringLiteral("nameLabel"))->setText(QStringLiteral("Name:")); },
         {"nameLabel: no access key"}},
        {"two buttons with one key",
         [](QDialog& d) { d.findChildren<QPushButton*>().back()->setText(QStringLiteral("&Rather not")); },
         {"QPushButton \"Rather not\": access key Alt+R is also QPushButton \"Release to this printer\""}},
        {"a button with the key of a shortcut",
         [](QDialog& d) { new QShortcut(QKeySequence(Qt::ALT | Qt::Key_C), &d); },
         {"QPushButton \"Cancel\": access key Alt+C is also the shortcut Alt+C"}},
    };
    for (const Case& c : cases) {
        auto d = smallDialog();
        c.spoil(*d);
        // keyboardFaults presses Tab from the focus widget and so needs an active window; without
        // one the result would say nothing, and the test stops.
        ASSERT_TRUE(quorvel::gui::showForCheck(d.get())) << c.what;
        // The whole list is compared, so an extra fault, a missing one or a different order fails
        // the case.
        EXPECT_EQ(quorvel::gui::keyboardFaults(d.get()), c.expected) << c.what;
    }
}

// The names a screen reader says: the small dialog as made names its field
// by its label; each spoilt one is named.
TEST(NameCheck, InputsAndListsWithoutANameAreNamed) {
    quorvel::gui::checkApplication();
    struct Case {
        const char* what;
        std::function<void(QDialog&)> spoil;
        QStringList expected;  // the faults, whole
    };
    // The dialog's layout takes the widget over and shows it with the window. Cases capture this
    // helper by reference, which holds because they run inside this test.
    const auto add = [](QDialog& d, QWidget* w) { d.layout()->addWidget(w); };
    const Case cases[] = {
        {"as made", [](QDialog&) {}, {}},
        {"a field whose label is not its buddy",
         [](QDialog& d) { d.findChild<QLabel*>(QStringLiteral("nameLabel"))->setBuddy(nullptr); },
         {"name: no accessible name"}},
        {"a list without a name",
         [&](QDialog& d) {
             auto* list = new QTreeWidget;
             // This name only identifies the list in the fault; it does not count as an accessible
             // name.
             list->setObjectName(QStringLiteral("printers"));
             add(d, list);
         },
         {"printers: no accessible name"}},
        {"a list named by its accessible name",
         [&](QDialog& d) {
             auto* list = new QTreeWidget;
             list->setAccessibleName(QStringLiteral("Printers"));
             add(d, list);
         },
         {}},
        {"a button of dots", [&](QDialog& d) { add(d, new QPushButton(QStringLiteral("..."))); },
         {"QPushButton \"...\": no accessible name"}},
        {"a field in a group, named by nothing but the group's title",
         [&](QDialog& d) {
             // The title belongs to the box and is not tied to the field as a buddy is, so the
             // field still counts as unnamed.
             auto* group = new QGroupBox(QStringLiteral("Validity"));
             auto* amount = new QLineEdit(group);
             amount->setObjectName(QStringLiteral("amount"));
             // Disabled inputs need a name too, unlike in keyboardFaults, which asks for enabled
             // ones.
             amount->setEnabled(false);
             (new QVBoxLayout(group))->addWidget(amount);
             add(d, group);
         },
         {"amount: no accessible name"}},
    };
    for (const Case& c : cases) {
        auto d = smallDialog();
        c.spoil(*d);
        ASSERT_TRUE(quorvel::gui::showForCheck(d.get())) << c.what;
        EXPECT_EQ(quorvel::gui::nameFaults(d.get()), c.expected) << c.what;
    }
}

// Keys go to the texts without one: a word's first free letter, else any
// free letter; marked keys and the window's Alt shortcuts are kept; each tab
// page shares the keys outside the tabs, not those of the other page.
TEST(AccessKeys, EachTextGetsAFreeKey) {
    quorvel::gui::checkApplication();
    QDialog d;
    d.setWindowTitle(QStringLiteral("Keys"));
    auto* layout = new QVBoxLayout(&d);
    QList<QPushButton*> outer;
    // H is marked already, so "Help me" moves on to its second word and gets M. "Search" takes S,
    // which leaves "Save" without its first letter and gives it A. The dots have no letter to
    // mark.
    for (const char* text : {"&Help", "Help me", "Search", "Save", "..."}) {
        outer << new QPushButton(QString::fromLatin1(text));
        layout->addWidget(outer.back());
    }
    outer.front()->setDefault(true);
    // Takes C away from both Cancel buttons below, although no text marks it.
    new QShortcut(QKeySequence(Qt::ALT | Qt::Key_C), &d);
    auto* tabs = new QTabWidget;
    QList<QPushButton*> cancels;
    for (const char* title : {"First", "Second"}) {
        auto* page = new QWidget;
        cancels << new QPushButton(QStringLiteral("Cancel"), page);
        (new QVBoxLayout(page))->addWidget(cancels.back());
        tabs->addTab(page, QString::fromLatin1(title));
    }
    layout->addWidget(tabs);
    quorvel::gui::giveAccessKeys(&d);
    QStringList texts;
    for (QPushButton* b : outer) texts << b->text();
    EXPECT_EQ(texts, (QStringList{"&Help", "Help &me", "&Search", "S&ave", "..."}));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("&First"));
    // S went to "Search", so the second tab falls back to the next free letter, E.
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("S&econd"));
    // C belongs to the shortcut and A to "Save", which leaves N. Both pages may use it, because
    // one page shows at a time.
    EXPECT_EQ(cancels[0]->text(), QStringLiteral("Ca&ncel"));
    EXPECT_EQ(cancels[1]->text(), QStringLiteral("Ca&ncel"));
    ASSERT_TRUE(quorvel::gui::showForCheck(&d));
    // "..." has no letter to mark.
    EXPECT_EQ(quorvel::gui::accessKeyFaults(&d), QStringList());
}

// A menu's items get keys of their own within the menu (a marked one keeps
// its key, the shortcut beside a text is not taken), and the check names an
// item without a key and two items with one key.
TEST(AccessKeys, MenuItemsGetKeysAndClashesAreNamed) {
    quorvel::gui::checkApplication();
    QMenu menu;
    menu.setObjectName(QStringLiteral("menu"));
    // "Set up" brings its own S, which must hold although "Search" stands before it. The part
    // after the tab character is the shortcut's text and gets no mark.
    for (const char* text : {"Search", "&Set up", "Settings\tAlt+S", "..."}) menu.addAction(QString::fromLatin1(text));
    menu.addSeparator();
    QMenu* sub = menu.addMenu(QStringLiteral("Print"));
    sub->setObjectName(QStringLiteral("submenu"));
    sub->addAction(QStringLiteral("Print"));
    quorvel::gui::giveMenuAccessKeys(&menu);
    QStringList texts;
    for (const QAction* a : menu.actions()) texts << a->text();
    // With S kept, "Search" takes E; "Settings" then finds S and E gone and takes T. The empty
    // entry is the separator.
    EXPECT_EQ(texts, (QStringList{"S&earch", "&Set up", "Se&ttings\tAlt+S", "...", QString(), "&Print"}));
    // P is used in the parent menu too, but a submenu has a set of keys of its own.
    EXPECT_EQ(sub->actions().front()->text(), QStringLiteral("&Print"));
    EXPECT_EQ(quorvel::gui::accessKeyFaults(&menu), QStringList());

    menu.actions()[0]->setText(QStringLiteral("Search"));
    // Moves the key to R, so that the item added next clashes with it inside the submenu.
    sub->actions().front()->setText(QStringLiteral("P&rint"));
    sub->addAction(QStringLiteral("&Refresh"));
    EXPECT_EQ(quorvel::gui::accessKeyFaults(&menu),
              (QStringList{"menu item \"Search\": no access key",
                           "submenu item \"Refresh\": access key R is also \"Print\"'s"}));
    quorvel::gui::spoilNamesAndKeys(&menu);
    // Four items of the menu (Search, Set up, Settings, Print) and two of the submenu (Print,
    // Refresh) have lost their key; the dots and the separator cannot have one and are not
    // counted.
    EXPECT_EQ(quorvel::gui::accessKeyFaults(&menu).size(), 6);
}

TEST(LayoutCheck, ElidedListTextsAndHeadingsAreFaults) {
    quorvel::gui::checkApplication();
    QDialog d;
    auto* layout = new QVBoxLayout(&d);
    auto* tree = new QTreeWidget;
    tree->setObjectName(QStringLiteral("printers"));
    tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("A rather long location heading")});
    for (int i = 0; i < 5; ++i)
        new QTreeWidgetItem(tree, {QStringLiteral("Printer on the third floor, east wing %1").arg(i), QString()});
    // Column 0 has long cells under a short heading, column 1 a long heading over empty cells, so
    // the two narrow widths bring out one kind of fault each.
    tree->setColumnWidth(0, 60);
    tree->setColumnWidth(1, 40);
    layout->addWidget(tree);
    const QStringList faults = faultsOf(&d);
    EXPECT_TRUE(mentions(faults, QStringLiteral("printers: column \"Name\" elides its texts")))
        << faults.join('\n').toStdString();
    EXPECT_TRUE(mentions(faults, QStringLiteral("printers: heading \"A rather long location heading\" elided")))
        << faults.join('\n').toStdString();
    // Fits a column to its cells and its heading alike, which removes both faults.
    tree->resizeColumnToContents(0);
    tree->resizeColumnToContents(1);
    // Grows the window with the columns: their total length plus 40 for what surrounds them, and
    // at least 200 high so that enough rows show.
    d.resize(d.sizeHint().expandedTo(QSize(tree->header()->length() + 40, 200)));
    // The new size reaches the tree through pending events, which must run before the second
    // measurement.
    QApplication::processEvents();
    EXPECT_EQ(layoutFaults(&d, kCheckScreen), QStringList());
}

TEST(LongTexts, WordsGrowAndPlaceholdersStay) {
    using quorvel::gui::lengthened;
    EXPECT_EQ(lengthened(QStringLiteral("OK")), QStringLiteral("OKok"));
    EXPECT_EQ(lengthened(QStringLiteral("Cancel")), QStringLiteral("Cancelcancel"));
    // The sign counts towards the length of 5 but is no letter, so it is copied once and the
    // repeated part brings no second mnemonic.
    EXPECT_EQ(lengthened(QStringLiteral("&Help")), QStringLiteral("&Helphelp"));
    // 17 characters give a share of 0.8: "Found" gains 4 letters, "printers" int(6.9) = 6, and the
    // d after the percent sign stays alone.
    EXPECT_EQ(lengthened(QStringLiteral("Found %d printers")), QStringLiteral("Foundfoun %d printersprinte"));
    const QString job = lengthened(QStringLiteral("The print job %PRINTJOB% has been sent to %QUEUENAME%"));
    EXPECT_TRUE(job.contains(QStringLiteral(" %PRINTJOB% "))) << job.toStdString();
    EXPECT_TRUE(job.endsWith(QStringLiteral(" %QUEUENAME%"))) << job.toStdString();
    // Nine words, placeholders included, are parted by eight spaces before and after, so
    // lengthening adds none.
    EXPECT_EQ(job.count(QLatin1Char(' ')), 8);
    // The markup counts towards the length of 20, so the share is 0.8 and "link" gains int(3.7) =
    // 3 letters, while the tag's own letters stay.
    EXPECT_EQ(lengthened(QStringLiteral("<a href=\"x\">link</a>")), QStringLiteral("<a href=\"x\">linklin</a>"));
}

// A window with an icon of its own, not the product's, is reported.
TEST(ProductIconCheck, AWindowWithAnotherIconIsReported) {
    quorvel::gui::checkApplication();
    const QString fault = QStringLiteral("does not show the product's icon");
    auto d = smallDialog();
    // The dialog sets no icon and so shows the application's, which checkApplication has set.
    // Filtering for this one text keeps other faults out of the result.
    EXPECT_TRUE(quorvel::gui::checkedWindow(d.get(), "small").filter(fault).isEmpty());
    // A window's own icon goes before the application's, which is what the check has to notice.
    d->setWindowIcon(d->style()->standardIcon(QStyle::SP_ComputerIcon));
    EXPECT_EQ(quorvel::gui::checkedWindow(d.get(), "small").filter(fault).size(), 1);
}
