// Debug output for scripts (BRANTEL_DEBUG): what the popover, the floating status window and the
// welcome window show, printed as lines whenever it changes.
#pragma once

class QObject;

namespace Brantel::DebugLines {

// "TEXTS <screen>: a | b | …" for the open popover, "GLANCE: …" for the status window,
// "WELCOME: …" for the welcome window, and "AT <name> x y" with the screen position of the
// centre of each visible button of those windows. Runs while `owner` lives.
void watchWindows(QObject* owner);

}  // namespace Brantel::DebugLines
