/*
 * Shows message boxes and a small progress window for the search program. QtSearchUi works
 * directly on its widgets, while QtJobProgress may be called from a worker thread and passes its
 * work to the user-interface thread. There, creating the window and showing an error box wait for
 * completion; text, visibility and closing are queued and return at once.
 */
#include "search/app/QtSearchUi.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QVBoxLayout>

#include "libs/gui/OkBox.h"
#include "search/core/SearchStrings.h"

namespace quorvel::search {

namespace {
// Runs f on the user-interface thread and waits for it.
template <typename F>
void onUiThread(F f) {
    // A blocking queued call to the thread's own event loop would deadlock, so f runs directly
    // here.
    if (QThread::currentThread() == qApp->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
    }
}
}  // namespace

ProgressWindow::ProgressWindow() : QDialog(nullptr, Qt::Tool | Qt::WindowTitleHint) {
    setObjectName("installDialog");
    setWindowTitle(toQString(searchString(124)));
    label_ = new QLabel(toQString(searchDialogText(131, 1022)), this);
    label_->setObjectName("progressText");
    label_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    // The window only displays text and takes no input.
    setEnabled(false);
    resize(320, 60);
}

void ProgressWindow::setText(const QString& text) {
    label_->setText(text);
    // Paints at once, since a busy thread may not return to its event loop soon.
    label_->repaint();
}

QString ProgressWindow::text() const { return label_->text(); }

void QtSearchUi::messageBox(const std::u16string& text, const std::u16string& caption, bool errorIcon) {
    gui::showOkBox(errorIcon ? QMessageBox::Critical : QMessageBox::NoIcon, nullptr, toQString(caption),
                   toQString(text), toQString(searchString(kBoxOk)));
}

void QtSearchUi::showProgress(const std::u16string& text) {
    if (!progress_) progress_ = new ProgressWindow();
    progress_->setText(toQString(text));
    progress_->show();
    // Lets the new window appear although the caller keeps the thread.
    QApplication::processEvents();
}

void QtSearchUi::closeProgress() {
    if (progress_) delete progress_.data();
}

QtJobProgress::QtJobProgress(SearchUi& ui, QWidget* anchor) : ui_(ui) {
    // Waiting here means that window_ is set before another method can copy it.
    onUiThread([this, anchor] {
        window_ = new ProgressWindow();
        if (anchor) {
            const QRect r = anchor->frameGeometry();
            // Near the anchor's upper right corner: a frame at 0,0 that is 800 wide puts the
            // window at 699,60.
            window_->move(r.right() - 100, r.top() + 60);
        }
    });
}

void QtJobProgress::setText(const std::u16string& text) {
    // The queued call holds its own guarded pointer, not this object, and does nothing if the
    // window is gone by then.
    QPointer<ProgressWindow> w = window_;
    const QString t = toQString(text);
    QMetaObject::invokeMethod(qApp, [w, t] {
        if (w) w->setText(t);
    }, Qt::QueuedConnection);
}

void QtJobProgress::setVisible(bool visible, bool bringToFront) {
    QPointer<ProgressWindow> w = window_;
    QMetaObject::invokeMethod(qApp, [w, visible, bringToFront] {
        if (!w) return;
        if (!visible) {
            w->hide();
            return;
        }
        w->show();
        if (bringToFront) w->raise();
    }, Qt::QueuedConnection);
}

void QtJobProgress::errorBox(const std::u16string& text) {
    // The caller stands still until the user closes the box.
    onUiThread([this, text] { ui_.messageBox(text, searchString(124), true); });
}

void QtJobProgress::close() {
    QPointer<ProgressWindow> w = window_;
    // Queued behind earlier text and visibility calls from the same thread, so those still find
    // the window.
    QMetaObject::invokeMethod(qApp, [w] {
        if (w) delete w.data();
    }, Qt::QueuedConnection);
}

}  // namespace quorvel::search
