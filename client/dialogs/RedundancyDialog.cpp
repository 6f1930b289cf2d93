/*
 * Lists the model's printers and gives the selected rows, or the cancellation, back to the model.
 * The dialog holds only a reference to it, so the model must outlive the dialog. The outcome of
 * model_.print() decides in accept() whether the dialog closes, stays open for another choice, or
 * closes and calls the exit function.
 */
#include "client/dialogs/RedundancyDialog.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

#include "client/core/TrayStrings.h"
#include "client/dialogs/GuiThread.h"
#include "libs/gui/AccessKeys.h"
#include "libs/gui/OkBox.h"

namespace quorvel::tray {

RedundancyDialog::RedundancyDialog(RedundancyChoiceModel& model, std::function<void(int)> exitProgram,
                                   QWidget* parent)
    : QDialog(parent), model_(model), exit_(std::move(exitProgram)) {
    setWindowTitle(toQString(model_.title()));
    auto* grid = new QGridLayout(this);
    label_ = new QLabel(toQString(model_.label()), this);
    label_->setObjectName(QStringLiteral("label"));
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    print_ = new QPushButton(toQString(model_.printText()), this);
    print_->setDefault(true);
    cancel_ = new QPushButton(toQString(model_.cancelText()), this);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("printers"));
    list_->setAccessibleName(toQString(dialogText(176, 1028)));
    list_->setAccessibleDescription(label_->text());
    list_->setRootIsDecorated(false);
    // Several rows can be selected, which is why accept() collects a vector.
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QStringList headings;
    for (const std::u16string& h : model_.headings()) headings << toQString(h);
    list_->setHeaderLabels(headings);
    // Column 4 carries the queue id out of sight; the loop that fits the widths stops before it.
    list_->setColumnHidden(4, true);
    // Items follow the order of model_.rows(), since accept() reports them by index.
    for (const RedundancyRow& r : model_.rows())
        new QTreeWidgetItem(list_, QStringList{toQString(r.name), toQString(r.location), toQString(r.model),
                                               toQString(r.comment), toQString(r.queueId)});
    // Names, locations and models whole, the window as wide as they need
    // within the screen; a list wider than that scrolls.
    for (int i = 0; i < 4; ++i) list_->resizeColumnToContents(i);
    grid->addWidget(label_, 0, 0, 2, 1);
    grid->addWidget(print_, 0, 1);
    grid->addWidget(cancel_, 1, 1);
    grid->addWidget(list_, 2, 0, 1, 2);
    // The label takes the width; the buttons keep theirs.
    grid->setColumnStretch(0, 1);
    connect(print_, &QPushButton::clicked, this, &RedundancyDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &RedundancyDialog::reject);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { accept(); });
    // Header length, the frame on both sides and 30 pixels to spare. With a frame of 1, a header
    // of 800 gives 832; one of 500 gives 532 and is raised to 700; one of 1200 gives 1232 and is
    // cut to 1000, so the list scrolls.
    const int listWidth = list_->header()->length() + 2 * list_->frameWidth() + 30;
    resize(std::clamp(listWidth, 700, 1000), 450);
    // The choice first, the first printer chosen: Enter prints to it, the
    // arrow keys pick another.
    list_->setFocus();
    // An empty list has no first item; print() then gets an empty vector unless rows are added.
    if (QTreeWidgetItem* first = list_->topLevelItem(0)) list_->setCurrentItem(first);
    gui::giveAccessKeys(this);
}

void RedundancyDialog::accept() {
    std::vector<int> rows;
    for (QTreeWidgetItem* item : list_->selectedItems()) rows.push_back(list_->indexOfTopLevelItem(item));
    switch (model_.print(rows)) {
    case RedundancyChoiceModel::Outcome::Sent:
        QDialog::accept();
        return;
    case RedundancyChoiceModel::Outcome::NoSelection:
        // The built-in text stands unless string 198 is available.
        lastBox = QStringLiteral("No printer selected.");
        {
            const std::u16string t = loadString(198);
            if (!t.empty()) lastBox = toQString(t);
        }
        plainBox(toQString(loadString(IDS_CAPTION)));
        // The dialog stays open so that a printer can be selected.
        return;
    case RedundancyChoiceModel::Outcome::ListChanged:
        lastBox = QStringLiteral("unexpected error getting redundancy list data, terminating");
        plainBox(QStringLiteral("Quorvel"));
        // Calls done() directly and not reject(), so model_.cancel() is not run for this outcome.
        // The dialog is closed before exit_, which may be empty, is called.
        QDialog::done(QDialog::Rejected);
        if (exit_) exit_(0);
        return;
    }
}

// Shows what the caller has just put into lastBox; with showBoxes off the text can still be read
// there.
void RedundancyDialog::plainBox(const QString& caption) {
    if (!showBoxes) return;
    // The system's plain box: OK, no icon.
    gui::showOkBox(QMessageBox::NoIcon, this, caption, lastBox, toQString(loadString(IDS_OK)));
}

void RedundancyDialog::reject() {
    // The model hears of the cancellation before the modal loop ends, so it is already settled
    // when runRedundancyDialog() returns.
    model_.cancel();
    QDialog::reject();
}

void runRedundancyDialog(RedundancyChoiceModel& model, std::function<void(int)> exitProgram) {
    runOnGuiThread([&] {
        RedundancyDialog dialog(model, exitProgram);
        dialog.raise();
        dialog.activateWindow();
        dialog.exec();
    });
}

}  // namespace quorvel::tray
