#include "client/app/HtmlMsgBox.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "client/core/OpenableDocument.h"
#include "libs/gui/AccessKeys.h"
#include "libs/gui/QtText.h"

namespace quorvel::tray {

namespace {
// The box shown last, until it closes.
QPointer<HtmlMsgBox> openMessageBox;

using quorvel::gui::toQString;

QStyle::StandardPixmap pixmapOf(HtmlMsgBoxIcon icon) {
    switch (icon) {
        case HtmlMsgBoxIcon::error:
            return QStyle::SP_MessageBoxCritical;
        case HtmlMsgBoxIcon::question:
            return QStyle::SP_MessageBoxQuestion;
        case HtmlMsgBoxIcon::warning:
            return QStyle::SP_MessageBoxWarning;
        default:
            return QStyle::SP_MessageBoxInformation;
    }
}
}  // namespace

HtmlMsgBox::HtmlMsgBox(const std::u16string& text, const std::u16string& caption, uint32_t type, QWidget* parent)
    : QDialog(parent), model_(text, caption, type) {
    setWindowTitle(toQString(caption));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    opener_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    icon_ = new QLabel(this);
    // Drawn for the screen's scale (200 %: 64 device pixels), not scaled up from 32.
    icon_->setPixmap(style()->standardIcon(pixmapOf(model_.icon())).pixmap(QSize(32, 32), devicePixelRatioF()));
    icon_->setAlignment(Qt::AlignTop);

    view_ = new QTextBrowser(this);
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setFrameShape(QFrame::NoFrame);
    // The text in the user's font, as the rest of the desktop.
    view_->setHtml(QStringLiteral("<div id=\"quorvel-message\">") + toQString(model_.html()) +
                   QStringLiteral("</div>"));
    // A click on a link opens it outside; the view keeps its own page.
    connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openLink(url); });

    auto* top = new QHBoxLayout;
    top->addWidget(icon_);
    top->addWidget(view_, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    std::vector<HtmlMsgBoxButtonView> views = model_.buttons();
    for (const HtmlMsgBoxButtonView& b : views) {
        auto* button = new QPushButton(toQString(b.text), this);
        button->setObjectName(QStringLiteral("button%1").arg(b.id));
        button->setAutoDefault(false);
        const uint32_t id = b.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
            model_.press(id);
            accept();
        });
        buttons_[id] = button;
        row->addWidget(button);
    }
    if (QPushButton* focus = button(model_.focusButton())) focus->setFocus();
    quorvel::gui::giveAccessKeys(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(row);

    // Grow to fit the text, within reason: measured on a copy of the page, as
    // the view lays out its own page to its width (not known before the box
    // shows). The window is as wide as the page laid out 400 px wide (wider
    // for what does not wrap), and as high as the page at the width the view
    // gets there, with the icon, the buttons and the margins around it.
    view_->ensurePolished();
    const std::unique_ptr<QTextDocument> page(view_->document()->clone());
    page->setDefaultFont(view_->font());
    page->setTextWidth(400);
    const int width = std::min(900, static_cast<int>(std::ceil(page->size().width())) + 120);
    const QMargins margins = layout->contentsMargins();
    page->setTextWidth(width - margins.left() - margins.right() - icon_->sizeHint().width() - top->spacing());
    const int around = margins.top() + margins.bottom() + layout->spacing() + row->sizeHint().height();
    // A few pixels more, so that the view does not scroll for a rounding.
    resize(width, std::min(700, static_cast<int>(std::ceil(page->size().height())) + around + 8));
}

QPushButton* HtmlMsgBox::button(uint32_t id) const {
    const auto it = buttons_.find(id);
    return it == buttons_.end() ? nullptr : it->second;
}

void HtmlMsgBox::openLink(const QUrl& url) {
    const QUrl allowed = openableDocumentUrl(linkTarget(url));
    if (!allowed.isEmpty() && opener_) opener_(allowed);
}

QUrl openableDocumentUrl(const std::u16string& target) {
    std::string why;
    const std::optional<OpenableDocument> document = openableDocument(target, &why);
    if (!document) {
        logRefusedDocument(target, why);
        return QUrl();
    }
    const QString text = QString::fromStdString(document->target);
    const QUrl url = document->link ? QUrl(text, QUrl::StrictMode) : QUrl::fromLocalFile(text);
    return url.isValid() ? url : QUrl();
}

std::u16string linkTarget(const QUrl& url) {
    QString text;
    const QString scheme = url.scheme();
    if (url.isLocalFile()) {
        text = url.toLocalFile();
        // "/C:/x.pdf" names drive C.
        if (text.size() >= 3 && text[0] == u'/' && text[1].isLetter() && text[2] == u':') text.remove(0, 1);
    } else if (scheme.size() == 1 && scheme[0].isLetter()) {
        text = scheme + QStringLiteral(":") + url.path(QUrl::FullyDecoded);
    } else {
        text = url.toString(QUrl::FullyEncoded);
    }
    return text.toStdU16String();
}

void HtmlMsgBox::keyPressEvent(QKeyEvent* event) { event->accept(); }

void HtmlMsgBox::showEvent(QShowEvent* event) {
    openMessageBox = this;
    QDialog::showEvent(event);
}

void HtmlMsgBox::done(int r) {
    if (openMessageBox == this) openMessageBox = nullptr;
    QDialog::done(r);
}

void HtmlMsgBox::cancel() {
    model_.press(BUTTON_CANCEL);
    accept();
}

void closeOpenMessageBox() {
    const QPointer<HtmlMsgBox> box = openMessageBox;
    openMessageBox = nullptr;
    if (!box) return;
    for (uint32_t id : {BUTTON_CANCEL, BUTTON_OK, BUTTON_NO}) {
        if (QPushButton* b = box->button(id); b && !b->isHidden()) {
            box->cancel();
            return;
        }
    }
}

uint32_t runHtmlMessageBox(const std::u16string& text, const std::u16string& caption, uint32_t type) {
    HtmlMsgBox box(text, caption, type);
    box.exec();
    return box.messageResult();
}

}  // namespace quorvel::tray
