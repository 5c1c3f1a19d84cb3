// DockPresence: the application lives in the tray. It shows as a regular application (task bar
// entry, window switcher) only while one of its titled windows is visible, and as an accessory
// the rest of the time. The launch arms it; every window that is shown calls update() right
// after showing it, and one application event filter (show, hide and close of top-level windows,
// focus-window changes) catches the rest, above all windows going away.
#pragma once

#include <QWidget>

#include "platform/desktop/activation_policy.hpp"

namespace Brantel::DockPresence {

// The policy port the rule sets (the launch installs the production one; tests a fake).
void setPolicy(brantel_platform::ActivationPolicy* policy);
brantel_platform::ActivationPolicy* policy();

// Registers the window observer once and applies the rule once.
void arm();
bool armed();
// Applies the rule now: regular while a titled window is visible, accessory otherwise; a policy
// already in force is not set again; nothing while pinned.
void update();
bool anyWindowVisible();
// Whether `w` counts for the rule: a visible top-level window with a title bar (not a popup, a
// tooltip, a splash, a frameless window or a tool panel without a title bar).
bool countsAsTitled(const QWidget* w);

// Set by the screenshot mode: the rule then never changes the policy.
void setPinnedBySnapshot(bool pinned);
bool pinnedBySnapshot();

// Tests: back to unarmed and unpinned (the observer is removed).
void resetForTesting();

}  // namespace Brantel::DockPresence
