/*
 * Keeps the two pages in step with two models, search_ and browse_, which hold the rows, the code
 * tree and whether OK may be pressed. Widget signals call a model, pass the message it returned to
 * box() and then copy the model's state back into the lists and buttons. Items are known to the
 * models only by position, so list and tree must keep the order and shape of the model data. Both
 * OK and Cancel close with done(0), so the outcome has to be read from chosenCode() and not from
 * the dialog's result.
 */
#include "client/dialogs/BillingPickerDialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "client/core/TrayStrings.h"
#include "client/dialogs/GuiThread.h"
#include "client/requests/TrayText.h"
#include "libs/gui/AccessKeys.h"

namespace quorvel::tray {

namespace {

// The browse page: tells when its own surface is painted (it was shown or
// uncovered). Parts that lie under a child are the child's own repaint
// showing through and do not count.
class BrowsePage : public QWidget {
public:
    std::function<void()> onPaint;

protected:
    void paintEvent(QPaintEvent* event) override {
        QRegion own = event->region();
        // children() also lists the layout, hence the cast. geometry() is in the page's
        // coordinates, like the event's region, so the two can be subtracted. Without this,
        // enabling OK would repaint the button's area, count as a paint of the page and disable OK
        // again.
        for (QObject* o : children())
            if (auto* w = qobject_cast<QWidget*>(o); w && w->isVisible()) own -= w->geometry();
        if (!own.isEmpty() && onPaint) onPaint();
        QWidget::paintEvent(event);
    }
};

}  // namespace

// Connects the list and tree signals only after the first fill, so that filling the tree cannot
// pass for a choice by the user. The browse page is loaded in here, so a message box can appear
// before the dialog itself is visible; showBoxes still has its initial value then.
BillingPickerDialog::BillingPickerDialog(ClientBillingComm* searchComm, ClientBillingComm* browseComm,
                                         bool browseEnabled, QWidget* parent)
    : QDialog(parent), search_(searchComm), browse_(browseComm), browseEnabled_(browseEnabled) {
    setWindowTitle(toQString(dialogText(172, 0)));
    resize(720, 520);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);

    auto* searchPage = new QWidget;
    auto* sl = new QVBoxLayout(searchPage);
    auto* row = new QHBoxLayout;
    auto* searchLabel = new QLabel(toQString(dialogText(174, kNoControlId)), searchPage);
    row->addWidget(searchLabel);
    searchText_ = new QLineEdit(searchPage);
    searchText_->setObjectName(QStringLiteral("searchField"));
    // The buddy lets an access key in the label's text move the focus to the field.
    searchLabel->setBuddy(searchText_);
    // Enter in the field presses Search, once.
    searchButton_ = new QPushButton(toQString(dialogText(174, 1009)), searchPage);
    searchButton_->setDefault(true);
    row->addWidget(searchText_);
    row->addWidget(searchButton_);
    sl->addLayout(row);
    results_ = new QTreeWidget(searchPage);
    results_->setObjectName(QStringLiteral("results"));
    results_->setRootIsDecorated(false);
    results_->setAccessibleName(toQString(dialogText(174, 1022)));
    results_->setHeaderLabels(
        {toQString(textOr(185, u"Name")), toQString(textOr(186, u"Code")), toQString(textOr(187, u"Allowed"))});
    sl->addWidget(results_);
    auto* sb = new QHBoxLayout;
    searchOk_ = new QPushButton(toQString(dialogText(174, 1016)), searchPage);
    auto* searchCancel = new QPushButton(toQString(dialogText(174, 1015)), searchPage);
    sb->addStretch();
    sb->addWidget(searchOk_);
    sb->addWidget(searchCancel);
    sl->addLayout(sb);
    // Stays off until a row is chosen and the model allows it.
    searchOk_->setEnabled(false);
    tabs_->addTab(searchPage, toQString(textOr(183, u"Search")));

    auto* browsePage = new BrowsePage;
    auto* bl = new QVBoxLayout(browsePage);
    tree_ = new QTreeWidget(browsePage);
    tree_->setObjectName(QStringLiteral("codeTree"));
    tree_->setHeaderHidden(true);
    tree_->setAccessibleName(toQString(dialogText(173, 1018)));
    // Names and codes whole; a tree wider than the page scrolls.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    bl->addWidget(tree_);
    auto* bb = new QHBoxLayout;
    browseOk_ = new QPushButton(toQString(dialogText(173, 1016)), browsePage);
    auto* browseCancel = new QPushButton(toQString(dialogText(173, 1015)), browsePage);
    bb->addStretch();
    bb->addWidget(browseOk_);
    bb->addWidget(browseCancel);
    bl->addLayout(bb);
    // Without the tab the page's widgets still exist, so the code below uses tree_ and browseOk_
    // without a test.
    if (browseEnabled_) tabs_->addTab(browsePage, toQString(textOr(184, u"Browse")));
    // On the browse page Enter is its OK, on the search page Search.
    connect(tabs_, &QTabWidget::currentChanged, this, [this, browsePage] {
        // The old default is dropped before the new one is set, so that Enter has a single target.
        const bool browsing = tabs_->currentWidget() == browsePage;
        (browsing ? searchButton_ : browseOk_)->setDefault(false);
        (browsing ? browseOk_ : searchButton_)->setDefault(true);
    });
    // Every paint of the page disables OK.
    browsePage->onPaint = [this] {
        // The model is told first and the button follows its okEnabled, so the two cannot drift
        // apart.
        browse_.repaint();
        browseOk_->setEnabled(browse_.okEnabled);
    };

    gui::giveAccessKeys(this);

    // Both pages fill themselves at once (the browse page even without its tab).
    std::u16string message;
    browse_.init(message);
    fillTree(nullptr, browse_.roots());
    browseOk_->setEnabled(false);
    box(message);

    connect(searchButton_, &QPushButton::clicked, this, [this] {
        std::u16string m;
        search_.search(fromQString(searchText_->text()), m);
        box(m);
        showRows();
        // The row chosen before went away with the old list, so OK waits for a new choice.
        searchOk_->setEnabled(false);
    });
    // A row chosen with the mouse or the keys (arrows, space); Enter on it is OK.
    auto choose = [this](QTreeWidgetItem* item) {
        if (!item) return;
        // One mouse click on an unselected row gets here twice, first for the changed selection
        // and then for the click, both times with the same index.
        search_.click(results_->indexOfTopLevelItem(item));
        searchOk_->setEnabled(search_.okEnabled);
    };
    connect(results_, &QTreeWidget::itemClicked, this, choose);
    connect(results_, &QTreeWidget::itemSelectionChanged, this, [this, choose] {
        const QList<QTreeWidgetItem*> selected = results_->selectedItems();
        // An empty selection chooses nothing and leaves the model's last choice as it is.
        if (!selected.isEmpty()) choose(selected.front());
    });
    connect(results_, &QTreeWidget::itemActivated, this, [this] {
        // Goes through the button, so Enter on a row closes the dialog only where the model has
        // enabled OK.
        if (searchOk_->isEnabled()) searchOk_->click();
    });
    connect(searchOk_, &QPushButton::clicked, this, [this] {
        search_.ok();
        done(0);
    });
    // Both Cancel buttons tell both models, whichever page is in front, because chosenCode() looks
    // at both.
    auto cancel = [this] {
        search_.cancel();
        browse_.cancel();
        done(0);
    };
    connect(searchCancel, &QPushButton::clicked, this, cancel);
    connect(browseCancel, &QPushButton::clicked, this, cancel);
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        std::u16string m;
        browse_.expand(pathOf(item), m);
        box(m);
        // The children are rebuilt from the model even after a message, so the tree shows what the
        // model holds now.
        refreshItem(item);
    });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // The signal also comes with a null item when the tree no longer has a current one.
        if (!item) return;
        std::u16string m;
        browse_.select(pathOf(item), m);
        box(m);
        // A leaf that gave no message has nothing to redraw; in the other cases the children are
        // taken from the model again.
        if (!m.empty() || item->childCount() > 0) refreshItem(item);
        browseOk_->setEnabled(browse_.okEnabled);
    });
    connect(tree_, &QTreeWidget::itemActivated, this, [this] {
        if (browseOk_->isEnabled()) browseOk_->click();
    });
    connect(browseOk_, &QPushButton::clicked, this, [this] {
        QTreeWidgetItem* item = tree_->currentItem();
        if (!item) return;
        std::u16string m;
        // Unlike the search page's OK, this one can fail: the dialog then stays open behind the
        // message and another code can be picked.
        if (browse_.ok(pathOf(item), m))
            done(0);
        else
            box(m);
    });
}

void BillingPickerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Tab 0 is the search page because the constructor adds it first; a tab put before it would
    // break this test.
    if (tabs_->currentIndex() == 0) searchText_->setFocus();
}

// An empty text means there is nothing to tell, and lastBox keeps its earlier value. Otherwise
// lastBox is set even with showBoxes off, so the message can be read without a modal box.
void BillingPickerDialog::box(const std::u16string& t) {
    if (t.empty()) return;
    lastBox = toQString(t);
    if (showBoxes) QMessageBox::warning(this, toQString(loadString(IDS_CAPTION)), lastBox);
}

// Adds the items in the order of search_.rows(), because a chosen item is reported by its index:
// the second item gives click(1). Sorting the widget would make that index point at another row.
void BillingPickerDialog::showRows() {
    results_->clear();
    for (const BillingSearchModel::Row& r : search_.rows())
        new QTreeWidgetItem(results_, {toQString(r.name), toQString(r.code), toQString(r.allowed)});
    // Names and codes whole; a list wider than the window scrolls.
    for (int c = 0; c < results_->columnCount(); ++c) results_->resizeColumnToContents(c);
}

// Appends the items and, by recursion, everything below them in model order; a null parent makes
// them top-level items. It removes nothing, so an item filled before must be emptied first, as
// refreshItem() does.
void BillingPickerDialog::fillTree(QTreeWidgetItem* parent, const std::vector<BillingBrowseModel::Item>& items) {
    for (const BillingBrowseModel::Item& i : items) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
        item->setText(0, toQString(i.text));
        fillTree(item, i.children);
    }
}

// Climbs from the item to its root and puts each index in front, so the path reads from the root
// down. For the second child of the third root it is first {1}, then {2, 1}. A null item gives an
// empty path.
BillingBrowseModel::Path BillingPickerDialog::pathOf(QTreeWidgetItem* item) const {
    BillingBrowseModel::Path path;
    for (QTreeWidgetItem* i = item; i; i = i->parent())
        path.insert(path.begin(), static_cast<size_t>(i->parent() ? i->parent()->indexOfChild(i)
                                                                  : tree_->indexOfTopLevelItem(i)));
    return path;
}

void BillingPickerDialog::refreshItem(QTreeWidgetItem* item) {
    const BillingBrowseModel::Item* model = browse_.find(pathOf(item));
    // A path the model does not know leaves the old children in place.
    if (!model) return;
    // Replacing children must not reach the handlers for a changed current item or an expansion,
    // which would call the model again. Only the tree widget's own signals are blocked, so the
    // view still follows the change.
    const QSignalBlocker block(tree_);
    // takeChildren() hands the items over to the caller, so they have to be deleted here. The new
    // ones start collapsed, even where the old ones were open.
    qDeleteAll(item->takeChildren());
    fillTree(item, model->children);
}

// The browse page is looked at last and so overrides the search page: with "A1" from the search
// and "B2" from the tree the result is "B2", or "A1" if browsing is disabled. The chosen flags
// decide, not the texts, so an empty code can be a choice; without any choice the result is
// nullopt.
std::optional<std::u16string> BillingPickerDialog::chosenCode() const {
    std::optional<std::u16string> code;
    if (search_.chosen) code = search_.chosenCode;
    if (browseEnabled_ && browse_.chosen) code = browse_.chosenCode;
    return code;
}

}  // namespace quorvel::tray
