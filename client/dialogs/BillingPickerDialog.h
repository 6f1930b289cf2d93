#pragma once
// "Select Billing Code": a search page and, when browsing is enabled, a
// browse page with the server's billing-code tree.
#include <QDialog>
#include <optional>

#include "client/requests/BillingPicker.h"

class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace quorvel::tray {

class BillingPickerDialog : public QDialog {
    Q_OBJECT
public:
    // Each page has its own requester (null: every request fails).
    BillingPickerDialog(ClientBillingComm* searchComm, ClientBillingComm* browseComm, bool browseEnabled,
                        QWidget* parent = nullptr);

    // The code chosen: the browse page's when browsing is enabled and it
    // chose one, else the search page's.
    std::optional<std::u16string> chosenCode() const;

    QLineEdit* searchField() const { return searchText_; }
    QPushButton* searchButton() const { return searchButton_; }
    QTreeWidget* results() const { return results_; }
    QPushButton* searchOk() const { return searchOk_; }
    QTreeWidget* tree() const { return tree_; }
    QPushButton* browseOk() const { return browseOk_; }
    QTabWidget* tabs() const { return tabs_; }
    QString lastBox;
    bool showBoxes = true;

protected:
    // Opening on the search page, the search field has the focus.
    void showEvent(QShowEvent* event) override;

private:
    void box(const std::u16string& text);
    void showRows();
    void fillTree(QTreeWidgetItem* parent, const std::vector<BillingBrowseModel::Item>& items);
    BillingBrowseModel::Path pathOf(QTreeWidgetItem* item) const;
    void refreshItem(QTreeWidgetItem* item);

    BillingSearchModel search_;
    BillingBrowseModel browse_;
    bool browseEnabled_;
    QTabWidget* tabs_;
    QLineEdit* searchText_;
    QPushButton* searchButton_;
    QTreeWidget* results_;
    QPushButton* searchOk_;
    QTreeWidget* tree_;
    QPushButton* browseOk_;
};

}  // namespace quorvel::tray
