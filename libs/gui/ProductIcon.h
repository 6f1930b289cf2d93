#pragma once
// The product's icon (packaging/icons/quorvel.svg, installed as the icon
// theme's "quorvel"): the windows' icon and the tray icon.
#include <QIcon>

class QApplication;

namespace quorvel::gui {

// The icon's name in the icon theme (hicolor/scalable/apps/quorvel.svg).
inline constexpr const char* kProductIconName = "quorvel";

// Drawn from the SVG built into the program at the sizes desktops use; the
// theme's icon of that name where the SVG cannot be drawn.
QIcon productIcon();

// Every window of the program shows the icon (windows that set none take
// the application's).
void useProductIcon(QApplication& app);

}  // namespace quorvel::gui
