#include "app/runtime/keyboard_place.hpp"

#include <QVariant>
#include <QWidget>
#include <vector>

#include "app/runtime/button_keys.hpp"
#include "app/runtime/tab_order.hpp"

namespace BrantelRuntime::KeyboardPlace {
namespace {

constexpr const char* kHeld = "brantelKeyboardPlace";
constexpr const char* kKeyboard = "brantelKeyboardPlaceByKeys";

// Shown in its window, or about to be: hidden by no one, up to the window. (A widget made inside
// a shown parent shows at the event loop's next turn.)
bool stands(const QWidget* w) {
    for (const QWidget* a = w; a != nullptr && !a->isWindow(); a = a->parentWidget())
        if (a->isHidden() && a->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
    return true;
}

// A control Tab stops at, as the window stands.
bool isStop(const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) != 0 && w->isEnabled() && stands(w) &&
           w->focusProxy() == nullptr;
}

// The window's focus: where it is now, or where it goes back to once the window is active again.
QWidget* focusOf(const QWidget* w) {
    return w->window()->focusWidget();
}

// The control of `scope` Tab stops at named `name`, if any.
QWidget* named(QWidget* scope, const QString& name) {
    if (name.isEmpty()) return nullptr;
    for (QWidget* w : scope->findChildren<QWidget*>(name))
        if (isStop(w) && w->window() == scope->window()) return w;
    return nullptr;
}

// Whether a control of `scope` named `name` stands there disabled.
bool waiting(QWidget* scope, const QString& name) {
    if (name.isEmpty()) return false;
    for (QWidget* w : scope->findChildren<QWidget*>(name))
        if (!w->isEnabled() && stands(w) && w->window() == scope->window()) return true;
    return false;
}

// `scope` gives the focus it holds to `to`, as it came to the control it was on.
void handOn(QWidget* scope, QWidget* to) {
    const bool keyboard = scope->property(kKeyboard).toBool();
    scope->setProperty(kHeld, QVariant());
    scope->setProperty(kKeyboard, QVariant());
    give(to, keyboard);
}

}  // namespace

void hold(QWidget* scope) {
    if (scope == nullptr || holds(scope)) return;
    QWidget* focus = focusOf(scope);
    if (focus == nullptr || !scope->isAncestorOf(focus)) return;
    scope->setProperty(kHeld, focus->objectName());
    scope->setProperty(kKeyboard, scope->window()->testAttribute(Qt::WA_KeyboardFocusChange));
    scope->setFocus(Qt::OtherFocusReason);
}

bool holds(const QWidget* scope) {
    return scope != nullptr && scope->property(kHeld).isValid() && focusOf(scope) == scope;
}

void land(QWidget* scope, QWidget* to) {
    landBack(scope, Opener{to, QString()});
}

void landWithin(QWidget* scope, QWidget* around) {
    land(scope);
    if (!holds(scope) || around == nullptr || waiting(scope, scope->property(kHeld).toString()))
        return;
    QWidget* next = firstControl(around);
    if (next == nullptr || next == scope) return;
    handOn(scope, next);
}

Opener openerIn(const QWidget* scope) {
    QWidget* focus = focusOf(scope);
    if (focus == nullptr || !scope->isAncestorOf(focus)) return {};
    return {focus, focus->objectName()};
}

void landBack(QWidget* scope, const Opener& opener) {
    if (!holds(scope)) {
        if (scope != nullptr) scope->setProperty(kHeld, QVariant());
        return;
    }
    QWidget* to = opener.control;
    QWidget* target = to != nullptr && stands(to) ? firstControl(to) : nullptr;
    if (target == nullptr) target = named(scope, opener.name);
    const QString held = scope->property(kHeld).toString();
    if (target == nullptr) target = named(scope, held);
    // The control stands again but works, disabled ("Trying…"): the scope keeps the keyboard
    // until the control can take it.
    if (target == nullptr && waiting(scope, held)) return;
    if (target == nullptr) target = firstControl(scope);
    if (target == nullptr) return;
    handOn(scope, target);
}

QWidget* firstControl(QWidget* step) {
    if (step == nullptr) return nullptr;
    offerCheckedRadios(step->window());
    orderKeptTabs(step->window());
    if (isStop(step)) return step;
    QWidget* first = nullptr;
    // The focus chain is the order Tab takes, read from the window on, where Tab from no focus
    // starts: controls put in order stand where the first of them stood, which may be ahead of
    // `step` itself.
    QWidget* window = step->window();
    for (QWidget* w = window->nextInFocusChain(); w != nullptr && w != window;
         w = w->nextInFocusChain()) {
        if (!step->isAncestorOf(w) || !isStop(w)) continue;
        if (isTextField(w)) return w;
        if (first == nullptr) first = w;
    }
    return first;
}

void give(QWidget* to, bool keyboard) {
    if (to == nullptr) return;
    // A control made just now in a shown window shows now rather than at the next turn: a hidden
    // one would take no focus.
    std::vector<QWidget*> pending;
    for (QWidget* a = to; a != nullptr && !a->isWindow(); a = a->parentWidget())
        if (a->isHidden()) pending.push_back(a);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if ((*it)->parentWidget()->isVisible()) (*it)->show();
    if (keyboard) to->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    to->setFocus(keyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

}  // namespace BrantelRuntime::KeyboardPlace
