// The application's buttons outside the connection screens: one look per role (primary,
// secondary, plain, destructive), drawn in the colours of the window's theme when painted: the
// theme's accent and its ink for a primary button, the accent's text colour for a plain one, the
// failure colour for a destructive one.
#pragma once

#include <QString>

#include "app/runtime/role_button.hpp"
#include "app/runtime/text_styles.hpp"

class QWidget;

namespace Brantel {

using ButtonRole = BrantelRuntime::RoleButton::Role;

// The theme's colours for a button, picked from the window it is drawn in.
BrantelRuntime::RoleButton::Colors kitButtonColors();
// A button in `role` with `title`, in `style`.
BrantelRuntime::RoleButton* kitButton(
    ButtonRole role, const QString& title, QWidget* parent,
    BrantelRuntime::TextStyle style = BrantelRuntime::TextStyle::body);

}  // namespace Brantel
