#pragma once
// The PIN-code dialog: two masked entries driven by PinCodeModel; OK sends
// the PIN, Cancel (also Esc and the close box) sends an empty one.
#include <QDialog>
#include <memory>

#include "client/requests/PinCode.h"

class QLineEdit;
class QLabel;
class QPushButton;

namespace quorvel::tray {

class PinCodeDialog : public QDialog {
    Q_OBJECT
public:
    PinCodeDialog(const PinCodeRequest& request, PinCodeSender sender, QWidget* parent = nullptr);
    ~PinCodeDialog() override;

    QLineEdit* firstEntry() const { return first_; }
    QLineEdit* secondEntry() const { return second_; }
    QPushButton* okButton() const { return ok_; }
    QLabel* hintLine() const { return hint_; }
    const PinCodeModel& model() const { return model_; }

    void accept() override;
    void reject() override;

private:
    void onChangePin();

    PinCodeModel model_;
    PinCodeSender sender_;
    QLabel* description_;
    QLineEdit* first_;
    QLineEdit* second_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QLabel* hint_;
    bool updating_ = false;
    bool done_ = false;
};

// Runs the dialog modally on the GUI thread (under the caller's dialog lock).
void runPinCodeDialog(const PinCodeRequest& request, const PinCodeSender& sender);

}  // namespace quorvel::tray
