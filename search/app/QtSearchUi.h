#pragma once
// The search program's boxes and progress windows in Qt.
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "libs/gui/QtText.h"
#include "search/core/PrinterJobs.h"
#include "search/core/SearchState.h"

namespace quorvel::search {

using quorvel::gui::fromQString;
using quorvel::gui::toQString;

// The small "please wait" window (a tool window that takes no input).
class ProgressWindow : public QDialog {
    Q_OBJECT
public:
    ProgressWindow();
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* label_;
};

// Boxes with an OK button, modal, and the progress window of the location rules.
class QtSearchUi : public SearchUi {
public:
    void messageBox(const std::u16string& text, const std::u16string& caption, bool errorIcon) override;
    void showProgress(const std::u16string& text) override;
    void closeProgress() override;

private:
    QPointer<ProgressWindow> progress_;
};

// A job's progress window, driven from the job's thread; everything it does
// runs on the user-interface thread.
class QtJobProgress : public JobProgress {
public:
    // `ui` shows the failure box; `anchor` places the window.
    QtJobProgress(SearchUi& ui, QWidget* anchor);
    void setText(const std::u16string& text) override;
    void setVisible(bool visible, bool bringToFront) override;
    void errorBox(const std::u16string& text) override;
    void close() override;

private:
    SearchUi& ui_;
    QPointer<ProgressWindow> window_;
};

}  // namespace quorvel::search
