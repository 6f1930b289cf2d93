#pragma once
// A message box with one button, OK, whose text is the program's (from its
// language module) rather than Qt's own.
// Modal: returns when the box is closed. Header only.
#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

namespace quorvel::gui {

inline void showOkBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                      const QString& ok) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.button(QMessageBox::Ok)->setText(ok);
    box.exec();
}

}  // namespace quorvel::gui
