#pragma once
// The printer properties window of "printui.dll,PrintUIEntry /p": the
// pages General, Sharing, Port and Settings over PrinterProperties. A
// printer the user may not change is shown with every field read-only.
#include <QDialog>

#include "service/queues/drivers/PrinterProperties.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;

namespace client {

class PrinterPropertiesDialog : public QDialog {
    Q_OBJECT
public:
    // `properties` is loaded.
    explicit PrinterPropertiesDialog(PrinterProperties& properties, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* locationField() const { return location_; }
    QLineEdit* commentField() const { return comment_; }
    QCheckBox* sharedBox() const { return shared_; }
    QLineEdit* shareNameField() const { return shareName_; }
    QComboBox* orientationBox() const { return orientation_; }
    QSpinBox* copiesBox() const { return copies_; }
    QComboBox* colorBox() const { return color_; }
    QComboBox* duplexBox() const { return duplex_; }
    QLabel* statusLine() const { return status_; }
    QLabel* driverLine() const { return driver_; }
    QLabel* portLine() const { return port_; }
    QTreeWidget* settingsList() const { return settings_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* applyButton() const { return apply_; }
    QTabWidget* pages() const { return pages_; }
    // The last box text (for tests); boxes show when `showBoxes`.
    QString lastBox;
    bool showBoxes = true;

private:
    void fromModel();
    void toModel();
    // Saves the changes; false (with a box) when they could not be saved.
    bool apply();

    PrinterProperties& properties_;
    QTabWidget* pages_;
    QLineEdit *name_, *location_, *comment_, *shareName_;
    QCheckBox* shared_;
    QComboBox *orientation_, *color_, *duplex_;
    QSpinBox* copies_;
    QLabel *status_, *driver_, *port_;
    QTreeWidget* settings_;
    QPushButton *ok_, *apply_;
};

// "/p /n NAME": loads the printer and runs the window modally (a box says
// why when it cannot be read). 0 after the window was closed, 1 when the
// printer could not be shown. Needs a QApplication.
int runPrinterPropertiesWindow(const std::u16string& printerName);

}  // namespace client
