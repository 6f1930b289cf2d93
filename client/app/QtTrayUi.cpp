/*
 * Carries user interface calls from any thread to the GUI thread, and the screen size the other
 * way. Icon, tooltip and balloon calls run there while the caller waits for them to finish; a
 * message box is queued instead, and the caller waits on a promise that the box fulfils when it
 * finishes. Screen signals store the size in a shared atomic, which the session settings read
 * through a registered function. Calls from workers return only while the GUI thread processes
 * events.
 */
#include "client/app/QtTrayUi.h"

#include <QApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <future>

#include "client/app/HtmlMsgBox.h"
#include "client/core/Notices.h"
#include "client/core/SessionSettings.h"
#include "libs/gui/ProductIcon.h"
#include "libs/gui/QtText.h"

namespace quorvel::tray {

namespace {
using quorvel::gui::toQString;

// Returns once f has run. On the object's own thread f is called directly, because a blocking
// queued call to the same thread would deadlock.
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
    icon_->setIcon(quorvel::gui::productIcon());
    icon_->setToolTip(QStringLiteral("QuorvelClient"));

    // The display size is the tray's screen in device pixels, kept current
    // here so that any thread may read it.
    auto watch = [this](QScreen* screen) {
        if (!screen) return;
        QObject::connect(screen, &QScreen::geometryChanged, this, [this] { recordDisplaySize(); });
        recordDisplaySize();
    };
    watch(QGuiApplication::primaryScreen());
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, watch);
    // The function holds its own share of the atomic instead of this object. It reports false
    // while no positive size is stored.
    setDisplaySizeSource([size = displaySize_](uint32_t& width, uint32_t& height) {
        const uint64_t both = size->load();
        width = static_cast<uint32_t>(both >> 32);
        height = static_cast<uint32_t>(both & 0xFFFFFFFFu);
        return width > 0 && height > 0;
    });
}

QtTrayUi::~QtTrayUi() { setDisplaySizeSource({}); }

void QtTrayUi::recordDisplaySize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    uint64_t both = 0;
    if (screen) {
        // Geometry is in logical pixels: 1280 x 720 at a ratio of 1.5 is stored as 1920 x 1080.
        // Both halves go into one store, so a reader never pairs an old width with a new height.
        const QSize pixels = screen->geometry().size() * screen->devicePixelRatio();
        if (pixels.width() > 0 && pixels.height() > 0)
            both = (uint64_t(uint32_t(pixels.width())) << 32) | uint32_t(pixels.height());
    }
    displaySize_->store(both);
}

uint32_t QtTrayUi::showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) {
    // The GUI thread must not wait on the future below, since it is the thread that has to show
    // the box; it runs the box modally instead.
    if (QThread::currentThread() == thread()) return runHtmlMessageBox(text, caption, type);
    auto answer = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> result = answer->get_future();
    QMetaObject::invokeMethod(
        this,
        [text, caption, type, answer] {
            auto* box = new HtmlMsgBox(text, caption, type);
            box->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(box, &QDialog::finished, box,
                             [box, answer](int) { answer->set_value(box->messageResult()); });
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
        icon_->showMessage(toQString(title), toQString(text), icon, 15000);
    });
}

void QtTrayUi::showTrayIcon(bool show) {
    onGuiThread(this, [this, show] { icon_->setVisible(show); });
}

void QtTrayUi::setTrayTip(const std::u16string& tip) {
    onGuiThread(this, [this, tip] { icon_->setToolTip(toQString(tip)); });
}

}  // namespace quorvel::tray
