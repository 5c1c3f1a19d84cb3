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
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <functional>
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
    const auto* b = qobject_cast<const QAbstractButton*>(w);
    if (b != nullptr && !b->text().isEmpty())
        s += " '" + b->text().toStdString() + "'";
    else if (!w->accessibleName().isEmpty())  // a row, a control without a title of its own
        s += " '" + w->accessibleName().toStdString() + "'";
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

// Where the desktop's next key goes now: to the open popup's focused control (or the popup),
// else to the focused control, else to the active window.
inline QWidget* keyTarget() {
    if (QWidget* popup = QApplication::activePopupWidget())
        return popup->focusWidget() != nullptr ? popup->focusWidget() : popup;
    if (QWidget* w = QApplication::focusWidget()) return w;
    return QApplication::activeWindow();
}

// How a desktop sends the repeats of a key held down.
enum class Repeats {
    // Presses flagged as repeats, no release between (macOS, Windows).
    flagged,
    // A release and a press, both flagged: X11 as Qt reads it when the press came with the release.
    flaggedPairs,
    // A release and a press with the one time the X server gave both, neither flagged: X11 as Qt
    // reads it when the press came in a later read than the release.
    xPairs,
    // Presses neither flagged nor released between (an X server asked for detectable repeats).
    unflaggedPresses,
};
inline constexpr Repeats kEveryRepeats[] = {Repeats::flagged, Repeats::flaggedPairs,
                                            Repeats::xPairs, Repeats::unflaggedPresses};
inline const char* nameOf(Repeats r) {
    switch (r) {
        case Repeats::flagged: return "flagged presses";
        case Repeats::flaggedPairs: return "flagged releases and presses";
        case Repeats::xPairs: return "X11's unflagged releases and presses";
        case Repeats::unflaggedPresses: return "unflagged presses";
    }
    return "";
}

// The keys that press a focused button, each with the modifier it comes with.
struct PressKey {
    Qt::Key key;
    Qt::KeyboardModifier modifier;
};
inline constexpr PressKey kPressKeys[] = {{Qt::Key_Return, Qt::NoModifier},
                                          {Qt::Key_Enter, Qt::KeypadModifier},
                                          {Qt::Key_Space, Qt::NoModifier}};

// The keyboard's clock, in milliseconds, as a desktop stamps its key events.
inline ulong& keyboardClock() {
    static ulong now = 100000;
    return now;
}

// One key event from the keyboard, as the desktop delivers it to `at`: stamped with `time` and a
// scan code of the key's own; a press offered as a shortcut first.
inline void sendKey(QWidget* at, bool press, Qt::Key key, Qt::KeyboardModifiers modifier,
                    bool flagged, ulong time) {
    const char ascii = QTest::keyToAscii(key);
    const QString text = ascii ? QString(QLatin1Char(ascii)) : QString();
    const auto scan = static_cast<quint32>(9 + (key & 0xff));
    QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, key, modifier, scan, 0, 0, text,
                flagged);
    e.setTimestamp(time);
    QSpontaneKeyEvent::setSpontaneous(&e);
    if (!press || !qt_sendShortcutOverrideEvent(at, time, key, modifier, text, flagged))
        QApplication::instance()->notify(at, &e);
    settle();
}

// A key held down, as the desktop sends it: `pressKey` once, as it goes down, on `at`; then
// `repeatKey` sends its repeats in the way `repeats` says, each where the keyboard is by then (a
// popover or question the press opened has it); `releaseKey` lets it go there.
inline void pressKey(QWidget* at, Qt::Key key, Qt::KeyboardModifiers modifier = Qt::NoModifier) {
    keyboardClock() += 500;
    sendKey(at, true, key, modifier, false, keyboardClock());
}
inline void repeatKey(Qt::Key key, int repeats, Qt::KeyboardModifiers modifier = Qt::NoModifier,
                      Repeats how = Repeats::flagged) {
    for (int i = 0; i < repeats; ++i) {
        settle();
        // The first repeat after the desktop's delay, the others at its rate.
        keyboardClock() += i == 0 ? 250 : 33;
        const ulong now = keyboardClock();
        const bool flagged = how == Repeats::flagged || how == Repeats::flaggedPairs;
        if (how == Repeats::flaggedPairs || how == Repeats::xPairs) {
            if (QWidget* at = keyTarget()) sendKey(at, false, key, modifier, flagged, now);
        }
        QWidget* at = keyTarget();
        if (at == nullptr) return;
        sendKey(at, true, key, modifier, flagged, now);
    }
}
inline void releaseKey(Qt::Key key, Qt::KeyboardModifiers modifier = Qt::NoModifier) {
    keyboardClock() += 20;
    if (QWidget* at = keyTarget()) sendKey(at, false, key, modifier, false, keyboardClock());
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

// Tab (`forward`) or Shift+Tab in `window` from where its focus is until `target` holds it (at
// most 40 presses); whether it does.
inline bool tabTo(QWidget* window, QWidget* target, bool forward = true) {
    for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i) {
        QWidget* now = QApplication::focusWidget();
        QWidget* at = now != nullptr && now->window() == window ? now : window;
        if (forward)
            QTest::keyClick(at, Qt::Key_Tab);
        else
            QTest::keyClick(at, Qt::Key_Backtab, Qt::ShiftModifier);
        settle();
    }
    return QApplication::focusWidget() == target;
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

// How well `stop`, holding the focus as it came to it, shows that it has it: the ring's contrast
// (ringContrast) between a picture of `window` as it is and one with the focus taken away, in the
// rim of the stop and `margin` pixels round it (not what a field shows inside its rim). The focus
// goes back to the stop afterwards, as Tab brings it.
inline double ringNow(QWidget* window, QWidget* stop, int margin = 3) {
    settle();
    QTest::qWait(20);
    QImage focused = window->grab().toImage();
    stop->clearFocus();
    settle();
    const QImage plain = window->grab().toImage();
    stop->setFocus(Qt::TabFocusReason);
    settle();
    const QRect box(stop->mapTo(window, QPoint(0, 0)), stop->size());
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
// read, but that each `control` of `readWith` comes right after its `after` (a field's link, on
// the line above the field, read with it). Returns the stops, for the caller's further checks.
struct ReadWith {
    QWidget* control;
    QWidget* after;
};
inline std::vector<QPointer<QWidget>> expectWalkedRound(
    QWidget* window, QWidget* pane = nullptr, const std::vector<QWidget*>& unreached = {},
    const std::vector<ReadWith>& readWith = {}) {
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
    const auto at = [&](const QWidget* w) {
        return std::find(forward.stops.begin(), forward.stops.end(), w) - forward.stops.begin();
    };
    for (const ReadWith& with : readWith)
        EXPECT_EQ(at(with.control), (at(with.after) + 1) % std::ssize(forward.stops))
            << nameOf(with.control) << " is not read right after " << nameOf(with.after) << ": "
            << order;
    const auto readWithOther = [&](const QWidget* w) {
        return std::any_of(readWith.begin(), readWith.end(),
                           [w](const ReadWith& with) { return with.control == w; });
    };
    // From the stop a person reads first (the walk starts wherever the window's focus was).
    std::vector<QWidget*> read;
    for (const auto& stop : forward.stops)
        if ((pane == nullptr || pane->isAncestorOf(stop)) && !readWithOther(stop))
            read.push_back(stop);
    const auto first = std::min_element(read.begin(), read.end(), [&](QWidget* a, QWidget* b) {
        return readsAfter(window, a, b) && !readsAfter(window, b, a);
    });
    if (first != read.end()) std::rotate(read.begin(), first, read.end());
    for (size_t i = 1; i < read.size(); ++i)
        EXPECT_TRUE(readsAfter(window, read[i - 1], read[i]))
            << nameOf(read[i]) << " comes after " << nameOf(read[i - 1]) << ": " << order;
    return forward.stops;
}

// One key pressed on one stop of a window made afresh for it: what ran. `ran` holds, in order, the
// buttons of the window the key pressed ("pressed <name>"), the windows it opened ("opened
// <name>"), then what the caller noted.
struct KeyOnStop {
    std::string stop;
    // The stop is a push or tool button; a check box or radio button.
    bool button = false;
    bool toggle = false;
    // Reached by Shift+Tab, not by Tab.
    bool backwards = false;
    Qt::Key key = Qt::Key_unknown;
    std::vector<std::string> ran;
    // The key closed (hid) the window.
    bool closed = false;

    std::string what() const {
        return stop + (backwards ? " (Shift+Tab)" : " (Tab)") + ", " +
               QKeySequence(key).toString().toStdString() + ": " + join(ran);
    }
    static std::string join(const std::vector<std::string>& parts) {
        std::string s;
        for (const auto& p : parts) s += (s.empty() ? "" : "; ") + p;
        return s.empty() ? "nothing" : s;
    }
    // What ran of one kind ("pressed", "opened" or a word of the caller's), the word taken off.
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& r : ran)
            if (r.rfind(kind + " ", 0) == 0) out.push_back(r.substr(kind.size() + 1));
        return out;
    }
};

// Return, Enter, Space and Escape on every stop of the window `open` makes, reached by Tab from no
// focus and again by Shift+Tab: each press on a window of its own, made by `open` (shown and
// active; it owns what it shows), walked to the stop, pressed, and then given to `dispose` (none
// where it was deleted as it closed).
// Windows the key opened, and any modal loop they run (an alert, a menu), are closed at once.
// `noted` is emptied before each press; what the caller's recorders put there, and `after` once
// the key has run (with the window), goes into `ran` after the window's own record.
template <class Open, class Dispose>
std::vector<KeyOnStop> pressEveryKeyOnEveryStop(Open open, Dispose dispose,
                                                std::vector<std::string>& noted,
                                                const std::function<void(QWidget*)>& after = {}) {
    std::vector<KeyOnStop> out;
    std::vector<std::string> names;
    // Every walk starts as the window settles with no control focused.
    const auto fromNothing = [](QWidget* window) {
        if (QWidget* f = QApplication::focusWidget(); f != nullptr && f->window() == window)
            f->clearFocus();
        settle();
    };
    {
        QWidget* window = open();
        fromNothing(window);
        const KeyboardWalk walk = walkKeyboard(window, true);
        for (const auto& stop : walk.stops) names.push_back(nameOf(stop));
        dispose(window);
        settle();
    }
    const int count = static_cast<int>(names.size());
    for (bool backwards : {false, true})
        for (int i = 0; i < count; ++i)
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape}) {
                KeyOnStop press;
                press.stop = names[i];
                press.backwards = backwards;
                press.key = key;
                QWidget* window = open();
                // A window deleted as it closes (a popover) is gone once the key has run.
                QPointer<QWidget> shown = window;
                fromNothing(window);
                QWidget* reached = nullptr;
                for (int n = 0; n < (backwards ? count - i : i + 1); ++n) {
                    QWidget* now = QApplication::focusWidget();
                    QWidget* target = now != nullptr && now->window() == window ? now : window;
                    if (backwards)
                        QTest::keyClick(target, Qt::Key_Backtab, Qt::ShiftModifier);
                    else
                        QTest::keyClick(target, Qt::Key_Tab);
                    settle();
                    reached = QApplication::focusWidget();
                }
                EXPECT_EQ(nameOf(reached), names[i]) << "the walk went another way";
                if (reached == nullptr || nameOf(reached) != names[i]) {
                    dispose(window);
                    continue;
                }
                press.button = qobject_cast<QPushButton*>(reached) != nullptr ||
                               qobject_cast<QToolButton*>(reached) != nullptr;
                press.toggle = qobject_cast<QCheckBox*>(reached) != nullptr ||
                               qobject_cast<QRadioButton*>(reached) != nullptr;
                std::vector<std::string> pressed;
                QObject watch;
                for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
                    QObject::connect(
                        b, &QAbstractButton::clicked, &watch,
                        [&pressed, name = nameOf(b)] { pressed.push_back("pressed " + name); });
                QWidgetList before;
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible()) before << w;
                std::vector<std::string> opened;
                // A window the key opens that runs a loop of its own (an alert, a menu) is
                // noted and closed from inside that loop.
                QTimer closer;
                QObject::connect(&closer, &QTimer::timeout, &watch, [&] {
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (w->isVisible() && !before.contains(w) && w != window) {
                            opened.push_back("opened " + nameOf(w));
                            w->close();
                        }
                });
                closer.start(0);
                noted.clear();
                QTest::keyClick(reached, key);
                settle();
                closer.stop();
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && !before.contains(w) && w != window) {
                        opened.push_back("opened " + nameOf(w));
                        w->close();
                    }
                if (after) after(shown);
                press.ran = pressed;
                press.ran.insert(press.ran.end(), opened.begin(), opened.end());
                press.ran.insert(press.ran.end(), noted.begin(), noted.end());
                press.closed = shown.isNull() || !shown->isVisible();
                out.push_back(press);
                dispose(shown.data());
                settle();
            }
    return out;
}

// The common rule for what a key on a stop may run: on a push or tool button, Return, Enter and
// Space press that button and no other (or open its menu); on a check box or radio button, Space
// presses it and Return and Enter press nothing; on any other stop none of the three presses a
// button. Escape presses no button but `escapeButton` (none: no button at all), and closes the
// window where `escapeCloses`.
inline void expectKeysDoWhatTheStopsSay(const std::vector<KeyOnStop>& presses,
                                        const std::string& escapeButton, bool escapeCloses) {
    EXPECT_FALSE(presses.empty());
    for (const KeyOnStop& p : presses) {
        SCOPED_TRACE(p.what());
        const auto pressed = p.of("pressed");
        if (p.key == Qt::Key_Escape) {
            for (const auto& b : pressed) EXPECT_EQ(b, escapeButton) << "Escape pressed a button";
            EXPECT_EQ(p.closed, escapeCloses);
            continue;
        }
        const bool presses = p.button || (p.toggle && p.key == Qt::Key_Space);
        // A button with a menu may open its menu as it is pressed (the key's release then
        // falls to the menu).
        const auto opened = p.of("opened");
        const bool menu = p.button && !opened.empty() && opened.front().rfind("QMenu", 0) == 0;
        if (menu && pressed.empty()) continue;
        EXPECT_EQ(pressed, presses ? std::vector<std::string>{p.stop} : std::vector<std::string>{});
    }
}

}  // namespace BrantelRuntime::Testing
