#pragma once
// The search program's About box: the program's icon, the version text and
// an OK button.
#include <QDialog>
#include <QLabel>

namespace quorvel::search {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent);
    QLabel* versionLabel() const { return text_; }

private:
    QLabel* text_;
};

}  // namespace quorvel::search
