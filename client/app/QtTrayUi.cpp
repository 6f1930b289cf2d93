#include "client/app/QtTrayUi.h"

#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <future>

#include "client/app/HtmlMsgBox.h"
#include "client/core/Notices.h"

namespace quorvel::tray {

namespace {
QString qs(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

template <class F>
void onGuiThread(QObject* context, F f) {
    if (QThread::currentThread() == context->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(context, std::move(f), Qt::BlockingQueuedConnection);
    }
}
}  // namespace

QtTrayUi::QtTrayUi() {
    icon_ = new QSystemTrayIcon(this);
    icon_->setIcon(qApp->style()->standardIcon(QStyle::SP_ComputerIcon));
    icon_->setToolTip(QStringLiteral("QuorvelClient"));
}

QtTrayUi::~QtTrayUi() = default;

uint32_t QtTrayUi::showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) {
    if (QThread::currentThread() == thread()) return runHtmlMessageBox(text, caption, type);
    auto answer = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> result = answer->get_future();
    QMetaObject::invokeMethod(
        this,
        [text, caption, type, answer] {
            auto* box = new HtmlMsgBox(text, caption, type);
            box->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(box, &QDialog::finished, box, [box, answer](int) { answer->set_value(box->messageResult()); });
            box->show();
            box->raise();
        },
        Qt::QueuedConnection);
    return result.get();
}

void QtTrayUi::showTrayBalloon(const std::u16string& titleIn, const std::u16string& textIn, uint32_t infoFlags) {
    std::u16string title = titleIn, text = textIn;
    cutBalloonTexts(title, text);
    onGuiThread(this, [this, title, text, infoFlags] {
        const QSystemTrayIcon::MessageIcon icon = infoFlags == 3   ? QSystemTrayIcon::Critical
                                                  : infoFlags == 2 ? QSystemTrayIcon::Warning
                                                  : infoFlags == 1 ? QSystemTrayIcon::Information
                                                                   : QSystemTrayIcon::NoIcon;
        icon_->showMessage(qs(title), qs(text), icon, 15000);
    });
}

void QtTrayUi::showTrayIcon(bool show) {
    onGuiThread(this, [this, show] { icon_->setVisible(show); });
}

void QtTrayUi::setTrayTip(const std::u16string& tip) {
    onGuiThread(this, [this, tip] { icon_->setToolTip(qs(tip)); });
}

}  // namespace quorvel::tray
