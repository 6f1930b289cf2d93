/*
 * Draws the logic's location tree in Qt widgets and passes the user's actions back to it.
 * Expanding, selecting or changing the server goes to the LocationTree first; rebuild() then draws
 * the whole tree anew from its state. Widget items carry the address of their logic item, and
 * rebuilding_ keeps the signals of a redraw from being taken for user actions. The constructor
 * fills neither the server box nor the tree, so open() has to run before the dialog is shown.
 */
#include "search/app/RegionDialog.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "libs/gui/AccessKeys.h"
#include "search/app/QtSearchUi.h"
#include "search/core/SearchStrings.h"

namespace quorvel::search {

namespace {
constexpr int kItemRole = Qt::UserRole + 1;
// A text of the window's template (129).
QString text(uint32_t control) { return toQString(searchDialogText(129, control)); }
}  // namespace

RegionDialog::RegionDialog(LocationTree& tree, SearchUi& ui, QWidget* parent)
    : QDialog(parent), logic_(tree), ui_(ui) {
    setObjectName("regionDialog");
    setWindowTitle(text(0));
    combo_ = new QComboBox(this);
    combo_->setObjectName("serverCombo");
    combo_->setAccessibleName(text(1028));
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("locationTree");
    tree_->setHeaderHidden(true);
    tree_->setAccessibleName(text(1025));
    tree_->setColumnCount(1);
    ok_ = new QPushButton(text(1), this);
    ok_->setObjectName("okButton");
    ok_->setDefault(true);
    cancel_ = new QPushButton(text(2), this);
    cancel_->setObjectName("cancelButton");
    selectAll_ = new QPushButton(text(1015), this);
    selectAll_->setObjectName("selectAllButton");
    auto* grid = new QGridLayout(this);
    grid->addWidget(combo_, 0, 0);
    grid->addWidget(tree_, 1, 0, 4, 1);
    grid->addWidget(ok_, 1, 1);
    grid->addWidget(cancel_, 2, 1);
    grid->addWidget(selectAll_, 3, 1);
    grid->setRowStretch(4, 1);
    resize(650, 400);
    quorvel::gui::giveAccessKeys(this);

    connect(ok_, &QPushButton::clicked, this, &RegionDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &RegionDialog::reject);
    // Closes through the base class, not this class's accept(), so that logic_.ok() does not run
    // after selectAll().
    connect(selectAll_, &QPushButton::clicked, this, [this] {
        logic_.selectAll();
        QDialog::accept();
    });
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (rebuilding_) return;
        TreeItem* t = logicItem(item);
        logic_.itemExpanding(t, ui_);
        if (t) t->expanded = true;
        rebuild();
    });
    connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        if (rebuilding_) return;
        // The widget has already closed the item; recording it keeps it closed at the next
        // rebuild.
        if (TreeItem* t = logicItem(item)) t->expanded = false;
    });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
        if (rebuilding_ || !current) return;
        logic_.selectionChanged(logicItem(current), ui_);
        rebuild();
    });
    // activated comes from a user's choice alone, so setCurrentIndex() in open() does not reach
    // serverChanged().
    connect(combo_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        logic_.serverChanged(index, ui_);
        rebuild();
        if (logic_.treeGetsFocus()) tree_->setFocus();
    });
}

void RegionDialog::open() {
    selectAll_->setVisible(logic_.selectAllVisible());
    logic_.open(ui_);
    combo_->clear();
    if (logic_.serverComboVisible()) {
        for (const ServerChoice& s : logic_.servers()) combo_->addItem(toQString(s.name));
        combo_->setCurrentIndex(logic_.serverComboSelection());
        combo_->setVisible(true);
    } else {
        combo_->setVisible(false);
    }
    rebuild();
    if (logic_.treeGetsFocus()) tree_->setFocus();
}

TreeItem* RegionDialog::logicItem(QTreeWidgetItem* item) const {
    if (!item) return nullptr;
    return reinterpret_cast<TreeItem*>(item->data(0, kItemRole).value<quintptr>());
}

// Call it with rebuilding_ set: setExpanded() and setCurrentItem() emit the signals the
// constructor listens to. A null parent means the top level.
void RegionDialog::addItems(QTreeWidgetItem* parent, const std::vector<std::unique_ptr<TreeItem>>& items) {
    for (const auto& item : items) {
        auto* w = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
        w->setText(0, toQString(item->text));
        w->setData(0, kItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(item.get())));
        addItems(w, item->children);
        if (item->expanded) w->setExpanded(true);
        if (item.get() == logic_.selected()) tree_->setCurrentItem(w);
    }
}

// Finds the widget item by address, or gives null. The result dies with the next rebuild, which
// deletes the widget items.
QTreeWidgetItem* RegionDialog::itemFor(const TreeItem* item) const {
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        if (logicItem(*it) == item) return *it;
    }
    return nullptr;
}

void RegionDialog::rebuild() {
    rebuilding_ = true;
    tree_->clear();
    addItems(nullptr, logic_.topItems());
    rebuilding_ = false;
}

void RegionDialog::accept() {
    logic_.ok();
    QDialog::accept();
}

// Escape and the window's close button also arrive here, so the logic hears of those cancellations
// too.
void RegionDialog::reject() {
    logic_.cancel();
    QDialog::reject();
}

}  // namespace quorvel::search
