#pragma once
// The billing dialog ("Quorvel Client Billing") on BillingDialogModel.
#include <QDialog>
#include <QMessageBox>
#include <functional>
#include <optional>

#include "client/requests/ClientBilling.h"

class QComboBox;
class QLineEdit;
class QLabel;
class QPushButton;
class QRadioButton;

namespace quorvel::tray {

class BillingDialog : public QDialog {
    Q_OBJECT
public:
    // `browse` runs the billing-code picker and gives the chosen code, if any.
    using Browse = std::function<std::optional<std::u16string>()>;
    BillingDialog(BillingDialogModel& model, Browse browse = {}, QWidget* parent = nullptr);

    QComboBox* codeBox() const { return code_; }
    QComboBox* unitBox() const { return unit_; }
    QLineEdit* amountField() const { return amount_; }
    QRadioButton* thisJobOnlyButton() const { return thisJob_; }
    QRadioButton* validForButton() const { return validFor_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* informationLine() const { return info_; }
    // The last box text shown (for tests); boxes are shown when `showBoxes`.
    QString lastBox;
    bool showBoxes = true;

    void reject() override;  // Esc: closes without a request

private:
    void fromModel();
    void toModel();
    // A box owned by the dialog with the caption "Quorvel"; the exclamation
    // icon unless said otherwise.
    void box(const std::u16string& text, QMessageBox::Icon icon = QMessageBox::Warning);
    void onOk();
    void onCancel();

    BillingDialogModel& model_;
    Browse browse_;
    QComboBox* code_;
    QPushButton* browseButton_;
    QRadioButton* thisJob_;
    QRadioButton* validFor_;
    QLineEdit* amount_;
    QComboBox* unit_;
    QLabel* info_;
    QPushButton* help_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

// BillingEnvironment::runDialog for the program: the dialog with its own
// requester on the GUI thread (a requester that cannot be built leaves
// every request failing with its message).
void runBillingDialog(const BillingDialogRequest& request, const std::string& host, uint16_t port,
                      const std::string& token, BillingDialog::Browse browse = {});

}  // namespace quorvel::tray
