/*
 * Renders the built-in SVG once per size, so that Qt can pick a matching pixmap instead of scaling
 * one.
 */
#include "libs/gui/ProductIcon.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "libs/gui/ProductIconSvg.h"

namespace quorvel::gui {

QIcon productIcon() {
    QSvgRenderer renderer{QByteArray(kProductIconSvg)};
    if (!renderer.isValid()) return QIcon::fromTheme(QString::fromLatin1(kProductIconName));
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        // A new pixmap has undefined content, which would show through the drawing's clear parts.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void useProductIcon(QApplication& app) { app.setWindowIcon(productIcon()); }

}  // namespace quorvel::gui
