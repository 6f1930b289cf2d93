#pragma once
// The follow-print printer choice: the printers of the queue's lists; Print
// (or a double click) sends message 19, Cancel, Esc and the close box send
// message 20.
#include <QDialog>
#include <functional>

#include "client/requests/RedundancyChoice.h"

class QTreeWidget;
class QLabel;
class QPushButton;

namespace quorvel::tray {

class RedundancyDialog : public QDialog {
    Q_OBJECT
public:
    // `exitProgram` ends the program when the chosen printer is gone from
    // the lists.
    RedundancyDialog(RedundancyChoiceModel& model, std::function<void(int)> exitProgram, QWidget* parent = nullptr);

    QTreeWidget* list() const { return list_; }
    QPushButton* printButton() const { return print_; }
    QString lastBox;
    bool showBoxes = true;

    void accept() override;
    void reject() override;

private:
    // Shows lastBox with an OK button and no icon.
    void plainBox(const QString& caption);

    RedundancyChoiceModel& model_;
    std::function<void(int)> exit_;
    QLabel* label_;
    QTreeWidget* list_;
    QPushButton* print_;
    QPushButton* cancel_;
};

void runRedundancyDialog(RedundancyChoiceModel& model, std::function<void(int)> exitProgram);

}  // namespace quorvel::tray
