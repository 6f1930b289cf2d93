#pragma once
// An edit field with the search program's own context menu (EditMenu.h).
#include <QLineEdit>
#include <memory>

class QMenu;

namespace quorvel::search {

class CustomEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CustomEdit(QWidget* parent = nullptr);

    // The menu as it would show now; each action's data is its command.
    std::unique_ptr<QMenu> buildContextMenu();
    // Carries out an edit command (768 cut, 769 copy, 770 paste, 771 delete
    // the selection); any other number does nothing.
    void runEditCommand(uint32_t command);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace quorvel::search
