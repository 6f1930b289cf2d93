#pragma once
// Access keys (Alt + an underlined letter) for a window's buttons, labels
// with a buddy and tabs, unique in the window as desktop dialogs give them.
// A text that marks its own key ("&Search") keeps it; every other one gets
// the first free letter that starts one of its words, else any free letter,
// so that texts from a string table or a language module get keys too. The
// pages of a tab widget are shown one at a time: each page shares the keys of
// what lies outside the tabs, not those of the other pages. Keys the window
// takes for shortcuts of its own (Alt + a letter) are left to them. Header
// only.
//
// A menu's items get keys the same way, unique within the menu (pressed
// without Alt while it is open); a submenu is a menu of its own.
#include <QAbstractButton>
#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QString>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace quorvel::gui {

// The key a text marks with "&" (lower case), or a null character.
inline QChar accessKeyOf(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return QChar();
}

// The text as shown, without its key mark ("&&" is one "&").
inline QString withoutAccessKey(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// The letter of a shortcut Alt + a letter (lower case), or a null character.
inline QChar altLetterOf(const QShortcut& shortcut) {
    const QKeySequence keys = shortcut.key();
    if (keys.count() != 1 || keys[0].keyboardModifiers() != Qt::AltModifier) return QChar();
    const QString letter = QKeySequence(keys[0].key()).toString();
    return letter.size() == 1 && letter[0].isLetterOrNumber() ? letter[0].toLower() : QChar();
}

// Whether a text can mark a key (it has a letter or digit).
inline bool canTakeAccessKey(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

namespace accesskeys_detail {

// A text that takes a key: its place and how to read and change it.
struct Holder {
    std::function<QString()> text;
    std::function<void(const QString&)> setText;
};

inline void collect(QWidget* parent, std::vector<std::vector<Holder>>& pages, std::vector<Holder>& into) {
    for (QObject* o : parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || w->isWindow()) continue;
        if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            QTabBar* bar = tabs->tabBar();
            for (int i = 0; i < bar->count(); ++i)
                into.push_back({[bar, i] { return bar->tabText(i); },
                                [bar, i](const QString& t) { bar->setTabText(i, t); }});
            for (int i = 0; i < tabs->count(); ++i) {
                std::vector<Holder> page;
                collect(tabs->widget(i), pages, page);
                pages.push_back(std::move(page));
            }
            continue;
        }
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            if (!b->text().isEmpty())
                into.push_back({[b] { return b->text(); }, [b](const QString& t) { b->setText(t); }});
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            if (l->buddy() && !l->text().isEmpty() && l->textFormat() != Qt::RichText)
                into.push_back({[l] { return l->text(); }, [l](const QString& t) { l->setText(t); }});
        }
        collect(w, pages, into);
    }
}

inline std::set<QChar> markedKeys(const std::vector<Holder>& holders) {
    std::set<QChar> keys;
    for (const Holder& h : holders)
        if (QChar k = accessKeyOf(h.text()); !k.isNull()) keys.insert(k);
    return keys;
}

// Gives each holder without a key the first free letter (word starts first).
inline void assign(std::vector<Holder>& holders, std::set<QChar>& used) {
    used.merge(markedKeys(holders));
    for (const Holder& h : holders) {
        const QString text = h.text();
        if (!accessKeyOf(text).isNull() || text.contains(QLatin1Char('&'))) continue;
        qsizetype at = -1;
        for (int pass = 0; pass < 2 && at < 0; ++pass)
            for (qsizetype i = 0; i < text.size() && at < 0; ++i) {
                const bool wordStart = i == 0 || !text[i - 1].isLetterOrNumber();
                if (!text[i].isLetterOrNumber() || (pass == 0 && !wordStart)) continue;
                if (!used.count(text[i].toLower())) at = i;
            }
        if (at < 0) continue;
        used.insert(text[at].toLower());
        h.setText(text.left(at) + QLatin1Char('&') + text.mid(at));
    }
}

}  // namespace accesskeys_detail

// The part of a menu item's text that takes its key: the text before a tab
// (after it, the item's shortcut).
inline QString menuItemLabel(const QString& text) { return text.section(QLatin1Char('\t'), 0, 0); }

// Gives the window's buttons, buddied labels and tabs their keys (see above).
inline void giveAccessKeys(QWidget* window) {
    using namespace accesskeys_detail;
    std::set<QChar> shortcuts;
    for (const QShortcut* s : window->findChildren<QShortcut*>())
        if (QChar k = altLetterOf(*s); !k.isNull()) shortcuts.insert(k);
    std::vector<Holder> outer;
    std::vector<std::vector<Holder>> pages;
    collect(window, pages, outer);
    // What lies outside the tabs leaves the keys the pages mark themselves.
    std::set<QChar> used = shortcuts;
    for (const std::vector<Holder>& page : pages) used.merge(markedKeys(page));
    assign(outer, used);
    const std::set<QChar> shared = [&] {
        std::set<QChar> keys = shortcuts;
        keys.merge(markedKeys(outer));
        return keys;
    }();
    for (std::vector<Holder>& page : pages) {
        std::set<QChar> pageUsed = shared;
        assign(page, pageUsed);
    }
}

// Gives the menu's items, and its submenus' items, their keys (see above).
inline void giveMenuAccessKeys(QMenu* menu) {
    using namespace accesskeys_detail;
    std::vector<Holder> items;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || a->text().isEmpty()) continue;
        if (QMenu* sub = a->menu()) giveMenuAccessKeys(sub);
        items.push_back({[a] { return menuItemLabel(a->text()); },
                         [a](const QString& t) { a->setText(t + a->text().mid(menuItemLabel(a->text()).size())); }});
    }
    std::set<QChar> used;
    assign(items, used);
}

}  // namespace quorvel::gui
