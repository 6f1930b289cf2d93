/*
 * Replaces the standard context menu of a line edit: the menu is built from the item list for the
 * present state, and the command number stored in the chosen action is then carried out on the
 * field.
 */
#include "search/app/CustomEdit.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>

#include "libs/gui/AccessKeys.h"
#include "search/core/EditMenu.h"

namespace quorvel::search {

CustomEdit::CustomEdit(QWidget* parent) : QLineEdit(parent) {}

std::unique_ptr<QMenu> CustomEdit::buildContextMenu() {
    // The clipboard may give no data at all, so the pointer is tested before the paste state is
    // worked out.
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    auto menu = std::make_unique<QMenu>(this);
    for (const MenuItem& item : editContextMenu(hasSelectedText(), isReadOnly(), clip && clip->hasText())) {
        QAction* action = menu->addAction(QString::fromStdU16String(item.text));
        action->setData(item.command);
        action->setEnabled(!item.greyed);
    }
    gui::giveMenuAccessKeys(menu.get());
    return menu;
}

void CustomEdit::runEditCommand(uint32_t command) {
    switch (command) {
        case EDIT_CUT: cut(); break;
        case EDIT_COPY: copy(); break;
        case EDIT_PASTE: paste(); break;
        case EDIT_DELETE:
            // Deletes the selection only, never the character at the cursor.
            if (hasSelectedText() && !isReadOnly()) del();
            break;
        default: break;
    }
}

void CustomEdit::contextMenuEvent(QContextMenuEvent* event) {
    setFocus(Qt::PopupFocusReason);
    std::unique_ptr<QMenu> menu = buildContextMenu();
    // exec returns null when the menu is dismissed. The action belongs to the menu, so the menu
    // must live until its data is read.
    if (QAction* chosen = menu->exec(event->globalPos())) runEditCommand(chosen->data().toUInt());
    event->accept();
}

}  // namespace quorvel::search
