/*
 * Builds role buttons whose colours come from functions of the widget, so they can be looked up
 * for its current palette and theme store.
 */
#include "app/shell/ui/kit_button.hpp"

#include <QWidget>

#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {

namespace {

// A widget for which Themed::of finds nothing falls back to the shared store, so a colour can
// still be resolved.
ThemeStore& storeOf(const QWidget* w) {
    if (const Themed* t = Themed::of(w)) return t->store();
    return ThemeStore::shared();
}

}  // namespace

BrantelRuntime::RoleButton::Colors kitButtonColors() {
    // Filled by position: the order of these functions must match the fields of Colors.
    return {
        [](const QWidget* w) { return w->palette().color(QPalette::Active, QPalette::Highlight); },
        [](const QWidget* w) {
            return w->palette().color(QPalette::Active, QPalette::HighlightedText);
        },
        [](const QWidget* w) { return storeOf(w).theme().accentText().resolve(w); },
        [](const QWidget* w) { return Surfaces::failure().resolve(w); },
    };
}

BrantelRuntime::RoleButton* kitButton(ButtonRole role, const QString& title, QWidget* parent,
                                      BrantelRuntime::TextStyle style) {
    auto* b = new BrantelRuntime::RoleButton(role, title, kitButtonColors(), parent);
    b->setFont(BrantelRuntime::font(style));
    return b;
}

}  // namespace Brantel
