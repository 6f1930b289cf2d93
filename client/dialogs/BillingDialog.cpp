/*
 * Puts the billing dialog on screen as a thin view over BillingDialogModel, which makes the
 * decisions. The constructor builds the widgets, initialises the model, copies its state into them
 * and then connects the signals. The handlers that need the user's entries call toModel first,
 * then the model, and then show what it changed. runBillingDialog supplies the requester, history
 * and model and runs the dialog on the GUI thread.
 */
#include "client/dialogs/BillingDialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <memory>

#include "client/core/TrayStrings.h"
#include "client/dialogs/BillingPickerDialog.h"
#include "foundation/src/config/CregistryClient.h"
#include "client/dialogs/GuiThread.h"
#include "libs/gui/AccessKeys.h"
#include "libs/gui/OkBox.h"

namespace quorvel::tray {

// The dialog keeps a reference to the model, so the model must outlive it.
BillingDialog::BillingDialog(BillingDialogModel& model, Browse browse, QWidget* parent)
    : QDialog(parent), model_(model), browse_(std::move(browse)) {
    setWindowTitle(toQString(dialogText(175, 0)));
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(toQString(dialogText(175, kNoControlId)), this);
    auto* grid = new QGridLayout(group);
    code_ = new QComboBox(group);
    code_->setObjectName(QStringLiteral("billingCode"));
    // The list is only a suggestion: a code that is not in it can be typed, and toModel reads the
    // edit text rather than the selected item.
    code_->setEditable(true);
    code_->setAccessibleName(toQString(dialogText(175, 1008)));
    browseButton_ = new QPushButton(toQString(dialogText(175, 1014)), group);
    browseButton_->setObjectName(QStringLiteral("browseButton"));
    browseButton_->setToolTip(toQString(dialogText(175, kNoControlId + 2)));
    browseButton_->setAccessibleName(browseButton_->toolTip());
    thisJob_ = new QRadioButton(toQString(dialogText(175, 1010)), group);
    validFor_ = new QRadioButton(toQString(dialogText(175, 1011)), group);
    amount_ = new QLineEdit(group);
    amount_->setObjectName(QStringLiteral("validityAmount"));
    amount_->setAccessibleName(toQString(dialogText(175, 1012)));
    unit_ = new QComboBox(group);
    unit_->setObjectName(QStringLiteral("validityUnit"));
    unit_->setAccessibleName(toQString(dialogText(175, 1027)));
    unit_->setEditable(true);
    grid->addWidget(code_, 0, 0, 1, 3);
    grid->addWidget(browseButton_, 0, 3);
    grid->addWidget(thisJob_, 1, 0, 1, 4);
    grid->addWidget(validFor_, 2, 0, 1, 4);
    grid->addWidget(amount_, 3, 1);
    grid->addWidget(unit_, 3, 2);
    layout->addWidget(group);
    info_ = new QLabel(this);
    info_->setObjectName(QStringLiteral("information"));
    info_->setWordWrap(true);
    // Markup characters in the model's line are shown as they are, not interpreted.
    info_->setTextFormat(Qt::PlainText);
    layout->addWidget(info_);
    auto* row = new QHBoxLayout;
    help_ = new QPushButton(toQString(dialogText(175, 1026)), this);
    ok_ = new QPushButton(toQString(dialogText(175, 1013)), this);
    ok_->setDefault(true);
    cancel_ = new QPushButton(toQString(dialogText(175, 1015)), this);
    row->addWidget(help_);
    row->addStretch();
    row->addWidget(ok_);
    row->addWidget(cancel_);
    layout->addLayout(row);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowFlag(Qt::WindowCloseButtonHint, false);

    // init must come first, since fromModel and the unit loop copy what the model holds. Units are
    // added here and not in fromModel, which runs again after radio clicks and would add them
    // twice.
    model_.init();
    fromModel();
    for (const std::u16string& u : model_.unitNames) unit_->addItem(toQString(u));
    unit_->setCurrentIndex(0);
    code_->setFocus();
    gui::giveAccessKeys(this);

    // The radio buttons use clicked, which setChecked does not emit, so fromModel can set them
    // without starting their handlers again.
    connect(ok_, &QPushButton::clicked, this, &BillingDialog::onOk);
    connect(cancel_, &QPushButton::clicked, this, &BillingDialog::onCancel);
    connect(help_, &QPushButton::clicked, this, [this] {
        // The model gets the current entries before it chooses the help text.
        toModel();
        std::u16string text;
        model_.help(text);
        box(text, QMessageBox::NoIcon);
    });
    connect(thisJob_, &QRadioButton::clicked, this, [this] {
        toModel();
        model_.onThisJobOnly();
        fromModel();
    });
    connect(validFor_, &QRadioButton::clicked, this, [this] {
        toModel();
        model_.onValidFor();
        fromModel();
    });
    connect(browseButton_, &QPushButton::clicked, this, [this] {
        // An empty std::function would throw when called. If the picker returns no code, the text
        // already typed stays.
        if (!browse_) return;
        if (std::optional<std::u16string> code = browse_()) code_->setEditText(toQString(*code));
    });
}

void BillingDialog::fromModel() {
    setWindowTitle(toQString(model_.windowTitle));
    // Filled once, while the list is empty. Adding the first item to an empty combo box also
    // selects it and changes the edit text, so the model's code text has to be set afterwards.
    if (code_->count() == 0)
        for (const std::u16string& c : model_.codes) code_->addItem(toQString(c));
    code_->setEditText(toQString(model_.codeText));
    amount_->setText(toQString(model_.amount));
    info_->setText(toQString(model_.informationLine));
    thisJob_->setChecked(model_.thisJobOnly);
    thisJob_->setEnabled(model_.thisJobOnlyEnabled);
    // Must follow the thisJob_ line: Qt ignores unchecking the checked button of an exclusive
    // group. When switching to validFor, setChecked(false) on thisJob_ does nothing, and checking
    // validFor_ here is what clears it.
    validFor_->setChecked(model_.validFor);
    amount_->setEnabled(model_.amountEnabled);
    unit_->setEnabled(model_.amountEnabled);
}

// Copies the user's entries but not the validFor_ state, which the model keeps for itself.
// fromModel in turn does not write the unit, so the user's choice of unit survives a refresh.
void BillingDialog::toModel() {
    model_.codeText = fromQString(code_->currentText());
    model_.amount = fromQString(amount_->text());
    model_.unitText = fromQString(unit_->currentText());
    model_.thisJobOnly = thisJob_->isChecked();
}

void BillingDialog::box(const std::u16string& text, QMessageBox::Icon icon) {
    if (text.empty()) return;
    // Stored before showBoxes is tested, so the text can be read even when boxes are off. An empty
    // text returns earlier and leaves the previous value.
    lastBox = toQString(text);
    if (!showBoxes) return;
    gui::showOkBox(icon, this, toQString(loadString(IDS_CAPTION)), lastBox, toQString(loadString(IDS_OK)));
}

void BillingDialog::onOk() {
    toModel();
    std::u16string text;
    const BillingDialogModel::Result r = model_.ok(text);
    // Only the code text and the information line are refreshed after ok. The box comes before
    // done, while its parent dialog is still open; any result but Close returns the user to the
    // code field.
    code_->setEditText(toQString(model_.codeText));
    info_->setText(toQString(model_.informationLine));
    box(text);
    if (r == BillingDialogModel::Result::Close)
        done(0);
    else
        code_->setFocus();
}

// Tells the model and may show its text, but the dialog closes whatever the outcome. The entries
// are not copied first.
void BillingDialog::onCancel() {
    std::u16string text;
    model_.cancel(text);
    box(text);
    done(0);
}

// Unlike onCancel, this neither calls the model nor shows a box. Qt also sends a close event on a
// visible dialog here.
void BillingDialog::reject() { done(0); }

void runBillingDialog(const BillingDialogRequest& request, const std::string& host, uint16_t port,
                      const std::string& token, BillingDialog::Browse browse) {
    std::unique_ptr<ClientBillingComm> comm;
    try {
        // If this throws, comm stays null and the model is given a null pointer.
        comm = std::make_unique<ClientBillingComm>(host, port, token);
    } catch (const std::runtime_error&) {
    }
    if (!browse) {
        const bool browseEnabled = client::CregistryClient::regReadClientBillingBrowse();
        // Captured by value because the picker opens later, on a button press. Each press builds
        // new requesters, while browseEnabled keeps the value read before the dialog opened.
        browse = [host, port, token, browseEnabled]() -> std::optional<std::u16string> {
            std::unique_ptr<ClientBillingComm> searchComm, browseComm;
            try {
                // If the second construction throws, searchComm is already set and only browseComm
                // stays null.
                searchComm = std::make_unique<ClientBillingComm>(host, port, token);
                browseComm = std::make_unique<ClientBillingComm>(host, port, token);
            } catch (const std::runtime_error&) {
            }
            BillingPickerDialog picker(searchComm.get(), browseComm.get(), browseEnabled);
            picker.exec();
            return picker.chosenCode();
        };
    }
    BillingHistory history;
    BillingDialogModel model(comm.get(), history, request);
    // The lambda captures model and browse by reference, and the model was built on comm and
    // history, so these locals must live until exec returns.
    runOnGuiThread([&] {
        BillingDialog dialog(model, browse);
        dialog.raise();
        dialog.activateWindow();
        dialog.exec();
    });
}

}  // namespace quorvel::tray
