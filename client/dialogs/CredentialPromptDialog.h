#pragma once
// The name-and-password prompt of the authentication actions. The password
// field's text is cleared as soon as it has been handed over.
#include <QDialog>

#include "client/requests/Authentication.h"

class QLineEdit;
class QLabel;
class QPushButton;

namespace quorvel::tray {

class CredentialPromptDialog : public QDialog {
    Q_OBJECT
public:
    CredentialPromptDialog(const std::u16string& caption, const std::u16string& message, QWidget* parent = nullptr);
    ~CredentialPromptDialog() override;
    QLineEdit* userField() const { return user_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* okButton() const { return ok_; }
    // The entered texts; the fields are emptied.
    void take(std::u16string& userName, std::u16string& password);

private:
    QLabel* message_;
    QLineEdit* user_;
    QLineEdit* password_;
    QPushButton* ok_;
};

// CredentialPrompt on the GUI thread (modal dialog).
class QtCredentialPrompt : public CredentialPrompt {
public:
    bool prompt(const std::u16string& caption, const std::u16string& message, std::u16string& userName,
                std::u16string& password) override;
};

}  // namespace quorvel::tray
