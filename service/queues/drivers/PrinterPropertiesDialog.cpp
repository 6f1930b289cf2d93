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

#include "libs/gui/AccessKeys.h"
#include "libs/gui/QtText.h"

namespace client {

namespace {

using quorvel::gui::fromQString;
using quorvel::gui::toQString;

QComboBox* choiceBox(QWidget* parent, const std::vector<PropertyChoice>& choices) {
    auto* box = new QComboBox(parent);
    for (const PropertyChoice& c : choices) box->addItem(toQString(c.text), int(c.value));
    return box;
}

// Shows the value's entry; a value the list lacks is added as its number.
void selectValue(QComboBox* box, int16_t value) {
    int i = box->findData(int(value));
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
    field->setCursorPosition(0);
    const QFontMetrics metrics = field->fontMetrics();
    // QLineEdit keeps 2 px on each side of its text inside the frame.
    const int frame = 2 * field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field) + 4;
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

    auto* general = new QWidget;
    auto* g = new QFormLayout(general);
    name_ = new QLineEdit(general);
    location_ = new QLineEdit(general);
    comment_ = new QLineEdit(general);
    driver_ = new QLabel(general);
    status_ = new QLabel(general);
    driver_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    g->addRow(tr("Name:"), name_);
    g->addRow(tr("Location:"), location_);
    g->addRow(tr("Comment:"), comment_);
    g->addRow(tr("Driver:"), driver_);
    g->addRow(tr("Status:"), status_);
    if (!properties_.canChange()) {
        auto* note = new QLabel(tr("You can view this printer's settings; changing them needs the right to "
                                   "manage the printer."),
                                general);
        note->setWordWrap(true);
        g->addRow(note);
    }
    pages_->addTab(general, tr("General"));

    auto* sharing = new QWidget;
    auto* s = new QFormLayout(sharing);
    shared_ = new QCheckBox(tr("Share this printer"), sharing);
    shareName_ = new QLineEdit(sharing);
    s->addRow(shared_);
    s->addRow(tr("Share name:"), shareName_);
    pages_->addTab(sharing, tr("Sharing"));

    auto* ports = new QWidget;
    auto* p = new QFormLayout(ports);
    port_ = new QLabel(ports);
    port_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    p->addRow(tr("Port:"), port_);
    pages_->addTab(ports, tr("Port"));

    auto* device = new QWidget;
    auto* d = new QVBoxLayout(device);
    auto* defaults = new QFormLayout;
    orientation_ = choiceBox(device, orientationChoices());
    copies_ = new QSpinBox(device);
    copies_->setRange(1, 9999);
    color_ = choiceBox(device, colorChoices());
    duplex_ = choiceBox(device, duplexChoices());
    defaults->addRow(tr("Orientation:"), orientation_);
    defaults->addRow(tr("Copies:"), copies_);
    defaults->addRow(tr("Color:"), color_);
    defaults->addRow(tr("Two-sided:"), duplex_);
    d->addLayout(defaults);
    settings_ = new QTreeWidget(device);
    settings_->setRootIsDecorated(false);
    settings_->setAccessibleName(tr("Printer settings"));
    settings_->setHeaderLabels({tr("Setting"), tr("Value")});
    settings_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    d->addWidget(settings_);
    pages_->addTab(device, tr("Settings"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply,
                                         this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    apply_ = buttons->button(QDialogButtonBox::Apply);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (apply()) accept();
    });
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });

    fromModel();
    const bool may = properties_.canChange();
    for (QLineEdit* e : {name_, location_, comment_}) e->setReadOnly(!may);
    shared_->setEnabled(may);
    for (QWidget* w : std::initializer_list<QWidget*>{orientation_, copies_, color_, duplex_})
        w->setEnabled(may && properties_.hasDevMode());
    auto changed = [this] {
        toModel();
        apply_->setEnabled(properties_.changed());
        shareName_->setReadOnly(!properties_.canChange() || !shared_->isChecked());
    };
    for (QLineEdit* e : {name_, location_, comment_, shareName_}) connect(e, &QLineEdit::textEdited, this, changed);
    connect(shared_, &QCheckBox::toggled, this, changed);
    for (QComboBox* c : {orientation_, color_, duplex_})
        connect(c, qOverload<int>(&QComboBox::currentIndexChanged), this, changed);
    connect(copies_, qOverload<int>(&QSpinBox::valueChanged), this, changed);
    changed();
    quorvel::gui::giveAccessKeys(this);
}

void PrinterPropertiesDialog::fromModel() {
    const PrinterPropertyEdits& e = properties_.edits;
    setWindowTitle(tr("%1 Properties").arg(toQString(e.name)));
    showText(name_, toQString(e.name));
    showText(location_, toQString(e.location));
    showText(comment_, toQString(e.comment));
    driver_->setText(toQString(properties_.driver()));
    QString status = toQString(properties_.status());
    if (properties_.jobs() > 0) status += tr(", %n document(s)", nullptr, int(properties_.jobs()));
    status_->setText(status);
    port_->setText(toQString(properties_.port()));
    const QSignalBlocker blockShared(shared_);
    shared_->setChecked(e.shared);
    showText(shareName_, toQString(e.shareName));
    if (properties_.hasDevMode()) {
        const QSignalBlocker b1(orientation_), b2(copies_), b3(color_), b4(duplex_);
        selectValue(orientation_, e.orientation);
        copies_->setValue(e.copies);
        selectValue(color_, e.color);
        selectValue(duplex_, e.duplex);
    }
    settings_->clear();
    for (const PrinterSettingRow& r : properties_.settings())
        new QTreeWidgetItem(settings_, {toQString(r.name), toQString(r.value)});
}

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

bool PrinterPropertiesDialog::apply() {
    toModel();
    const uint32_t rc = properties_.save();
    if (rc != 0) {
        lastBox = toQString(printerSaveErrorText(properties_, rc));
        if (showBoxes) QMessageBox::warning(this, windowTitle(), lastBox);
        return false;
    }
    fromModel();
    apply_->setEnabled(false);
    return true;
}

int runPrinterPropertiesWindow(const std::u16string& printerName) {
    PrinterProperties properties;
    const uint32_t rc = properties.load(printerName);
    if (rc != 0) {
        QMessageBox::critical(nullptr, QObject::tr("Printer Properties"),
                              QObject::tr("The properties of the printer \"%1\" cannot be shown (error %2).")
                                  .arg(toQString(printerName))
                                  .arg(rc));
        return 1;
    }
    PrinterPropertiesDialog dialog(properties);
    dialog.exec();
    return 0;
}

}  // namespace client
