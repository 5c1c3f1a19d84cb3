// What a person who uses only the keyboard meets in a window: the stops that Tab (or Shift+Tab)
// takes the focus to, pressed from wherever the focus is until it comes round to the first stop
// again; whether it got stuck on the way; and whether each stop shows that it has the focus.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <string>
#include <vector>

#include "app/runtime/testing/pixel_contrast.hpp"

namespace BrantelRuntime::Testing {

struct KeyboardWalk {
    std::vector<QPointer<QWidget>> stops;
    // The focus came back to the first stop.
    bool cycled = false;
    // A press left the focus where it was, on a stop other than the first: it cannot leave.
    bool trapped = false;
};

// A widget as a test names it: its class and object name.
inline std::string nameOf(const QWidget* w) {
    if (w == nullptr) return "(none)";
    std::string s = w->metaObject()->className();
    if (!w->objectName().isEmpty()) s += " \"" + w->objectName().toStdString() + "\"";
    if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty())
        s += " '" + b->text().toStdString() + "'";
    return s;
}

inline std::string namesOf(const std::vector<QPointer<QWidget>>& stops) {
    std::string s;
    for (const auto& w : stops) s += (s.empty() ? "" : " → ") + nameOf(w);
    return s;
}

inline void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// Presses Tab (`forward`) or Shift+Tab in `window` at most `limit` times, from the focus it has
// (none: the window itself).
inline KeyboardWalk walkKeyboard(QWidget* window, bool forward, int limit = 60) {
    KeyboardWalk walk;
    for (int i = 0; i < limit; ++i) {
        QWidget* now = QApplication::focusWidget();
        QWidget* target = now != nullptr && now->window() == window ? now : window;
        if (forward)
            QTest::keyClick(target, Qt::Key_Tab);
        else
            QTest::keyClick(target, Qt::Key_Backtab, Qt::ShiftModifier);
        settle();
        QWidget* reached = QApplication::focusWidget();
        if (reached == nullptr || reached->window() != window) return walk;
        if (!walk.stops.empty() && reached == walk.stops.front()) {
            walk.cycled = true;
            return walk;
        }
        if (!walk.stops.empty() && reached == walk.stops.back()) {
            walk.trapped = true;
            return walk;
        }
        walk.stops.emplace_back(reached);
    }
    return walk;
}

// The controls of `window` a person can see and use: buttons, fields, boxes. Scroll bars are
// their areas' (the wheel and the focused content scroll them), a box's own line edit is the box's.
inline std::vector<QWidget*> visibleControls(QWidget* window) {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !w->isEnabled() || w->window() != window) continue;
        if (w->objectName().startsWith(QLatin1String("qt_"))) continue;
        const QWidget* up = w->parentWidget();
        if (qobject_cast<QLineEdit*>(w) &&
            (qobject_cast<const QAbstractSpinBox*>(up) || qobject_cast<const QComboBox*>(up)))
            continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
            qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
            qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w))
            out.push_back(w);
    }
    return out;
}

// How well the stop `stop` shows its focus: the ring's contrast (ringContrast) between a picture
// of `window` with the focus away from it and one with the keyboard's focus on it, in the rim of
// the stop (of its current row, for a list) and `margin` pixels round it. What a focused control
// shows inside its rim (a field's text, selected when Tab reaches it, and its cursor) is no mark
// of the focus and does not count. The focus comes as Tab brings it, or as Shift+Tab does
// (`reason` Qt::BacktabFocusReason).
inline double focusMarkOf(QWidget* window, QWidget* stop, int margin = 3,
                          Qt::FocusReason reason = Qt::TabFocusReason) {
    if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
    // In view, as Tab brings it into view in an area that scrolls.
    for (QWidget* up = stop->parentWidget(); up != nullptr; up = up->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(up)) area->ensureWidgetVisible(stop);
    settle();
    const QImage plain = window->grab().toImage();
    // As a Tab press leaves it: the window knows the focus moved from the keyboard.
    window->setAttribute(Qt::WA_KeyboardFocusChange);
    stop->setFocus(reason);
    settle();
    QTest::qWait(20);
    QImage focused = window->grab().toImage();
    QRect box(stop->mapTo(window, QPoint(0, 0)), stop->size());
    if (auto* view = qobject_cast<QAbstractItemView*>(stop);
        view && view->currentIndex().isValid()) {
        const QRect row = view->visualRect(view->currentIndex());
        box = QRect(view->viewport()->mapTo(window, row.topLeft()), row.size());
    }
    const QRect core = box.adjusted(6, 6, -6, -6);
    if (core.isValid()) {
        QPainter p(&focused);
        p.drawImage(core.topLeft(), plain.copy(core));
    }
    return ringContrast(focused, plain, box.adjusted(-margin, -margin, margin, margin));
}

// Whether `later` comes after `earlier` as a person reads the window: on the same line (their
// heights overlap) further right, else lower down.
inline bool readsAfter(QWidget* window, QWidget* earlier, QWidget* later) {
    const QRect a(earlier->mapTo(window, QPoint(0, 0)), earlier->size());
    const QRect b(later->mapTo(window, QPoint(0, 0)), later->size());
    const bool sameLine = a.top() < b.bottom() && b.top() < a.bottom();
    return sameLine ? b.left() >= a.right() - 2 : b.top() >= a.top();
}

// Tab, from no focus, round `window`: it comes back to its first stop and never sticks; Shift+Tab
// goes the same way back; every control a person can see there is a stop (but those in
// `unreached`); the stops inside `pane` (none: the whole window) follow each other as they are
// read. Returns the stops, for the caller's further checks.
inline std::vector<QPointer<QWidget>> expectWalkedRound(
    QWidget* window, QWidget* pane = nullptr, const std::vector<QWidget*>& unreached = {}) {
    if (QWidget* f = QApplication::focusWidget(); f != nullptr && f->window() == window)
        f->clearFocus();
    settle();
    const KeyboardWalk forward = walkKeyboard(window, true);
    const std::string order = namesOf(forward.stops);
    EXPECT_FALSE(forward.trapped) << "Tab stuck on " << nameOf(forward.stops.back()) << ": "
                                  << order;
    EXPECT_TRUE(forward.cycled) << order;
    EXPECT_FALSE(forward.stops.empty());
    KeyboardWalk backward = walkKeyboard(window, false);
    EXPECT_FALSE(backward.trapped) << "Shift+Tab stuck: " << namesOf(backward.stops);
    std::reverse(backward.stops.begin(), backward.stops.end());
    EXPECT_EQ(namesOf(backward.stops), order) << "Shift+Tab goes another way";
    const auto stopped = [&](const QWidget* w) {
        return std::find(forward.stops.begin(), forward.stops.end(), w) != forward.stops.end();
    };
    for (QWidget* control : visibleControls(window)) {
        if (std::find(unreached.begin(), unreached.end(), control) != unreached.end()) continue;
        // A radio button of an exclusive group is one stop with the others of its group: the
        // arrow keys move between them.
        if (auto* radio = qobject_cast<QRadioButton*>(control)) {
            bool groupStopped = false;
            for (QRadioButton* other : radio->parentWidget()->findChildren<QRadioButton*>(
                     QString(), Qt::FindDirectChildrenOnly))
                if (other->autoExclusive() && radio->autoExclusive() && stopped(other))
                    groupStopped = true;
            if (radio->group() != nullptr)
                for (QAbstractButton* other : radio->group()->buttons())
                    if (stopped(other)) groupStopped = true;
            if (groupStopped) continue;
        }
        EXPECT_TRUE(stopped(control)) << nameOf(control) << " is never reached: " << order;
    }
    // From the stop a person reads first (the walk starts wherever the window's focus was).
    std::vector<QWidget*> read;
    for (const auto& stop : forward.stops)
        if (pane == nullptr || pane->isAncestorOf(stop)) read.push_back(stop);
    const auto first = std::min_element(read.begin(), read.end(), [&](QWidget* a, QWidget* b) {
        return readsAfter(window, a, b) && !readsAfter(window, b, a);
    });
    if (first != read.end()) std::rotate(read.begin(), first, read.end());
    for (size_t i = 1; i < read.size(); ++i)
        EXPECT_TRUE(readsAfter(window, read[i - 1], read[i]))
            << nameOf(read[i]) << " comes after " << nameOf(read[i - 1]) << ": " << order;
    return forward.stops;
}

}  // namespace BrantelRuntime::Testing
