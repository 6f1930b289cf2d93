#pragma once
// Layout faults of a shown window, as a person would see them: text cut off
// or elided, widgets on top of each other or outside their parent, a window
// that does not fit the screen. Each fault is one line naming the widget.
//
// What counts, widget by widget (the widgets the window's own layouts place;
// the inside of Qt's compound widgets is Qt's business):
// - labels: the text, wrapped where the label wraps, inside the label;
// - buttons, check and radio boxes: at least as wide and high as their text
//   and indicator need (their size hint);
// - line edits and combo boxes: the text they show fits their field;
// - tab bars: every tab shows its whole title, and every tab is on the bar;
// - tree and list views: no header title and no cell text is elided (a view
//   may scroll sideways, it must not cut), no column with texts has a blank
//   heading, and at least three rows show;
// - text views: no sideways scrolling, and no scrolling at all while the
//   window has room to grow;
// - menus: every item inside the menu;
// - siblings do not overlap; each widget lies inside its parent;
// - the window is not smaller than its layout needs, and with a title bar
//   and frame it fits the screen.
#include <QSize>
#include <QString>
#include <QStringList>
#include <string>

class QWidget;

namespace quorvel::gui {

// A window frame as desktops draw one: a title bar and a thin border.
inline constexpr int kFrameTitle = 30;
inline constexpr int kFrameBorder = 4;

// Shows the window and waits until it is drawn, laid out and (but for a
// popup menu) active; false when it does not get there.
bool showForCheck(QWidget* window);

// The faults of a shown window (empty: none).
QStringList layoutFaults(QWidget* window, QSize screen);

// Narrows a shown window to 60 % of the narrowest width its layout allows
// (a menu: of the width it asks for), which no window survives whole.
void narrowWindow(QWidget* window);

// The layout test's look at one window: shown for the check, its faults; a
// window that does not show is a fault, and so is a framed window (not a
// popup menu) without the product's icon (ProductIcon.h). With QUORVEL_NARROW_DIALOG=NAME the
// window `name` is first narrowed (narrowWindow), to see the check fail.
QStringList checkedWindow(QWidget* window, const std::string& name);

// Whether the window's icon is the product's (at 32 px).
bool showsProductIcon(const QWidget* window);

// Faults one to a line, for a test's message.
std::string faultLines(const QStringList& faults);

// The keyboard's way through a shown, active window: Tab pressed from the
// focus widget until the focus comes back to it (at most 60 presses); the
// names of the widgets it visits, the first one first.
QStringList tabChain();

// What keeps a shown, active window from being done with the keyboard alone,
// one line each: an input or button (laid out as for the layout check, shown
// and enabled) that Tab does not reach from the focus widget; a dialog with
// push buttons and none that Enter presses (a default button); the faults of
// accessKeyFaults.
QStringList keyboardFaults(QWidget* window);

// What a screen reader cannot name, one line each: an input or list (line
// edit, combo box, spin box, item view, text view, a check or radio box or
// button without a readable text) laid out and shown, enabled or not, that
// has neither an accessible name nor a label whose buddy it is.
QStringList nameFaults(QWidget* window);

// Access keys, one line each: a shown button, label with a buddy or tab whose
// text marks no key (AccessKeys.h; a text without a letter or digit, such
// as "...", cannot), or whose key is already another's in the
// window (or one of the window's own Alt shortcuts). For a menu: an item
// without a key, or with another item's key in the same menu (its
// submenus' items alike). Part of keyboardFaults.
QStringList accessKeyFaults(QWidget* window);

// Takes from a window every accessible name, every label's buddy and every
// access key (a menu's items' too), which no window with an input, a button
// or a menu item survives whole.
void spoilNamesAndKeys(QWidget* window);

// The texts a shown window shows of its own, access keys aside: its title
// (named "title"), a menu's items, and the texts of its shown buttons, group
// boxes, labels, tabs and list headings and their accessible names and tool
// tips, each as "NAME: text"; the title and the widgets whose object names
// `except` holds are left out.
QStringList shownTexts(QWidget* window, const QStringList& except);

// How a fault or a test names a widget: its object name, else its class and
// its text, else its class.
QString widgetName(const QWidget* widget);

}  // namespace quorvel::gui
