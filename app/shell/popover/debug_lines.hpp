// Debug output for scripts (BRANTEL_DEBUG): what the popover, the floating status window, the
// welcome window and an alert show, printed as lines whenever it changes.
#pragma once

class QObject;

namespace Brantel::DebugLines {

// "TEXTS <screen>: a | b | …" for the open popover, "GLANCE: …" for the status window,
// "WELCOME: …" for the welcome window, "ALERT: …" for a message box on screen, and
// "AT <name> x y" with the screen position of the
// centre of each visible button of those windows. Runs while `owner` lives.
void watchWindows(QObject* owner);

}  // namespace Brantel::DebugLines
