/*
 * Switches the application between regular and accessory presence by looking at its visible titled
 * windows whenever one may have come or gone. arm() puts an event filter on the application object
 * and listens for focus changes; both end in update(), which looks at the windows afresh instead
 * of keeping a count, so extra calls do no harm. The policy should be set before arm(), whose
 * first update() does nothing without one.
 */
#include "app/shell/dock_presence.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
#include <QPointer>

namespace Brantel::DockPresence {
namespace {

using brantel_platform::Presence;

// The policy is borrowed, never deleted here: it must stay alive until another, or null, is set.
struct State {
    brantel_platform::ActivationPolicy* policy = nullptr;
    bool pinned = false;
};
State& state() {
    static State s;
    return s;
}

// The window observer: show, hide and close of top-level windows.
class WindowWatch final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::Close) {
            // The application's filter sees the events of all its objects, so children and
            // non-widgets are dropped here. At Close the window still counts as visible; the Hide
            // that follows an accepted close brings the change.
            if (auto* w = qobject_cast<QWidget*>(watched); w != nullptr && w->isWindow()) update();
        }
        return false;
    }
};

// Turns null when the application deletes the watcher, its child, so armed() never trusts a dead
// pointer.
QPointer<WindowWatch>& watch() {
    static QPointer<WindowWatch> w;
    return w;
}
QMetaObject::Connection& focusConnection() {
    static QMetaObject::Connection c;
    return c;
}

}  // namespace

void setPolicy(brantel_platform::ActivationPolicy* policy) {
    state().policy = policy;
}

brantel_platform::ActivationPolicy* policy() {
    return state().policy;
}

bool countsAsTitled(const QWidget* w) {
    if (w == nullptr || !w->isWindow() || !w->isVisible()) return false;
    const Qt::WindowFlags flags = w->windowFlags();
    const Qt::WindowType type = w->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen ||
        type == Qt::Desktop || type == Qt::Drawer)
        return false;
    if (flags.testFlag(Qt::FramelessWindowHint)) return false;
    if (type == Qt::Tool && !flags.testFlag(Qt::WindowTitleHint)) return false;
    return true;
}

bool anyWindowVisible() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (countsAsTitled(w)) return true;
    return false;
}

void update() {
    auto& s = state();
    if (s.pinned || s.policy == nullptr) return;
    const Presence wanted = anyWindowVisible() ? Presence::regular : Presence::accessory;
    if (s.policy->current() != wanted) s.policy->set(wanted);
}

void arm() {
    if (armed()) return;
    watch() = new WindowWatch(qApp);
    qApp->installEventFilter(watch());
    focusConnection() = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, watch(),
                                         [] { update(); });
    update();
}

bool armed() {
    return !watch().isNull();
}

void setPinnedBySnapshot(bool pinned) {
    state().pinned = pinned;
}

bool pinnedBySnapshot() {
    return state().pinned;
}

void resetForTesting() {
    if (watch()) {
        qApp->removeEventFilter(watch());
        QObject::disconnect(focusConnection());
        // Clears the guarded pointer, so arm() works again; the policy stays set.
        delete watch();
    }
    state().pinned = false;
}

}  // namespace Brantel::DockPresence
