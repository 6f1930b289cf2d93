/*
 * Shows a loaded printer on four tabbed pages and carries the user's edits back to it. The window
 * keeps a reference to the caller's PrinterProperties: fromModel() fills the widgets from it, and
 * toModel() copies them back on each user edit and again before saving. Comparing those edits with
 * the loaded values decides whether Apply is enabled. OK and Apply both go through apply(), and OK
 * closes the window only when the save succeeded. The function at the end loads the printer first,
 * because the window expects a loaded one.
 */
#include "service/queues/drivers/PrinterPropertiesDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "foundation/src/system/ShownFormats.h"
#include "libs/gui/AccessKeys.h"
#include "libs/gui/OkBox.h"
#include "libs/gui/QtText.h"
#include "service/queues/drivers/PrinterUiStrings.h"

namespace client {

namespace {

using quorvel::gui::fromQString;
using quorvel::gui::toQString;

// A text of the window's template.
QString text(uint32_t control) { return toQString(propertiesText(control)); }

// Decimal digits are ASCII, so widening each char on its own gives valid UTF-16: 1801 becomes
// u"1801".
std::u16string number(uint32_t n) {
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

// Each entry carries its value as int item data. selectValue() finds entries by that data and
// toModel() reads it back, so neither depends on the shown text or the order.
QComboBox* choiceBox(QWidget* parent, const std::vector<PropertyChoice>& choices) {
    auto* box = new QComboBox(parent);
    for (const PropertyChoice& c : choices) box->addItem(toQString(c.text), int(c.value));
    return box;
}

// Shows the value's entry; a value the list lacks is added as its number.
void selectValue(QComboBox* box, int16_t value) {
    int i = box->findData(int(value));
    // Without the extra entry the box would stay on some other choice, and toModel() would write
    // that choice into the edits though the user touched nothing.
    if (i < 0) {
        box->addItem(QString::number(value), int(value));
        i = box->count() - 1;
    }
    box->setCurrentIndex(i);
}

// The text whole where it fits a field of 80 average characters; a longer
// one shows its start.
void showText(QLineEdit* field, const QString& text) {
    field->setText(text);
    // setText() leaves the cursor at the end, which would scroll a long text to its tail.
    field->setCursorPosition(0);
    const QFontMetrics metrics = field->fontMetrics();
    // QLineEdit keeps 2 px on each side of its text inside the frame.
    const int frame = 2 * field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field) + 4;
    // With a frame width of 1, `frame` is 6. At 7 px per average character the cap is 560, so a
    // 200 px text asks for 207 px and a 900 px text for 560. This is only a minimum; the layout
    // may give more.
    field->setMinimumWidth(std::min(metrics.horizontalAdvance(text) + frame + 1, metrics.averageCharWidth() * 80));
}

}  // namespace

PrinterPropertiesDialog::PrinterPropertiesDialog(PrinterProperties& properties, QWidget* parent)
    : QDialog(parent), properties_(properties) {
    auto* layout = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    // Every page's tab on the bar: the window is as wide as they need.
    pages_->setUsesScrollButtons(false);
    layout->addWidget(pages_);

    // The pages are made without a parent; addTab() hands each one to the tab widget, which then
    // owns it.
    auto* general = new QWidget;
    auto* g = new QFormLayout(general);
    name_ = new QLineEdit(general);
    location_ = new QLineEdit(general);
    comment_ = new QLineEdit(general);
    driver_ = new QLabel(general);
    driver_->setObjectName(QStringLiteral("driver"));
    status_ = new QLabel(general);
    status_->setObjectName(QStringLiteral("status"));
    driver_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    g->addRow(text(kPropName), name_);
    g->addRow(text(kPropLocation), location_);
    g->addRow(text(kPropComment), comment_);
    g->addRow(text(kPropDriver), driver_);
    g->addRow(text(kPropStatus), status_);
    if (!properties_.canChange()) {
        auto* note = new QLabel(text(kPropReadOnlyNote), general);
        note->setWordWrap(true);
        g->addRow(note);
    }
    pages_->addTab(general, text(kPropGeneralTab));

    auto* sharing = new QWidget;
    auto* s = new QFormLayout(sharing);
    shared_ = new QCheckBox(text(kPropShare), sharing);
    shareName_ = new QLineEdit(sharing);
    s->addRow(shared_);
    s->addRow(text(kPropShareName), shareName_);
    pages_->addTab(sharing, text(kPropSharingTab));

    auto* ports = new QWidget;
    auto* p = new QFormLayout(ports);
    port_ = new QLabel(ports);
    port_->setObjectName(QStringLiteral("port"));
    port_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    p->addRow(text(kPropPort), port_);
    pages_->addTab(ports, text(kPropPortTab));

    auto* device = new QWidget;
    auto* d = new QVBoxLayout(device);
    auto* defaults = new QFormLayout;
    orientation_ = choiceBox(device, orientationChoices());
    copies_ = new QSpinBox(device);
    // The upper bound fits int16_t (32767), so the cast in toModel() loses nothing.
    copies_->setRange(1, 9999);
    color_ = choiceBox(device, colorChoices());
    duplex_ = choiceBox(device, duplexChoices());
    defaults->addRow(text(kPropOrientation), orientation_);
    defaults->addRow(text(kPropCopies), copies_);
    defaults->addRow(text(kPropColor), color_);
    defaults->addRow(text(kPropTwoSided), duplex_);
    d->addLayout(defaults);
    settings_ = new QTreeWidget(device);
    settings_->setRootIsDecorated(false);
    settings_->setAccessibleName(text(kPropSettingsList));
    settings_->setHeaderLabels({text(kPropSettingHeading), text(kPropValueHeading)});
    settings_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    d->addWidget(settings_);
    pages_->addTab(device, text(kPropSettingsTab));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply,
                                         this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    apply_ = buttons->button(QDialogButtonBox::Apply);
    ok_->setText(text(kPropOk));
    buttons->button(QDialogButtonBox::Cancel)->setText(text(kPropCancel));
    apply_->setText(text(kPropApply));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A failed save leaves the window open with the user's input still in the fields.
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (apply()) accept();
    });
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });

    // The widgets are filled before any change signal is connected, so this first fill cannot
    // write half-filled widgets back into the edits.
    fromModel();
    const bool may = properties_.canChange();
    for (QLineEdit* e : {name_, location_, comment_}) e->setReadOnly(!may);
    shared_->setEnabled(may);
    // These four need the device mode as well as the right to change the printer; without one
    // their values stand for nothing the printer has.
    for (QWidget* w : std::initializer_list<QWidget*>{orientation_, copies_, color_, duplex_})
        w->setEnabled(may && properties_.hasDevMode());
    // Runs after every user edit. Apply follows a comparison, not a "touched" flag: changing the
    // name from "A" to "AB" enables it, and typing "A" again disables it. The share name can be
    // edited only while the printer is shared and may be changed.
    auto changed = [this] {
        toModel();
        apply_->setEnabled(properties_.changed());
        shareName_->setReadOnly(!properties_.canChange() || !shared_->isChecked());
    };
    // textEdited comes only from the user's typing, not from setText(), so fromModel() can fill
    // the line edits without blocking their signals.
    for (QLineEdit* e : {name_, location_, comment_, shareName_}) connect(e, &QLineEdit::textEdited, this, changed);
    connect(shared_, &QCheckBox::toggled, this, changed);
    for (QComboBox* c : {orientation_, color_, duplex_})
        connect(c, qOverload<int>(&QComboBox::currentIndexChanged), this, changed);
    connect(copies_, qOverload<int>(&QSpinBox::valueChanged), this, changed);
    // No signal has fired yet, so this call sets the first state of Apply and of the share name
    // field.
    changed();
    quorvel::gui::giveAccessKeys(this);
}

// Runs at construction and after each successful save, so caption, status and settings list follow
// what the model then holds.
void PrinterPropertiesDialog::fromModel() {
    const PrinterPropertyEdits& e = properties_.edits;
    setWindowTitle(toQString(filled(propertiesText(kPropCaption), u"%s", e.name)));
    showText(name_, toQString(e.name));
    showText(location_, toQString(e.location));
    showText(comment_, toQString(e.comment));
    driver_->setText(toQString(properties_.driver()));
    QString status = toQString(properties_.status());
    // With the built-in texts, "Ready" becomes "Ready, 1 document" for one job and "Ready, 3
    // documents" for three; an empty queue adds nothing.
    if (const uint32_t jobs = properties_.jobs(); jobs > 0)
        status += toQString(filled(printerUiString(jobs == 1 ? kStrDocument : kStrDocuments), u"%d",
                                   quorvel::os::shownNumber(jobs)));
    status_->setText(status);
    port_->setText(toQString(properties_.port()));
    // setChecked() would emit toggled and so run toModel() in the middle of the fill, overwriting
    // the edits' share name with the old text still in its field.
    const QSignalBlocker blockShared(shared_);
    shared_->setChecked(e.shared);
    showText(shareName_, toQString(e.shareName));
    if (properties_.hasDevMode()) {
        // Blocked for the same reason: the first box set would otherwise copy the old values of
        // the others over the edits about to be shown.
        const QSignalBlocker b1(orientation_), b2(copies_), b3(color_), b4(duplex_);
        selectValue(orientation_, e.orientation);
        copies_->setValue(e.copies);
        selectValue(color_, e.color);
        selectValue(duplex_, e.duplex);
    }
    settings_->clear();
    // The tree given as parent takes the new row in and owns it; clear() above deleted the earlier
    // rows.
    for (const PrinterSettingRow& r : properties_.settings())
        new QTreeWidgetItem(settings_, {toQString(r.name), toQString(r.value)});
}

// Copies all fields, whichever widget changed. Without a device mode its four fields stay as
// loaded, so the entries the disabled boxes happen to show never count as a change.
void PrinterPropertiesDialog::toModel() {
    PrinterPropertyEdits& e = properties_.edits;
    e.name = fromQString(name_->text());
    e.location = fromQString(location_->text());
    e.comment = fromQString(comment_->text());
    e.shared = shared_->isChecked();
    e.shareName = fromQString(shareName_->text());
    if (properties_.hasDevMode()) {
        e.orientation = static_cast<int16_t>(orientation_->currentData().toInt());
        e.copies = static_cast<int16_t>(copies_->value());
        e.color = static_cast<int16_t>(color_->currentData().toInt());
        e.duplex = static_cast<int16_t>(duplex_->currentData().toInt());
    }
}

// On failure the widgets and edits keep the user's input for another try. With nothing changed
// save() reports success, so OK then simply closes the window.
bool PrinterPropertiesDialog::apply() {
    toModel();
    const uint32_t rc = properties_.save();
    if (rc != 0) {
        // Set even when `showBoxes` is false, so the text can be read without a box.
        lastBox = toQString(printerSaveErrorText(properties_, rc));
        if (showBoxes) quorvel::gui::showOkBox(QMessageBox::Warning, this, windowTitle(), lastBox, text(kPropOk));
        return false;
    }
    fromModel();
    // The refill raises no change signal, so Apply has to be switched off here.
    apply_->setEnabled(false);
    return true;
}

int runPrinterPropertiesWindow(const std::u16string& printerName) {
    PrinterProperties properties;
    const uint32_t rc = properties.load(printerName);
    if (rc != 0) {
        // The inner call puts in the name, the outer one the error: for "Lab" and 1801 the
        // built-in text ends in "printer "Lab" cannot be shown (error 1801)."
        const std::u16string box =
            filled(filled(printerUiString(kStrCannotShow), u"%s", printerName), u"%d", number(rc));
        quorvel::gui::showOkBox(QMessageBox::Critical, nullptr, toQString(printerUiString(kStrCannotShowTitle)),
                                toQString(box), text(kPropOk));
        return 1;
    }
    // The window refers to `properties`, which is declared earlier and so outlives it. OK and
    // Cancel both lead to 0.
    PrinterPropertiesDialog dialog(properties);
    dialog.exec();
    return 0;
}

}  // namespace client
