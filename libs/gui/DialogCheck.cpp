/*
 * Inspects a live window the way a user meets it and reports what is wrong as lines of the form
 * "widget: what". checkedWindow shows the window, lets layouts settle and then measures sizes,
 * places and texts; the checks for names, access keys and Tab order read a window that is already
 * up. They walk shown widgets from the window down and look at the current page of a tab widget,
 * so another page needs a switch and a further call. The Tab walk sends real key presses and
 * starts at the focus widget. narrowWindow and spoilNamesAndKeys change the window itself and do
 * not restore it.
 */
#include "libs/gui/DialogCheck.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>

#include "libs/gui/AccessKeys.h"
#include "libs/gui/DialogLook.h"
#include "libs/gui/ProductIcon.h"

namespace quorvel::gui {

namespace {

// Up to 40 characters stay whole. A text of 41 becomes its first 37 and three dots, which is 40
// again, so a fault line stays short.
QString quoted(const QString& text) {
    const QString shown = text.size() > 40 ? text.left(37) + QStringLiteral("...") : text;
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

// Widgets laid out by the window's own layouts, as opposed to Qt's compound
// widgets, whose insides are Qt's business.
bool isContainer(const QWidget* w) {
    // Comparing meta objects asks for the exact class: a QLabel derives from QFrame but is not
    // taken for a container. QDialog alone is tested by cast, since dialogs are normally
    // subclassed. A subclass without Q_OBJECT shares its base's meta object and so still counts as
    // the base.
    const QMetaObject* m = w->metaObject();
    return qobject_cast<const QDialog*>(w) || m == &QWidget::staticMetaObject || m == &QGroupBox::staticMetaObject ||
           m == &QFrame::staticMetaObject || m == &QDialogButtonBox::staticMetaObject ||
           m == &QStackedWidget::staticMetaObject;
}

// Only direct children, because each walk recurses itself and decides per child whether to go in.
// A child of a window that is not shown is not visible either, so before the window is up this
// list is empty.
QList<QWidget*> shownChildren(const QWidget* w) {
    QList<QWidget*> shown;
    for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!c->isWindow() && c->isVisible()) shown << c;
    return shown;
}

// One pass over one window. The faults gather in faults_ in the order of the walk, and the window
// is only read, not owned, so it must outlive the call to run.
class Checker {
public:
    Checker(QWidget* window, QSize screen) : window_(window), screen_(screen) {}

    QStringList run() {
        checkWindow();
        // A menu draws its items itself instead of holding a child widget for each, so they are
        // checked by their action geometry. The size check before this applies to both kinds.
        if (auto* menu = qobject_cast<QMenu*>(window_))
            checkMenu(menu);
        else
            walk(window_);
        return faults_;
    }

private:
    void fault(const QWidget* w, const QString& what) { faults_ << widgetName(w) + QStringLiteral(": ") + what; }

    void checkWindow() {
        const QSize size = window_->size();
        // A fixed size can hold a window below its layout's minimum, as narrowWindow does with the
        // width; the layout then has to squeeze or overlap its widgets.
        if (const QLayout* layout = window_->layout()) {
            const QSize need = layout->totalMinimumSize();
            if (size.width() < need.width() || size.height() < need.height())
                fault(window_, QStringLiteral("the window is %1x%2, its layout needs at least %3x%4")
                                   .arg(size.width()).arg(size.height()).arg(need.width()).arg(need.height()));
        }
        // The frame is added from constants, not asked of the window system, so the result does
        // not depend on the desktop the check runs on. There is a border on both sides and below,
        // and the title on top.
        const QSize framed(size.width() + 2 * kFrameBorder, size.height() + kFrameTitle + kFrameBorder);
        if (framed.width() > screen_.width() || framed.height() > screen_.height())
            fault(window_, QStringLiteral("with its frame the window is %1x%2, larger than the %3x%4 screen")
                               .arg(framed.width()).arg(framed.height()).arg(screen_.width()).arg(screen_.height()));
    }

    void walk(QWidget* container) {
        const QList<QWidget*> children = shownChildren(container);
        for (int i = 0; i < children.size(); ++i) {
            // A child's geometry is in its parent's coordinates, so it compares directly with the
            // parent's rect, which starts at 0,0. In a parent 200 px wide, a child at x 150 with a
            // width of 60 ends at 210 and is reported.
            const QRect g = children[i]->geometry();
            if (!container->rect().contains(g))
                fault(children[i], QStringLiteral("lies outside its parent %1 (at %2,%3 size %4x%5 in %6x%7)")
                                       .arg(widgetName(container)).arg(g.x()).arg(g.y()).arg(g.width())
                                       .arg(g.height()).arg(container->width()).arg(container->height()));
            // Starting after i reports each overlapping pair once, under the earlier child.
            // Widgets that merely touch do not intersect: one covering x 0 to 99 and one starting
            // at 100 are fine.
            for (int j = i + 1; j < children.size(); ++j)
                if (g.intersects(children[j]->geometry()))
                    fault(children[i], QStringLiteral("overlaps %1").arg(widgetName(children[j])));
        }
        for (QWidget* c : children) {
            // A tab widget has to be caught before the container test, which it would fail, ending
            // up in checkControl with its page unvisited. Its bar and page are fetched directly,
            // so Qt's inner stack is not measured.
            if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
                checkTabBar(tabs->tabBar());
                if (QWidget* page = tabs->currentWidget()) walk(page);
            } else if (isContainer(c)) {
                if (auto* group = qobject_cast<QGroupBox*>(c)) checkGroupTitle(group);
                walk(c);
            } else {
                checkControl(c);
            }
        }
    }

    // The first matching type decides. A kind not listed gets no check of its text; walk has still
    // checked its place and overlaps.
    void checkControl(QWidget* w) {
        if (auto* label = qobject_cast<QLabel*>(w)) return checkLabel(label);
        if (auto* button = qobject_cast<QAbstractButton*>(w)) return checkButton(button);
        if (auto* edit = qobject_cast<QLineEdit*>(w)) return checkLineEdit(edit);
        if (auto* combo = qobject_cast<QComboBox*>(w)) return checkCombo(combo);
        if (auto* bar = qobject_cast<QTabBar*>(w)) return checkTabBar(bar);
        if (auto* tree = qobject_cast<QTreeView*>(w)) return checkTree(tree);
        if (auto* text = qobject_cast<QTextEdit*>(w)) return checkTextView(text);
    }

    void checkLabel(QLabel* label) {
        const QString text = label->text();
        if (text.isEmpty() || !label->pixmap().isNull()) return;
        QRect area = label->contentsRect();
        // contentsRect already leaves out the frame and the contents margins, but not the label's
        // own margin, which is taken off on all four sides here.
        area.adjust(label->margin(), label->margin(), -label->margin(), -label->margin());
        // Under AutoText QLabel decides by the same mightBeRichText test, so the text is measured
        // the way it is drawn.
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        QSize need;
        if (rich) {
            // For rich text the label itself is asked. Its hints include margins and frame, which
            // is why the area goes back to the whole rect on the next line. Wrapped text adapts to
            // the width, so its needed width is set to 0 and only the height can fail.
            need = label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : label->sizeHint();
            area = label->rect();
        } else {
            // Plain text is laid out in a box of the real width and practically endless height, so
            // the result tells the height needed. The width is still worth testing with word wrap
            // on, as a single long word cannot be broken and sticks out.
            int flags = Qt::TextExpandTabs | (label->wordWrap() ? Qt::TextWordWrap : 0);
            // QLabel treats "&" as a key mark only when it has a buddy. Without this flag the mark
            // would be counted as a drawn character and widen the text.
            flags |= label->buddy() ? Qt::TextShowMnemonic : 0;
            need = label->fontMetrics().boundingRect(QRect(0, 0, area.width(), 100000), flags, text).size();
        }
        if (need.width() > area.width())
            fault(label,
                  QStringLiteral("text cut at the side (needs %1 px, has %2)").arg(need.width()).arg(area.width()));
        if (need.height() > area.height())
            fault(label, QStringLiteral("text cut below (needs %1 px, has %2)").arg(need.height()).arg(area.height()));
    }

    void checkButton(QAbstractButton* button) {
        if (button->text().isEmpty()) return;
        // The size hint covers the style's padding and an icon as well as the text, so it is
        // compared with the button's full size. Buttons without text have left above.
        const QSize need = button->sizeHint();
        if (button->width() < need.width() || button->height() < need.height())
            fault(button, QStringLiteral("text cut (needs %1x%2, has %3x%4)")
                              .arg(need.width()).arg(need.height()).arg(button->width()).arg(button->height()));
    }

    void checkGroupTitle(QGroupBox* group) {
        // The key mark is not painted, so it is taken out before measuring. With a title of 80 px
        // and a frame of 1 px the group must be at least 82 px wide.
        const int need = group->fontMetrics().horizontalAdvance(withoutAccessKey(group->title()));
        if (need + 2 * group->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) > group->width())
            fault(group, QStringLiteral("title cut (needs %1 px, has %2)").arg(need).arg(group->width()));
    }

    // `inCombo`: the field of an editable combo box, as high as the box makes it.
    void checkLineEdit(QLineEdit* edit, bool inCombo = false) {
        // In a password field the real text is not what is seen, so it is neither measured nor
        // quoted in a fault. The next line asks the real text, not `shown`, whether the field is
        // empty: a filled password field does not show its placeholder.
        QString shown = edit->echoMode() == QLineEdit::Normal ? edit->text() : QString();
        if (edit->text().isEmpty()) shown = edit->placeholderText();
        const int frame =
            edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit) : 0;
        // A field 100 px wide with a frame of 2 px and no text margins has 100 - 4 - 4 = 92 px of
        // room; a text of 93 px is reported.
        const QMargins margins = edit->textMargins();
        // QLineEdit keeps 2 px on each side of its text.
        const int room = edit->width() - 2 * frame - margins.left() - margins.right() - 4;
        const int need = edit->fontMetrics().horizontalAdvance(shown);
        if (!shown.isEmpty() && need > room)
            fault(edit, QStringLiteral("text %1 cut (needs %2 px, has %3)").arg(quoted(shown)).arg(need).arg(room));
        if (!inCombo && edit->height() < edit->minimumSizeHint().height())
            fault(edit, QStringLiteral("too low for its text (%1 px, needs %2)")
                            .arg(edit->height()).arg(edit->minimumSizeHint().height()));
    }

    void checkCombo(QComboBox* combo) {
        if (combo->height() < combo->minimumSizeHint().height())
            fault(combo, QStringLiteral("too low for its text (%1 px, needs %2)")
                             .arg(combo->height()).arg(combo->minimumSizeHint().height()));
        // An editable box draws its text in a line edit of its own, so that field is measured
        // instead of the style's.
        if (QLineEdit* edit = combo->lineEdit()) return checkLineEdit(edit, true);
        QStyleOptionComboBox option;
        // The style computes the text field from the box's rect, font and state, which initFrom
        // copies from the widget. What comes back is the width left beside the frame and the
        // arrow. Only the current text is measured against it, not the other entries.
        option.initFrom(combo);
        option.editable = false;
        option.frame = combo->hasFrame();
        option.currentText = combo->currentText();
        option.subControls = QStyle::SC_All;
        const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, combo);
        const int need = combo->fontMetrics().horizontalAdvance(combo->currentText());
        if (need > field.width())
            fault(combo, QStringLiteral("text %1 cut (needs %2 px, has %3)")
                             .arg(quoted(combo->currentText())).arg(need).arg(field.width()));
    }

    void checkTabBar(QTabBar* bar) {
        // The style pads a title by this much in all, so a title of 50 px with a space of 24 needs
        // a tab of 74 px; anything narrower is elided.
        const int space = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
        for (int i = 0; i < bar->count(); ++i) {
            if (!bar->isTabVisible(i)) continue;
            const QString title = withoutAccessKey(bar->tabText(i));
            const QRect tab = bar->tabRect(i);
            // When the tabs do not fit, the bar scrolls, and the rects of some then reach past its
            // edge.
            if (!bar->rect().contains(tab))
                fault(bar, QStringLiteral("tab %1 is not wholly on the bar").arg(quoted(title)));
            const int need = bar->fontMetrics().horizontalAdvance(title) + space;
            if (tab.width() < need)
                fault(bar, QStringLiteral("tab %1 elided (needs %2 px, has %3)").arg(quoted(title)).arg(need)
                               .arg(tab.width()));
        }
    }

    void checkTree(QTreeView* tree) {
        QAbstractItemModel* model = tree->model();
        if (!model) return;
        QHeaderView* header = tree->header();
        // QTreeView overrides sizeHintForColumn as protected, while QAbstractItemView declares it
        // public, so the call has to go through the base type.
        QAbstractItemView* view = tree;
        for (int c = 0; c < model->columnCount(); ++c) {
            if (tree->isColumnHidden(c)) continue;
            const int size = header->sectionSize(c);
            const QString heading = model->headerData(c, Qt::Horizontal).toString();
            // A blank heading is a fault only over a column with texts; one that holds nothing but
            // icons may go without.
            if (!header->isHidden() && heading.trimmed().isEmpty() && columnHasText(model, c))
                fault(tree, QStringLiteral("column %1 has texts under a blank heading").arg(c));
            if (!header->isHidden() && size < header->sectionSizeHint(c))
                fault(tree, QStringLiteral("heading %1 elided (needs %2 px, has %3)")
                                .arg(quoted(heading)).arg(header->sectionSizeHint(c)).arg(size));
            // The hint is the width the cells themselves ask for. It is tested apart from the
            // heading because either can be the wider one, and a column can fail both.
            const int cells = view->sizeHintForColumn(c);
            if (size < cells)
                fault(tree, QStringLiteral("column %1 elides its texts (needs %2 px, has %3)")
                                .arg(quoted(heading.isEmpty() ? QString::number(c) : heading)).arg(cells).arg(size));
        }
        const int rows = model->rowCount();
        if (rows > 0) {
            // Counts whole rows from the height of the first. A viewport of 50 px with rows of 20
            // shows 2: a fault with three or more rows, but fine with two. qMax keeps a row hint
            // of zero or less from reaching the division.
            const int shown = tree->viewport()->height() / qMax(1, view->sizeHintForRow(0));
            if (shown < qMin(rows, 3))
                fault(tree, QStringLiteral("shows %1 of its rows, fewer than three").arg(shown));
        }
    }

    // Looks at top-level rows only; a text that appears just in child rows does not count.
    static bool columnHasText(const QAbstractItemModel* model, int column) {
        for (int r = 0; r < model->rowCount(); ++r)
            if (!model->data(model->index(r, column)).toString().isEmpty()) return true;
        return false;
    }

    void checkTextView(QTextEdit* text) {
        // A scroll bar's maximum is above zero exactly when the content is larger than the
        // viewport.
        if (text->horizontalScrollBar()->maximum() > 0)
            fault(text, QStringLiteral("text wider than its view"));
        // Scrolling down is accepted once the framed window fills the height of the screen; before
        // that the window could have grown instead. Scrolling sideways has no such allowance.
        const bool roomToGrow = window_->height() + kFrameTitle + kFrameBorder < screen_.height();
        if (text->verticalScrollBar()->maximum() > 0 && roomToGrow)
            fault(text, QStringLiteral("text needs scrolling while the window could be taller"));
    }

    void checkMenu(QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (!action->isVisible()) continue;
            if (!menu->rect().contains(menu->actionGeometry(action)))
                fault(menu, QStringLiteral("item %1 is not wholly in the menu").arg(quoted(action->text())));
        }
    }

    QWidget* window_;
    QSize screen_;
    QStringList faults_;
};

}  // namespace

// Measures the window as it stands, without showing or resizing it. Run showForCheck first: in a
// hidden window the children do not count as visible, and their faults would go unnoticed.
QStringList layoutFaults(QWidget* window, QSize screen) { return Checker(window, screen).run(); }

bool showForCheck(QWidget* window) {
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) return false;
    // A popup skips the wait for activation. Other windows need it, because keyboard focus comes
    // with the active window and the Tab walk starts from the focus widget.
    if (!(window->windowType() == Qt::Popup)) {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window)) return false;
    }
    // Layouts and scroll ranges settle in posted events.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    return true;
}

void narrowWindow(QWidget* window) {
    const QLayout* layout = window->layout();
    // The width becomes six tenths of the minimum, so a layout that needs 500 px gets 300 and
    // checkWindow has something to report. Multiplying before dividing keeps the integer result
    // close. The events are processed so that the layout has followed before anyone measures.
    const int narrowest = layout ? layout->totalMinimumSize().width() : window->sizeHint().width();
    window->setFixedWidth(narrowest * 6 / 10);
    QApplication::processEvents();
}

QStringList checkedWindow(QWidget* window, const std::string& name) {
    // The caller's name is used here because there may be no widget to ask for one. This fault is
    // returned alone, as nothing else can be measured on a window that is not up.
    if (!window || !showForCheck(window)) return {QString::fromStdString(name) + QStringLiteral(": does not show")};
    // The variable picks one window by its exact name. The narrowing has to come after showing,
    // which settles the normal layout, and before layoutFaults, which is to see the result. An
    // unset variable gives a null pointer, tested before the comparison.
    if (const char* narrow = std::getenv("QUORVEL_NARROW_DIALOG"); narrow && name == narrow) narrowWindow(window);
    QStringList faults = layoutFaults(window, kCheckScreen);
    // Popups and frameless windows have no title bar where an icon could appear.
    const bool framed = window->windowType() != Qt::Popup && !window->windowFlags().testFlag(Qt::FramelessWindowHint);
    if (framed && !showsProductIcon(window))
        faults << widgetName(window) + QStringLiteral(": does not show the product's icon");
    return faults;
}

bool showsProductIcon(const QWidget* window) {
    // Icons cannot be compared directly, so both are drawn at 32 px and compared as images. The
    // null test matters because two empty images are equal. A window without an icon of its own
    // reports the application's, which passes if it is the same picture.
    const QImage shown = window->windowIcon().pixmap(32).toImage();
    return !shown.isNull() && shown == productIcon().pixmap(32).toImage();
}

std::string faultLines(const QStringList& faults) {
    // Each fault goes on an indented line of its own, the first one included. An empty list still
    // yields a line break and two spaces, so test the list and not this string.
    return (QStringLiteral("\n  ") + faults.join(QStringLiteral("\n  "))).toStdString();
}

namespace {

// The widgets Tab visits from the focus widget, the focus widget first, until
// the focus comes back to it (at most 60 presses; a text view with links
// keeps the focus for a press per link); `closed`: it came back.
QList<QWidget*> tabWalk(bool* closed = nullptr) {
    QList<QWidget*> walked;
    if (closed) *closed = false;
    QWidget* start = QApplication::focusWidget();
    if (!start) return walked;
    walked << start;
    // If the first press leaves the focus where it was, the list holds just that widget and the
    // walk counts as closed. If Tab circles among others without coming back, widgets repeat in
    // the list and `closed` stays false after the last press.
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == start && closed) *closed = true;
        // Leaving the loop when the focus is lost also keeps the next key press from going to a
        // null widget.
        if (!now || now == start) break;
        walked << now;
    }
    return walked;
}

bool isInput(const QWidget* w) {
    // A read-only text view is there to be read and does not count as an input, whereas a
    // read-only line edit does.
    if (const auto* edit = qobject_cast<const QTextEdit*>(w)) return !edit->isReadOnly();
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QTabBar*>(w);
}

bool sameRadioGroup(const QWidget* a, const QWidget* b) {
    const auto* ra = qobject_cast<const QRadioButton*>(a);
    const auto* rb = qobject_cast<const QRadioButton*>(b);
    if (!ra || !rb) return false;
    // An explicit button group decides when there is one. Without it, Qt makes auto-exclusive
    // radio buttons under the same parent exclude each other, and that is the second case.
    if (ra->group()) return ra->group() == rb->group();
    return ra->autoExclusive() && rb->autoExclusive() && !rb->group() && ra->parentWidget() == rb->parentWidget();
}

// The shown, enabled inputs the window's own layouts place (as the layout check walks them).
void collectInputs(QWidget* container, QList<QWidget*>& inputs) {
    for (QWidget* c : shownChildren(container)) {
        if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
            // With a single tab there is nothing to switch to, so its bar need not be reachable.
            // The page is walked even if the tab widget is disabled; its widgets are then disabled
            // too and drop out below.
            if (tabs->isEnabled() && tabs->count() > 1) inputs << tabs->tabBar();
            if (QWidget* page = tabs->currentWidget()) collectInputs(page, inputs);
        } else if (isContainer(c)) {
            collectInputs(c, inputs);
        } else if (c->isEnabled() && isInput(c)) {
            inputs << c;
        }
    }
}

// The inputs and lists a screen reader must name: shown, laid out by the
// window's own layouts, enabled or not (a disabled field is still read).
void collectNamed(QWidget* container, QList<QWidget*>& named) {
    for (QWidget* c : shownChildren(container)) {
        if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
            if (QWidget* page = tabs->currentWidget()) collectNamed(page, named);
        } else if (isContainer(c)) {
            collectNamed(c, named);
        } else if (isInput(c) && !qobject_cast<QTabBar*>(c)) {
            named << c;
        }
    }
}

// What a screen reader says for the widget: its accessible name, the text of
// the label it is the buddy of, else a button's own text when it has a
// letter or digit. A group's title is not the name of each field in it.
QString spokenName(const QWidget* w) {
    if (!w->accessibleName().trimmed().isEmpty()) return w->accessibleName();
    // The link runs from label to buddy only, so finding a widget's label means searching the
    // window's labels. A blank label is passed over and the search goes on.
    for (const QLabel* label : w->window()->findChildren<QLabel*>())
        if (label->buddy() == w && !label->text().trimmed().isEmpty()) return withoutAccessKey(label->text());
    // A button that shows only "..." or "+" has no letter or digit and gets no name from its text,
    // so nameFaults reports it unless it has an accessible name or a label.
    if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && canTakeAccessKey(b->text()))
        return withoutAccessKey(b->text());
    return {};
}

// A text that takes an access key: the widget it belongs to, how a fault
// names it, and the text.
struct KeyedText {
    const QWidget* widget;
    QString name;
    QString text;
};

void collectKeyed(QWidget* container, QList<KeyedText>& keyed) {
    for (QWidget* c : shownChildren(container)) {
        if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
            QTabBar* bar = tabs->tabBar();
            // The titles of the visible tabs are taken, but below only the current page's widgets.
            // Keys of two pages therefore do not meet in one list, which fits giveAccessKeys
            // letting pages reuse letters.
            for (int i = 0; i < bar->count(); ++i)
                if (bar->isTabVisible(i))
                    keyed.append({bar,
                                  widgetName(bar) + QStringLiteral(" tab ") + quoted(withoutAccessKey(bar->tabText(i))),
                                  bar->tabText(i)});
            if (QWidget* page = tabs->currentWidget()) collectKeyed(page, keyed);
        } else if (isContainer(c)) {
            collectKeyed(c, keyed);
        } else if (auto* b = qobject_cast<QAbstractButton*>(c); b && !b->text().isEmpty()) {
            keyed.append({b, widgetName(b), b->text()});
        } else if (auto* l = qobject_cast<QLabel*>(c); l && l->buddy() && !l->text().isEmpty()) {
            keyed.append({l, widgetName(l), l->text()});
        }
    }
}

}  // namespace

QStringList nameFaults(QWidget* window) {
    QStringList faults;
    QList<QWidget*> named;
    collectNamed(window, named);
    for (const QWidget* w : named)
        if (spokenName(w).isEmpty()) faults << widgetName(w) + QStringLiteral(": no accessible name");
    return faults;
}

namespace {

// A menu's items, each with a key of its own in the menu; a submenu's items
// in their menu.
QStringList menuKeyFaults(const QMenu* menu) {
    QStringList faults;
    // Maps a key to the first item that has it, and later items with the same key are reported
    // against that one. The recursion below starts a fresh map, so a submenu may reuse its
    // parent's letters.
    QMap<QChar, QString> owner;
    const QString where = widgetName(menu) + QStringLiteral(" item ");
    for (const QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible()) continue;
        if (const QMenu* sub = a->menu()) faults << menuKeyFaults(sub);
        // Only the part before the tab counts: "&Save", a tab and "Ctrl+S" give the label "&Save"
        // and the key s.
        const QString label = menuItemLabel(a->text());
        if (!canTakeAccessKey(label)) continue;
        const QString name = where + quoted(withoutAccessKey(label));
        const QChar key = accessKeyOf(label);
        if (key.isNull())
            faults << name + QStringLiteral(": no access key");
        else if (owner.contains(key))
            faults << name + QStringLiteral(": access key %1 is also %2's").arg(key.toUpper(), owner[key]);
        else
            owner.insert(key, quoted(withoutAccessKey(label)));
    }
    return faults;
}

}  // namespace

QStringList accessKeyFaults(QWidget* window) {
    if (const auto* menu = qobject_cast<const QMenu*>(window)) return menuKeyFaults(menu);
    QStringList faults;
    QList<KeyedText> keyed;
    collectKeyed(window, keyed);
    QMap<QChar, QString> owner;
    // Shortcuts claim their letters first, so a clash is reported on the widget that carries the
    // mark. A disabled shortcut claims nothing.
    for (const QShortcut* s : window->findChildren<QShortcut*>())
        if (QChar k = altLetterOf(*s); s->isEnabled() && !k.isNull())
            owner.insert(k, QStringLiteral("the shortcut Alt+") + k.toUpper());
    for (const KeyedText& k : keyed) {
        if (!canTakeAccessKey(k.text)) continue;
        const QChar key = accessKeyOf(k.text);
        if (key.isNull()) {
            faults << k.name + QStringLiteral(": no access key");
        } else if (owner.contains(key)) {
            // With "&Save" before "&Search", the first owns s and the second is reported as
            // sharing Alt+S with it. The owner is not replaced, so a third one is also reported
            // against "&Save".
            faults << k.name + QStringLiteral(": access key Alt+%1 is also %2").arg(key.toUpper(), owner[key]);
        } else {
            owner.insert(key, k.name);
        }
    }
    return faults;
}

void spoilNamesAndKeys(QWidget* window) {
    // findChildren does not return the window itself, so a window that is a menu is added by hand.
    QList<QMenu*> menus = window->findChildren<QMenu*>();
    if (auto* menu = qobject_cast<QMenu*>(window)) menus << menu;
    for (QMenu* menu : menus)
        for (QAction* a : menu->actions()) a->setText(withoutAccessKey(a->text()));
    for (QWidget* w : window->findChildren<QWidget*>()) {
        w->setAccessibleName(QString());
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // Dropping the buddy takes away both the label's access key and the name spokenName
            // would find for the field. Buttons keep their text, so those with a letter or digit
            // still have a spoken name and lose only their key.
            label->setBuddy(nullptr);
            label->setText(withoutAccessKey(label->text()));
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            button->setText(withoutAccessKey(button->text()));
        } else if (auto* bar = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < bar->count(); ++i) bar->setTabText(i, withoutAccessKey(bar->tabText(i)));
        }
    }
}

// Presses Tab for real, so the focus moves as it would for a user. The chain begins at the current
// focus widget and is empty when nothing has the focus.
QStringList tabChain() {
    QStringList names;
    for (const QWidget* w : tabWalk()) names << widgetName(w);
    return names;
}

QStringList keyboardFaults(QWidget* window) {
    QStringList faults;
    QList<QWidget*> inputs;
    collectInputs(window, inputs);
    bool closed = false;
    // Needs an active window with a focus widget. Without one the walk is empty and every
    // collected input is reported as not reached.
    QList<QWidget*> walked = tabWalk(&closed);
    // Where the walk began counts only when Tab leads back to it.
    if (!closed && !walked.isEmpty()) walked.removeFirst();
    for (QWidget* input : inputs) {
        // The focus may rest inside an input (an editable combo box's field);
        // Tab enters a group of exclusive radio buttons at the checked one,
        // the arrow keys go on from there.
        const bool reached = std::any_of(walked.begin(), walked.end(), [input](QWidget* w) {
            return w == input || input->isAncestorOf(w) || sameRadioGroup(input, w);
        });
        if (!reached) faults << widgetName(input) + QStringLiteral(": not reached with Tab");
    }
    faults << accessKeyFaults(window);
    // In a QDialog Enter presses the default button. A hidden default does not help, so only
    // visible buttons count, and a dialog that shows no push button at all is let off.
    if (qobject_cast<QDialog*>(window)) {
        const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
        const auto shown = [](QPushButton* b) { return b->isVisible(); };
        const auto shownDefault = [](QPushButton* b) { return b->isVisible() && b->isDefault(); };
        if (std::any_of(buttons.begin(), buttons.end(), shown) &&
            std::none_of(buttons.begin(), buttons.end(), shownDefault))
            faults << widgetName(window) + QStringLiteral(": no default button for Enter");
    }
    return faults;
}

QStringList shownTexts(QWidget* window, const QStringList& except) {
    QStringList texts;
    // `except` is compared with the full name given here, so "x (tool tip)" leaves out one text of
    // x, while the plain object name x, tested in the loop below, leaves out everything of that
    // widget.
    auto add = [&](const QString& name, const QString& text) {
        if (!text.isEmpty() && !except.contains(name)) texts << name + QStringLiteral(": ") + withoutAccessKey(text);
    };
    add(QStringLiteral("title"), window->windowTitle());
    if (auto* menu = qobject_cast<QMenu*>(window))
        for (const QAction* a : menu->actions())
            if (a->isVisible()) add(widgetName(menu), menuItemLabel(a->text()));
    // The window is not among its own descendants, so its title and a menu's items were added
    // above. What the user typed or picked in fields is not collected, only captions and
    // descriptions.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || (!w->objectName().isEmpty() && except.contains(w->objectName()))) continue;
        add(widgetName(w) + QStringLiteral(" (accessible name)"), w->accessibleName());
        add(widgetName(w) + QStringLiteral(" (tool tip)"), w->toolTip());
        if (auto* b = qobject_cast<QAbstractButton*>(w)) add(widgetName(w), b->text());
        if (auto* g = qobject_cast<QGroupBox*>(w)) add(widgetName(w), g->title());
        if (auto* l = qobject_cast<QLabel*>(w)) add(widgetName(w), l->text());
        if (auto* bar = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < bar->count(); ++i) add(widgetName(w), bar->tabText(i));
        if (auto* tree = qobject_cast<QTreeView*>(w); tree && !tree->isHeaderHidden() && tree->model())
            for (int c = 0; c < tree->model()->columnCount(); ++c)
                if (!tree->isColumnHidden(c))
                    add(widgetName(w), tree->model()->headerData(c, Qt::Horizontal).toString());
    }
    return texts;
}

QString widgetName(const QWidget* widget) {
    const QString cls = QString::fromLatin1(widget->metaObject()->className());
    // An object name wins, so naming a widget keeps its fault lines stable when its text changes.
    // Otherwise a button marked "&Save" becomes QPushButton "Save", and a line edit just
    // QLineEdit, which several unnamed ones then share.
    if (!widget->objectName().isEmpty()) return widget->objectName();
    QString text;
    if (auto* b = qobject_cast<const QAbstractButton*>(widget))
        text = b->text();
    else if (auto* l = qobject_cast<const QLabel*>(widget))
        text = l->text();
    else if (auto* g = qobject_cast<const QGroupBox*>(widget))
        text = g->title();
    else if (widget->isWindow())
        text = widget->windowTitle();
    return text.isEmpty() ? cls : cls + QLatin1Char(' ') + quoted(withoutAccessKey(text));
}

}  // namespace quorvel::gui
