#include "app/runtime/button_keys.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QTextEdit>
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "app/runtime/tab_order.hpp"

namespace BrantelRuntime {
namespace {

const QString kName = QStringLiteral("brantel-button-keys");

// The buttons of the exclusive group `radio` is in: those of its button group, or its
// auto-exclusive siblings; none where it is in no exclusive group.
QList<QAbstractButton*> groupOf(QRadioButton* radio) {
    if (QButtonGroup* group = radio->group())
        return group->exclusive() ? group->buttons() : QList<QAbstractButton*>();
    QList<QAbstractButton*> out;
    if (!radio->autoExclusive() || radio->parentWidget() == nullptr) return out;
    for (auto* b : radio->parentWidget()->findChildren<QAbstractButton*>(
             QString(), Qt::FindDirectChildrenOnly))
        if (b->isCheckable() && b->autoExclusive() && b->group() == nullptr) out << b;
    return out;
}

// The keys held down, each with the window it went down in, and whether a press is a new one or
// a repeat of a held key, however the desktop sends repeats. Qt flags a repeat where the desktop
// does (macOS, Windows, Wayland) and, on X11, only where it finds the repeat's press already read
// with the release before it. Otherwise an X server's repeat reaches the application as a release
// and a new press, neither flagged, that carry the one time the server gave both; an X server
// asked for detectable repeats sends presses with no release between. So a press is a repeat when
// it is flagged, when it comes at the very time of the release of its key before it (or the next
// millisecond: a server that stamps the two one by one; a release from the keyboard, which names
// the key's scan code), or when its key was pressed and not let go and comes at the pace of
// repeats, nothing else pressed or clicked since. A real new press comes after a real release by
// the time a finger takes. A release does not forget where its key went down: the press that
// follows says whether the key was let go. A release may also never come: a press that closes
// its window (Escape on a popover, Return on an alert's button) has its release go to whatever
// window has the keyboard then, another program's. The next press of that key comes after other
// keys or a click, or after a pause no desktop leaves between repeats, and is a new one.
class HeldKeys {
  public:
    // A press of `e`'s key delivered in `window` (its shortcut override, the press itself, or the
    // same press offered to a parent): whether it is a repeat.
    bool pressed(const QKeyEvent& e, QWidget* window) {
        const Reading now{e.key(), e.timestamp(), e.isAutoRepeat()};
        if (!reading_ || !(*reading_ == now)) {
            reading_ = now;
            repeat_ = now.flagged || follows(e);
            // Every desktop repeats only the key pressed last: pressing another ends a repeat.
            if (!isModifier(e.key())) ++inputs_;
            Key& key = keys_[e.key()];
            key.held = true;
            key.pressedAt = e.timestamp();
            key.inputsAt = inputs_;
            if (e.nativeScanCode() != 0) key.scan = e.nativeScanCode();
            if (!repeat_) key.window = window;
        }
        return repeat_;
    }

    void released(const QKeyEvent& e) {
        reading_.reset();
        // Qt found the repeat's press with it: the key is still held.
        if (e.isAutoRepeat()) return;
        // The key under every name it went down as (a modifier let go first changes the name).
        for (auto& [name, key] : keys_)
            if (name == e.key() || (e.nativeScanCode() != 0 && key.scan == e.nativeScanCode())) {
                key.held = false;
                key.releasedAt = e.timestamp();
                key.releasedScan = e.nativeScanCode();
            }
    }

    // A mouse button went down: a key held meanwhile may still repeat, but one whose release
    // never came (see above) was let go.
    void clicked() { ++inputs_; }

    // The application lost the keyboard: a key it holds may be let go in another program's
    // window. The next press of such a key is a new one; where it went down is kept.
    void lost() {
        reading_.reset();
        for (auto& [name, key] : keys_)
            if (key.held) key = Key{key.window};
    }

    // The window `key` went down in; none where it went down before the application had the
    // keyboard, or in a window since deleted.
    QWidget* windowOf(int key) const {
        const auto at = keys_.find(key);
        return at == keys_.end() ? nullptr : at->second.window.data();
    }

  private:
    struct Key {
        QPointer<QWidget> window;
        bool held = false;
        ulong pressedAt = 0;  // its last press, repeats included
        std::uint64_t inputsAt = 0;  // `inputs_` then
        quint32 scan = 0;
        // The last release, when it came from the keyboard (a time, a scan code).
        ulong releasedAt = 0;
        quint32 releasedScan = 0;
    };
    struct Reading {
        int key;
        ulong time;
        bool flagged;
        bool operator==(const Reading&) const = default;
    };

    // The longest a desktop leaves between a key's presses while it repeats it: its delay before
    // the first repeat (X's default is 660 ms), or the time between two.
    static constexpr quint32 kRepeatGap = 1000;  // ms

    static bool isModifier(int key) {
        switch (key) {
            case Qt::Key_Shift:
            case Qt::Key_Control:
            case Qt::Key_Meta:
            case Qt::Key_Alt:
            case Qt::Key_AltGr:
            case Qt::Key_Super_L:
            case Qt::Key_Super_R:
            case Qt::Key_Hyper_L:
            case Qt::Key_Hyper_R:
            case Qt::Key_CapsLock:
            case Qt::Key_NumLock:
                return true;
            default:
                return false;
        }
    }

    // Whether the unflagged press `e` repeats its key: the key is still held, nothing else was
    // pressed or clicked since its last press and this one comes at the pace of repeats (both
    // presses from the keyboard, which times them), or its release came from the keyboard at this
    // press's time.
    bool follows(const QKeyEvent& e) const {
        const auto at = keys_.find(e.key());
        if (at == keys_.end() || e.timestamp() == 0) return false;
        const Key& key = at->second;
        if (key.held)
            return key.pressedAt != 0 && key.inputsAt == inputs_ &&
                   static_cast<quint32>(e.timestamp() - key.pressedAt) <= kRepeatGap;
        const auto after = static_cast<quint32>(e.timestamp() - key.releasedAt);
        return key.releasedScan != 0 && key.releasedAt != 0 && after <= 1 &&
               (e.nativeScanCode() == 0 || e.nativeScanCode() == key.releasedScan);
    }

    std::map<int, Key> keys_;
    // Presses of keys other than modifiers and mouse buttons pressed, so far.
    std::uint64_t inputs_ = 0;
    // The press being delivered, and what it was read as.
    std::optional<Reading> reading_;
    bool repeat_ = false;
};

class ButtonKeys final : public QObject {
  public:
    explicit ButtonKeys(QObject* parent) : QObject(parent) { setObjectName(kName); }

    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::ApplicationDeactivate) held_.lost();
        if (e->type() == QEvent::MouseButtonPress) held_.clicked();
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (e->type() == QEvent::KeyRelease) {
            held_.released(*static_cast<QKeyEvent*>(e));
            return false;
        }
        if (e->type() != QEvent::ShortcutOverride && e->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(e);
        if (held_.pressed(*key, widget->window()) && repeatIgnored(key, widget)) {
            // Claimed as a shortcut override, no shortcut takes it either.
            e->accept();
            return true;
        }
        if (e->type() == QEvent::KeyPress &&
            (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
            offerCheckedRadios(widget->window());
            orderKeptTabs(widget->window());
            return false;
        }
        // Only the button that holds its window's focus: a key passed up from a control inside
        // a button (none takes it) is that control's.
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (button == nullptr || !isReturnKey(key) || button->window()->focusWidget() != button)
            return false;
        // Claimed as a shortcut override, the key reaches the button before any shortcut.
        e->accept();
        if (e->type() == QEvent::KeyPress && button->isEnabled() &&
            qobject_cast<QCheckBox*>(button) == nullptr &&
            qobject_cast<QRadioButton*>(button) == nullptr)
            button->click();
        return true;
    }

  private:
    // A repeat of a held key does nothing where it would press or dismiss (Return, Enter and
    // Escape anywhere, Space outside a text field), nor outside the window it went down in (in
    // one that opened while it was held, in the one under a window it closed, in any where it
    // went down before the application had the keyboard).
    bool repeatIgnored(const QKeyEvent* key, QWidget* widget) const {
        if (isReturnKey(key) || isEscapeKey(key)) return true;
        if (isSpaceKey(key) && !isTextField(widget)) return true;
        return held_.windowOf(key->key()) != widget->window();
    }

    static bool isSpaceKey(const QKeyEvent* e) {
        return (e->key() == Qt::Key_Space || e->key() == Qt::Key_Select) &&
               (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    }

    static bool isEscapeKey(const QKeyEvent* e) {
        return e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier;
    }

    HeldKeys held_;
};

}  // namespace

// (Qt leaves a group's stop on the button focused last, or on the first of the group before any
// was: a button that is not the choice, where Space would change it.)
void offerCheckedRadios(QWidget* window) {
    for (QRadioButton* checked : window->findChildren<QRadioButton*>()) {
        if (!checked->isChecked()) continue;
        const QList<QAbstractButton*> group = groupOf(checked);
        const bool tabbed = std::any_of(group.begin(), group.end(), [](QAbstractButton* b) {
            return (b->focusPolicy() & Qt::TabFocus) != 0;
        });
        if (!tabbed) continue;
        for (QAbstractButton* b : group) {
            const int policy = b->focusPolicy();
            b->setFocusPolicy(static_cast<Qt::FocusPolicy>(b == checked ? policy | Qt::TabFocus
                                                                        : policy & ~Qt::TabFocus));
        }
    }
}

bool isReturnKey(const QKeyEvent* e) {
    return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
           (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool isTextField(const QWidget* w) {
    const auto* line = qobject_cast<const QLineEdit*>(w);
    if (line != nullptr) return !line->isReadOnly();
    return qobject_cast<const QTextEdit*>(w) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

void ensureButtonKeys() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr || app->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly) != nullptr)
        return;
    app->installEventFilter(new ButtonKeys(app));
}

}  // namespace BrantelRuntime
