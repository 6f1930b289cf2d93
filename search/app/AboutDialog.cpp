/*
 * Builds a modal-style box from a row with icon and text above an OK button that accepts the
 * dialog.
 */
#include "search/app/AboutDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "libs/gui/AccessKeys.h"
#include "search/app/QtSearchUi.h"
#include "search/core/About.h"

namespace quorvel::search {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("aboutDialog");
    setWindowTitle(toQString(aboutTitle()));
    auto* icon = new QLabel(this);
    // The parent may be null; the icon label then stays empty.
    const QIcon windowIcon = parent ? parent->windowIcon() : QIcon();
    if (!windowIcon.isNull()) icon->setPixmap(windowIcon.pixmap(32, 32));
    text_ = new QLabel(toQString(aboutText()), this);
    text_->setObjectName("aboutText");
    // Without this QLabel guesses the format and could read the text as markup.
    text_->setTextFormat(Qt::PlainText);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Comes last, when the OK button already exists.
    quorvel::gui::giveAccessKeys(this);
}

}  // namespace quorvel::search
