#pragma once
// The "Select region" dialog: server choice and the location tree of the
// server, shown from the logic in LocationTree.
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTreeWidget>

#include "search/core/LocationTree.h"

namespace quorvel::search {

class RegionDialog : public QDialog {
    Q_OBJECT
public:
    RegionDialog(LocationTree& tree, SearchUi& ui, QWidget* parent = nullptr);
    // Builds the window from the logic's state (at opening and after changes).
    void open();
    QTreeWidget* treeWidget() const { return tree_; }
    QComboBox* serverCombo() const { return combo_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QTreeWidgetItem* itemFor(const TreeItem* item) const;

    void accept() override;
    void reject() override;

private:
    void rebuild();
    void addItems(QTreeWidgetItem* parent, const std::vector<std::unique_ptr<TreeItem>>& items);
    TreeItem* logicItem(QTreeWidgetItem* item) const;

    LocationTree& logic_;
    SearchUi& ui_;
    QComboBox* combo_;
    QTreeWidget* tree_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QPushButton* selectAll_;
    bool rebuilding_ = false;
};

}  // namespace quorvel::search
