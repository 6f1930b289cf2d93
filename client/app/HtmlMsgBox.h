#pragma once
// The HTML message box: the text in a read-only HTML view, the icon of the
// type, its buttons; stays on top, opens links outside the box, and answers
// with the system message box's result codes. Keys and the context menu do
// nothing: the box is answered with the mouse.
#include <QDialog>
#include <QUrl>
#include <functional>
#include <map>

#include "client/core/HtmlMessageBoxModel.h"

class QLabel;
class QPushButton;
class QTextBrowser;

namespace quorvel::tray {

class HtmlMsgBox : public QDialog {
    Q_OBJECT
public:
    HtmlMsgBox(const std::u16string& text, const std::u16string& caption, uint32_t type, QWidget* parent = nullptr);

    // The pressed button's result; 0 when closed another way.
    uint32_t messageResult() const { return model_.result(); }
    const HtmlMessageBoxModel& model() const { return model_; }
    QPushButton* button(uint32_t id) const;
    QTextBrowser* view() const { return view_; }
    QLabel* iconLabel() const { return icon_; }
    // Opens a clicked link (default: the desktop's handler).
    void setLinkOpener(std::function<void(const QUrl&)> opener) { opener_ = std::move(opener); }
    // Only what a server's document action may open (openableDocumentUrl);
    // other links do nothing.
    void openLink(const QUrl& url);

    // Ends the box as if its Cancel button (1048) had been pressed: result 2.
    void cancel();
    void done(int r) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    HtmlMessageBoxModel model_;
    QTextBrowser* view_ = nullptr;
    QLabel* icon_ = nullptr;
    std::map<uint32_t, QPushButton*> buttons_;
    std::function<void(const QUrl&)> opener_;
};

// The URL the desktop opens for a document or link a server's text names
// (openableDocument's rule); an empty URL when the rule refuses it.
QUrl openableDocumentUrl(const std::u16string& target);
// What a clicked link names, for that rule: a file link ("file:///C:/x.pdf")
// gives its path, a single-letter scheme a drive path ("C:\x.pdf"), any
// other link its encoded text.
std::u16string linkTarget(const QUrl& url);

// Shows one box modally on the calling (GUI) thread; its result.
uint32_t runHtmlMessageBox(const std::u16string& text, const std::u16string& caption, uint32_t type);

// The box shown last is recorded until it closes (one record for the
// process). On the GUI thread: when a box is recorded and one of its
// buttons Cancel, OK or No is there, the box ends with result 2 (Cancel);
// either way the record is forgotten. Other open boxes stay.
void closeOpenMessageBox();

}  // namespace quorvel::tray
