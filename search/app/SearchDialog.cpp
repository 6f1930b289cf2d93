/*
 * Runs the search window: field texts go into the SearchModel, the model acts, and refresh() draws
 * its state back into the widgets. The model knows just the selection last handed to it, so
 * handlers that act on rows call syncSelection() first. Printer jobs and the properties window run
 * in detached threads, which post their results to the user-interface thread and reach the window
 * there through a QPointer. After construction, initDialog() does the opening steps that fill the
 * window.
 */
#include "search/app/SearchDialog.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QShortcut>
#include <QThread>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "foundation/src/logging/Logging.h"
#include "foundation/src/system/SatelliteResourceDll.h"
#include "libs/gui/AccessKeys.h"
#include "libs/gui/EndProgram.h"
#include "platform/process/Process.h"
#include "search/app/AboutDialog.h"
#include "search/app/CustomEdit.h"
#include "search/app/QtSearchUi.h"
#include "search/app/RegionDialog.h"
#include "search/core/About.h"
#include "search/core/SearchStrings.h"

namespace quorvel::search {

namespace {
// Makes a named field, by default a CustomEdit with its own context menu; the region field asks
// for a plain QLineEdit. The name is the one findChild() looks up.
template <class Edit = CustomEdit>
QLineEdit* edit(QWidget* parent, const char* name) {
    auto* e = new Edit(parent);
    e->setObjectName(name);
    return e;
}
QPushButton* button(QWidget* parent, const QString& text, const char* name) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // In a QDialog an auto-default button takes over Enter while it has the focus. Turned off,
    // Enter stays with Search, the button made default.
    b->setAutoDefault(false);
    return b;
}
}  // namespace

SearchDialog::SearchDialog(LocationState& state, SearchUi& ui, SearchEnvironment env)
    : QDialog(nullptr, Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      state_(state),
      ui_(ui),
      model_(state, std::move(env)),
      tree_(state) {
    setObjectName("searchDialog");
    setWindowTitle(toQString(searchString(124)));
    setMinimumSize(600, 400);
    resize(820, 480);
    name_ = edit(this, "nameEdit");
    regionEdit_ = edit<QLineEdit>(this, "regionEdit");
    regionEdit_->setEnabled(false);
    regionEdit_->setAccessibleName(toQString(searchDialogText(102, 1005)));
    location_ = edit(this, "locationEdit");
    modelEdit_ = edit(this, "modelEdit");
    status_ = edit(this, "statusLine");
    status_->setReadOnly(true);
    status_->setAccessibleName(toQString(searchDialogText(102, 1026)));
    regionButton_ = button(this, toQString(searchDialogText(102, 1004)), "regionButton");
    search_ = button(this, toQString(searchDialogText(102, 1003)), "searchButton");
    search_->setDefault(true);
    reset_ = button(this, toQString(searchDialogText(102, 1006)), "resetButton");
    // Their keys are those of the shortcuts Alt+I and Alt+U.
    install_ = button(this, toQString(searchDialogText(102, 1009)), "installButton");
    uninstall_ = button(this, toQString(searchDialogText(102, 1013)), "uninstallButton");
    colour_ = new QCheckBox(toQString(searchDialogText(102, 1010)), this);
    duplex_ = new QCheckBox(toQString(searchDialogText(102, 1011)), this);
    colour_->hide();
    duplex_->hide();
    list_ = new QTreeWidget(this);
    list_->setObjectName("resultList");
    list_->setAccessibleName(toQString(searchDialogText(102, os::kNoControlId)));
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setColumnCount(6);
    list_->setHeaderLabels({QString(), toQString(searchString(103)), toQString(searchString(104)),
                            toQString(model_.columnHeader3(fromQString(gui::withoutAccessKey(regionButton_->text())))),
                            toQString(searchString(108)), toQString(searchString(109))});
    list_->header()->setSectionsClickable(true);
    // Column 0 stays hidden, so the visible columns count from 1. refresh() and the header clicks
    // use these same numbers: 2 is the name, 5 the comment.
    list_->setColumnHidden(0, true);
    list_->setColumnWidth(1, 60);
    list_->setColumnWidth(2, 120);
    list_->setColumnWidth(3, 120);
    list_->setColumnWidth(4, 240);

    auto* grid = new QGridLayout(this);
    const auto label = [this](const QString& text, QWidget* buddy) {
        auto* l = new QLabel(text, this);
        l->setBuddy(buddy);
        return l;
    };
    grid->addWidget(label(toQString(searchDialogText(102, 1000)), name_), 0, 0);
    grid->addWidget(name_, 0, 1);
    grid->addWidget(search_, 0, 2);
    grid->addWidget(colour_, 0, 4);
    grid->addWidget(regionButton_, 1, 0);
    grid->addWidget(regionEdit_, 1, 1);
    grid->addWidget(reset_, 1, 2);
    grid->addWidget(duplex_, 1, 4);
    grid->addWidget(label(toQString(searchDialogText(102, 1018)), location_), 2, 0);
    grid->addWidget(location_, 2, 1);
    grid->addWidget(install_, 2, 2);
    // Shares the grid cell of Install. The two would cover each other if the model made both
    // visible.
    grid->addWidget(uninstall_, 2, 2);
    grid->addWidget(label(toQString(searchDialogText(102, 1007)), modelEdit_), 3, 0);
    grid->addWidget(modelEdit_, 3, 1);
    grid->addWidget(list_, 4, 0, 1, 5);
    grid->addWidget(status_, 5, 0, 1, 5);
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(3, 1);
    install_->hide();
    // Tab goes down the fields, across the buttons beside them, through the
    // list to the button that acts on it, then to the status line.
    QWidget* order[] = {name_, location_, modelEdit_, search_, reset_, regionButton_, list_, install_, uninstall_,
                        status_};
    // Each call links one neighbour to the next, so the ten widgets need nine calls and the index
    // starts at 1.
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    region_ = new RegionDialog(tree_, ui_, this);

    connect(search_, &QPushButton::clicked, this, &SearchDialog::onSearch);
    connect(reset_, &QPushButton::clicked, this, &SearchDialog::onReset);
    connect(regionButton_, &QPushButton::clicked, this, &SearchDialog::onRegion);
    connect(install_, &QPushButton::clicked, this, &SearchDialog::onInstall);
    connect(uninstall_, &QPushButton::clicked, this, &SearchDialog::onUninstall);
    // Takes the same path as the Install button, so the model decides here too whether the job may
    // start.
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { onInstall(); });
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &SearchDialog::onContextMenu);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
        // refresh() selects rows one by one, and each change emits this signal. Without the guard
        // a half-drawn selection would go to the model and start another refresh.
        if (refreshing_) return;
        syncSelection();
        model_.selectionChanged();
        refresh();
    });
    // The selection is handed over before the sort, because syncSelection() works by row position.
    // After the sort the list's positions would no longer fit the model's rows until refresh() has
    // run.
    connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        syncSelection();
        model_.headerClick(column);
        refresh();
    });
    for (QLineEdit* e : {name_, location_, modelEdit_, status_}) e->installEventFilter(this);
    list_->installEventFilter(this);
    auto shortcut = [this](const QKeySequence& keys, auto slot) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, slot);
        return s;
    };
    shortcut(QKeySequence(Qt::ALT | Qt::Key_D), [this] {
        if (!model_.hasMultipleSelection()) onSetDefaultPrinter();
    });
    installKey_ = shortcut(QKeySequence(Qt::ALT | Qt::Key_I), [this] { onInstall(); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_P), [this] {
        if (!model_.hasMultipleSelection()) onProperties();
    });
    uninstallKey_ = shortcut(QKeySequence(Qt::ALT | Qt::Key_U), [this] { onUninstall(); });
    for (QPushButton* b : {install_, uninstall_}) b->installEventFilter(this);
    // The event filter reports later changes of the two buttons; this call sets the state to begin
    // with.
    shareKeys();
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), [this] { onContextMenu(); });

    // No system menu here: the About item is the dialog's own context menu
    // (outside the list and the fields) and F1.
    const std::u16string aboutItem = aboutMenuText();
    // With an empty text about_ stays null, and neither F1 nor the dialog's own context menu is
    // set up.
    if (!aboutItem.empty()) {
        about_ = new QAction(toQString(aboutItem), this);
        about_->setObjectName("aboutAction");
        about_->setShortcut(QKeySequence(Qt::Key_F1));
        about_->setShortcutContext(Qt::WindowShortcut);
        connect(about_, &QAction::triggered, this, &SearchDialog::onAbout);
        addAction(about_);
        setContextMenuPolicy(Qt::ActionsContextMenu);
    }
    gui::giveAccessKeys(this);
}

// Qt treats a key with two enabled owners as ambiguous and triggers neither in the usual way, so
// one side has to give it up. isHidden() asks about the button's own state; isVisible() would also
// be false while the whole window is not yet shown. Run it whenever either button is shown,
// hidden, enabled or disabled.
void SearchDialog::shareKeys() {
    // While Install or Uninstall can be pressed, Alt+I or Alt+U is its key
    // (the same command); else the shortcut takes the key.
    installKey_->setEnabled(install_->isHidden() || !install_->isEnabled());
    uninstallKey_->setEnabled(uninstall_->isHidden() || !uninstall_->isEnabled());
}

// A menu shows what follows a tab as the shortcut, at the right of the item: "Install" would
// become "Install", a tab and "Alt+I". The key is text only. The action gets no shortcut of its
// own, which would compete with the window's QShortcut. A command without a key keeps its text
// unchanged.
QString SearchDialog::menuItemText(const MenuItem& item) {
    QKeySequence keys;
    switch (item.command) {
        case kCmdSetDefault: keys = QKeySequence(Qt::ALT | Qt::Key_D); break;
        case kCmdUninstall: keys = QKeySequence(Qt::ALT | Qt::Key_U); break;
        case kCmdProperties: keys = QKeySequence(Qt::ALT | Qt::Key_P); break;
        case kCmdInstall: keys = QKeySequence(Qt::ALT | Qt::Key_I); break;
        default: break;
    }
    const QString text = toQString(item.text);
    // The keys' names in Qt's translation, as its own menus show them.
    return keys.isEmpty() ? text : text + QLatin1Char('\t') + keys.toString(QKeySequence::NativeText);
}

void SearchDialog::onAbout() {
    AboutDialog box(this);
    box.exec();
}

SearchDialog::~SearchDialog() = default;

// The name field is read before the model's opening steps and written back after them, so that
// field and model agree whatever filter those steps leave. The title is set again here because it
// shows the server, as in "QuorvelSearch - Main".
void SearchDialog::initDialog() {
    model_.nameFilter = fromQString(name_->text());
    model_.initDialog(ui_);
    name_->setText(toQString(model_.nameFilter));
    search_->setEnabled(model_.searchEnabled);
    setWindowTitle(toQString(model_.windowTitle()));
    refresh();
}

// Watches two groups of widgets and passes the events on to the base class. For Install and
// Uninstall it follows changes that decide who owns their keys. For the fields and the list it
// follows the focus: entering the list offers its selection to the model, entering a field tells
// the model that no row is being worked on, and the buttons follow the model's answer.
bool SearchDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == install_ || watched == uninstall_) {
        const QEvent::Type t = event->type();
        // The ToParent events arrive even while the window itself is hidden, which fits the
        // isHidden() test in shareKeys().
        if (t == QEvent::EnabledChange || t == QEvent::ShowToParent || t == QEvent::HideToParent) shareKeys();
        return QDialog::eventFilter(watched, event);
    }
    if (event->type() == QEvent::FocusIn) {
        if (watched == list_) {
            syncSelection();
            model_.selectionChanged();
        } else {
            model_.editFocused();
        }
        install_->setEnabled(model_.buttonsEnabled);
        uninstall_->setEnabled(model_.buttonsEnabled);
    }
    return QDialog::eventFilter(watched, event);
}

void SearchDialog::changeEvent(QEvent* event) {
    // Job threads are given the address of this flag, so they learn of a change while the dialog
    // is minimized or restored.
    if (event->type() == QEvent::WindowStateChange) model_.dialogMinimized = isMinimized();
    QDialog::changeEvent(event);
}

void SearchDialog::comeToFront() {
    // Raising alone would leave a minimized window minimized.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

// Hands the model the selected row positions and one marked row. The positions are valid because
// refresh() draws the rows in the model's order. The mark is the current row if it is selected,
// else the first selected row, else -1: with rows 1 and 3 selected and row 2 current, the mark is
// 1.
void SearchDialog::syncSelection() {
    std::vector<size_t> selected;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->isSelected()) selected.push_back(static_cast<size_t>(i));
    }
    QTreeWidgetItem* current = list_->currentItem();
    int mark = current && current->isSelected() ? list_->indexOfTopLevelItem(current) : -1;
    if (mark < 0 && !selected.empty()) mark = static_cast<int>(selected.front());
    model_.setSelection(selected, mark);
}

// Redraws list, status, region text and buttons from the model. Call it after anything that
// changes the model; the widgets do not follow by themselves.
void SearchDialog::refresh() {
    refreshing_ = true;
    const auto& rows = model_.rows();
    // Items are made anew only when the number of rows differs. Otherwise they are rewritten in
    // place, which keeps the current item and the scroll position.
    if (list_->topLevelItemCount() != static_cast<int>(rows.size())) {
        list_->clear();
        for (size_t i = 0; i < rows.size(); ++i) new QTreeWidgetItem(list_);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const ListRow& r = rows[i];
        QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(i));
        item->setText(1, toQString(r.installedText));
        item->setTextAlignment(1, Qt::AlignCenter);
        item->setText(2, toQString(r.nameText));
        item->setText(3, toQString(r.row.location));
        item->setText(4, toQString(r.row.model));
        item->setText(5, toQString(r.row.comment));
        // A coloured row has dark text on any theme; the others the theme's.
        QBrush background, text;
        // The star wins over the installed state: an installed printer whose name text is "*P2" is
        // cyan, not green.
        if (!r.nameText.empty() && r.nameText[0] == u'*') background = QColor(0, 255, 255);
        else if (r.row.installed == 1) background = QColor(100, 255, 100);
        if (background.style() != Qt::NoBrush) text = QColor(Qt::black);
        // The brushes are set even when empty. Items are reused, and a row that is no longer
        // starred or installed would otherwise keep its old colour.
        for (int c = 0; c < 6; ++c) {
            item->setBackground(c, background);
            item->setForeground(c, text);
        }
        item->setSelected(r.selected);
    }
    status_->setText(toQString(model_.statusText));
    regionEdit_->setText(toQString(model_.regionText));
    install_->setVisible(model_.installVisible);
    uninstall_->setVisible(model_.uninstallVisible);
    install_->setEnabled(model_.buttonsEnabled);
    uninstall_->setEnabled(model_.buttonsEnabled);
    // Two conditions must hold: the model allows a search, and the shared location state does not
    // block it.
    search_->setEnabled(model_.searchEnabled && !state_.searchBlocked);
    refreshing_ = false;
}

void SearchDialog::onSearch() {
    model_.nameFilter = fromQString(name_->text());
    model_.locationFilter = fromQString(location_->text());
    model_.modelFilter = fromQString(modelEdit_->text());
    model_.duplexTicked = duplex_->isChecked();
    model_.colourTicked = colour_->isChecked();
    list_->clear();
    if (!state_.searchBlocked) {
        status_->setText(toQString(searchString(131)));
        // The search runs on this thread, so an ordinary update would be painted only after it had
        // ended. repaint() draws the text at once.
        status_->repaint();
    }
    model_.search(ui_);
    refresh();
    // Each search's names, locations and models whole; the list scrolls
    // sideways when they are wider than the window.
    for (int c = 1; c < list_->columnCount(); ++c) list_->resizeColumnToContents(c);
    // Giving the list the focus also passes through eventFilter(), which hands the selection to
    // the model.
    if (!state_.searchBlocked) list_->setFocus();
}

// Fields, model and location tree are reset together. The region dialog draws from tree_, so
// leaving that out would bring the old state back at its next opening.
void SearchDialog::onReset() {
    name_->clear();
    location_->clear();
    modelEdit_->clear();
    model_.reset();
    tree_.resetToFirstOpening();
    refresh();
    name_->setFocus();
}

void SearchDialog::onRegion() {
    // open() fills the dialog from the logic, and exec() returns once the user has closed it.
    region_->open();
    region_->exec();
    // Asks the tree instead of using exec()'s result, so OK, Cancel and Select all go through the
    // same steps.
    const bool changed = tree_.serverChangedSinceOpening();
    model_.regionClosed(changed);
    if (changed) setWindowTitle(toQString(model_.windowTitle()));
    refresh();
    name_->setFocus();
}

void SearchDialog::onInstall() { startPrinterJob(0); }
void SearchDialog::onUninstall() { startPrinterJob(1); }

// Sets the selection actionable itself, where onInstall() relies on what the last change of
// selection or focus left behind.
void SearchDialog::onInstallAll() {
    model_.setSelectionActionable(true);
    startPrinterJob(0);
}

void SearchDialog::onUninstallAll() {
    model_.setSelectionActionable(true);
    startPrinterJob(1);
}

// Lets the model turn the selection into jobs and starts a thread for each; mode 0 installs, 1
// uninstalls. A false answer from the model ends it with nothing started.
void SearchDialog::startPrinterJob(int mode) {
    syncSelection();
    std::vector<PrinterJob> jobs;
    if (!model_.startPrinterJob(mode, ui_, jobs)) return;
    for (const PrinterJob& job : jobs) {
        status_->setText(toQString(searchString(job.command == 2 ? 117 : 114)));
        status_->setFocus();
        // The focus change above normally has this effect through eventFilter(), but an inactive
        // window gets no focus event. The direct calls make sure that the buttons are off while
        // the job starts.
        model_.editFocused();
        install_->setEnabled(false);
        uninstall_->setEnabled(false);
        // The pause stands before each job, the first included. With the default of 1000 ms three
        // jobs start after about 1, 2 and 3 seconds; zero skips it.
        if (jobStagger.count() > 0) QThread::msleep(static_cast<unsigned long>(jobStagger.count()));
        // Counted before the thread starts, so runningJobs() already includes the job when this
        // method returns.
        ++runningJobs_;
        QPointer<SearchDialog> self(this);
        auto progress = std::make_shared<QtJobProgress>(ui_, this);
        const JobTiming timing = jobTiming;
        // The thread outlives this call, so job, progress and timing are held by value. The
        // progress is in a shared_ptr because std::function needs a body that can be copied.
        auto body = [self, job, progress, timing, minimized = &model_.dialogMinimized, running = &runningJobs_] {
            uint32_t result = 0;
            try {
                result = runPrinterJob(job, *progress, *minimized, timing);
            } catch (const std::system_error&) {
                // Blocking, so that the user has answered the box before the next line ends the
                // program.
                QMetaObject::invokeMethod(qApp, [self] {
                    if (self) self->ui_.messageBox(u"Thread create error", searchString(124), false);
                }, Qt::BlockingQueuedConnection);
                quorvel::gui::endProgram(1);
            }
            // Posted to the application object, which outlives the window, and queued, so the
            // thread can end without waiting for the redraw.
            QMetaObject::invokeMethod(qApp, [self, job, result, running] {
                // The window is destroyed on this same thread, so the test holds for the whole
                // lambda. The counter is a member of the window and may be touched only after it.
                if (!self) return;
                self->model_.jobDone(job, result);
                self->refresh();
                self->status_->setFocus();
                // Lowered last, so a count of zero means that the results have been drawn.
                --*running;
            }, Qt::QueuedConnection);
        };
        startOrExit(std::move(body));
    }
}

// Call it on the user-interface thread, since it shows its box directly. Nobody joins the detached
// thread, so the body has to own what it uses. std::thread reports a failed start by throwing
// std::system_error; uncaught, that would end the program without the box.
void SearchDialog::startOrExit(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        ui_.messageBox(u"Thread create error", searchString(124), false);
        quorvel::gui::endProgram(1);
    }
}

void SearchDialog::onSetDefaultPrinter() {
    syncSelection();
    model_.setDefaultPrinterFromSelection();
    refresh();
    status_->setFocus();
}

void SearchDialog::onProperties() {
    syncSelection();
    // An empty name means there is no printer to show, and the request is dropped without a box.
    const std::u16string printer = model_.propertiesPrinter();
    if (printer.empty()) return;
    // The printer properties window of the printer-UI entry, started with an
    // argv (no shell) from the install folder.
    QPointer<SearchDialog> self(this);
    // Runs in its own thread because wait() lasts until the properties window is closed.
    auto body = [printer, self] {
        const std::vector<std::string> argv = {"rundll32", "PRINTUI.DLL,PrintUIEntry", "/p", "/n",
                                               toQString(printer).toStdString()};
        platform::process::Process process;
        // Zero means the process was started. What it returns later is ignored; the box below is
        // for a failed start alone.
        if (platform::process::startProcess(argv, {}, process) == 0) {
            (void)process.wait();
            return;
        }
        QMetaObject::invokeMethod(qApp, [self] {
            if (self) self->ui_.messageBox(searchString(134), searchString(124), false);
        }, Qt::QueuedConnection);
    };
    startOrExit(std::move(body));
}

// Carries out the command number stored in a menu action. Numbers it does not know do nothing.
void SearchDialog::runCommand(uint32_t command) {
    switch (command) {
        case kCmdSetDefault: onSetDefaultPrinter(); break;
        case kCmdUninstall: onUninstall(); break;
        case kCmdProperties: onProperties(); break;
        case kCmdInstall: onInstall(); break;
        case kCmdInstallAll: onInstallAll(); break;
        case kCmdUninstallAll: onUninstallAll(); break;
        default: break;
    }
}

void SearchDialog::onContextMenu() {
    syncSelection();
    const std::unique_ptr<QMenu> menu = contextMenu();
    if (!menu) return;
    // exec() gives null when the menu is dismissed. The chosen action belongs to the menu, which
    // lives to the end of this method, so its data can still be read.
    if (QAction* chosen = menu->exec(QCursor::pos())) runCommand(chosen->data().toUInt());
}

// Built apart from onContextMenu() so that it can be examined without being shown. The caller owns
// the menu; deleting it also takes it off the dialog's list of children.
std::unique_ptr<QMenu> SearchDialog::contextMenu() {
    const std::vector<MenuItem> items = model_.contextMenu();
    if (items.empty()) return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    for (const MenuItem& item : items) {
        QAction* a = menu->addAction(menuItemText(item));
        a->setEnabled(!item.greyed);
        a->setData(item.command);
    }
    // Done after the loop, so that the whole set of items is there when the keys are given out.
    gui::giveMenuAccessKeys(menu.get());
    return menu;
}

}  // namespace quorvel::search
