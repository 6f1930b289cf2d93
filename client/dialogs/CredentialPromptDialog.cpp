/*
 * Asks for a user name and password in a modal dialog and hands the texts to the caller.
 * QtCredentialPrompt::prompt() can be called from a worker thread: the dialog is built, run and
 * destroyed inside runOnGuiThread(), which blocks until all that is finished, so the references
 * captured there stay valid.
 */
#include "client/dialogs/CredentialPromptDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/core/TrayStrings.h"
#include "client/dialogs/GuiThread.h"
#include "libs/gui/AccessKeys.h"

namespace quorvel::tray {

CredentialPromptDialog::CredentialPromptDialog(const std::u16string& caption, const std::u16string& message,
                                               QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(toQString(caption.empty() ? loadString(IDS_CAPTION) : caption));
    auto* layout = new QVBoxLayout(this);
    message_ = new QLabel(toQString(message), this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    // Shows the message literally; by default a QLabel would render text that looks like markup.
    message_->setTextFormat(Qt::PlainText);
    layout->addWidget(message_);
    auto* form = new QFormLayout;
    user_ = new QLineEdit(this);
    user_->setObjectName(QStringLiteral("userName"));
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(toQString(dialogText(177, kNoControlId)), user_);
    form->addRow(toQString(dialogText(177, kNoControlId + 1)), password_);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setText(toQString(dialogText(177, 1)));
    buttons->button(QDialogButtonBox::Cancel)->setText(toQString(dialogText(177, 2)));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    gui::giveAccessKeys(this);
}

// Covers the ways out that do not call take(), such as Cancel.
CredentialPromptDialog::~CredentialPromptDialog() { password_->clear(); }

// Only the password field is emptied. The user name stays in its field, so a second call would
// return the same name with an empty password.
void CredentialPromptDialog::take(std::u16string& userName, std::u16string& password) {
    userName = fromQString(user_->text());
    password = fromQString(password_->text());
    password_->clear();
}

bool QtCredentialPrompt::prompt(const std::u16string& caption, const std::u16string& message,
                                std::u16string& userName, std::u16string& password) {
    // Stays false on Cancel, Esc or the close box, and the caller's two strings are then left
    // untouched.
    bool confirmed = false;
    runOnGuiThread([&] {
        CredentialPromptDialog dialog(caption, message);
        dialog.raise();
        dialog.activateWindow();
        if (dialog.exec() == QDialog::Accepted) {
            dialog.take(userName, password);
            confirmed = true;
        }
    });
    return confirmed;
}

}  // namespace quorvel::tray
