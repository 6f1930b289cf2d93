/*
 * Collects a PIN typed into two fields and sends it, or an empty one on cancel, with
 * sendPinCode(). Each edit runs onChangePin(), which gives both texts to model_ and copies back
 * its texts, hint, lock and OK state, so the rules for a PIN belong in the model and not here.
 * accept() and reject() share done_, so that one answer goes out per dialog.
 */
#include "client/dialogs/PinCodeDialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/core/TrayStrings.h"
#include "client/dialogs/GuiThread.h"
#include "client/requests/TrayText.h"
#include "libs/gui/AccessKeys.h"

namespace quorvel::tray {


PinCodeDialog::PinCodeDialog(const PinCodeRequest& request, PinCodeSender sender, QWidget* parent)
    : QDialog(parent), model_(request), sender_(std::move(sender)) {
    setWindowTitle(toQString(request.caption));
    auto* grid = new QGridLayout(this);
    description_ = new QLabel(toQString(request.text), this);
    description_->setObjectName(QStringLiteral("description"));
    description_->setWordWrap(true);
    description_->setTextFormat(Qt::PlainText);
    grid->addWidget(description_, 0, 0, 1, 3);
    first_ = new QLineEdit(this);
    second_ = new QLineEdit(this);
    first_->setObjectName(QStringLiteral("firstEntry"));
    second_->setObjectName(QStringLiteral("secondEntry"));
    for (QLineEdit* e : {first_, second_}) {
        e->setEchoMode(QLineEdit::Password);
        // Zero sets no limit, and 32767 is QLineEdit's own default, so only smaller limits need
        // setting: 8 stops typing after eight characters, 40000 leaves the default. The test also
        // keeps the cast to int in range.
        if (request.maxLength != 0 && request.maxLength < 32767) e->setMaxLength(static_cast<int>(request.maxLength));
    }
    ok_ = new QPushButton(toQString(textOr(212, u"OK")), this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(toQString(textOr(213, u"Cancel")), this);
    hint_ = new QLabel(toQString(model_.minimumText()), this);
    hint_->setObjectName(QStringLiteral("hint"));
    auto* firstLabel = new QLabel(toQString(dialogText(178, kNoControlId)), this);
    firstLabel->setBuddy(first_);
    auto* secondLabel = new QLabel(toQString(dialogText(178, kNoControlId + 1)), this);
    secondLabel->setBuddy(second_);
    grid->addWidget(firstLabel, 1, 0);
    grid->addWidget(first_, 1, 1);
    grid->addWidget(ok_, 1, 2);
    grid->addWidget(secondLabel, 2, 0);
    grid->addWidget(second_, 2, 1);
    grid->addWidget(cancel_, 2, 2);
    grid->addWidget(hint_, 3, 1, 1, 2);
    // No textChanged has come yet, so the starting state is set by hand; from the first edit on
    // the model decides both.
    ok_->setEnabled(false);
    second_->setReadOnly(true);
    connect(ok_, &QPushButton::clicked, this, &PinCodeDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &PinCodeDialog::reject);
    connect(first_, &QLineEdit::textChanged, this, &PinCodeDialog::onChangePin);
    connect(second_, &QLineEdit::textChanged, this, &PinCodeDialog::onChangePin);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    gui::giveAccessKeys(this);
}

// clear() still runs onChangePin(), which hands the emptied texts to model_. That works because
// the members are still alive in the destructor's body.
PinCodeDialog::~PinCodeDialog() {
    first_->clear();
    second_->clear();
}

void PinCodeDialog::onChangePin() {
    // The setText() calls below emit textChanged and come back here; without the flag the model
    // would be given one corrected and one old text.
    if (updating_) return;
    model_.setEntries(fromQString(first_->text()), fromQString(second_->text()));
    updating_ = true;
    // Written back only when different, because setText() moves the cursor to the end and would
    // disturb typing in the middle.
    if (fromQString(first_->text()) != model_.first()) first_->setText(toQString(model_.first()));
    if (fromQString(second_->text()) != model_.second()) second_->setText(toQString(model_.second()));
    updating_ = false;
    hint_->setText(toQString(model_.hint()));
    second_->setReadOnly(model_.secondLocked());
    second_->setBackgroundRole(model_.secondLocked() ? QPalette::Button : QPalette::Base);
    ok_->setEnabled(model_.okEnabled());
    if (model_.focusSecond()) second_->setFocus();
}

void PinCodeDialog::accept() {
    if (done_ || !model_.okEnabled()) return;
    // Set before sending, so another accept() or reject() cannot send a second answer.
    done_ = true;
    sendPinCode(sender_, model_.request(), model_.first());
    QDialog::accept();
}

void PinCodeDialog::reject() {
    // The flag guards only the sending; the dialog closes in either case.
    if (!done_) {
        done_ = true;
        sendPinCode(sender_, model_.request(), u"");
    }
    QDialog::reject();
}

void runPinCodeDialog(const PinCodeRequest& request, const PinCodeSender& sender) {
    runOnGuiThread([&] {
        PinCodeDialog dialog(request, sender);
        dialog.raise();
        dialog.activateWindow();
        dialog.exec();
    });
}

}  // namespace quorvel::tray
