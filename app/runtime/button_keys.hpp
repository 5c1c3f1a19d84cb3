// How the keyboard meets buttons everywhere in the application.
//  - With the focus on a button (the kit's, or a plain push or tool button), Return and Enter
//    press it, as Space does, before any shortcut of its window or the window's default button
//    may take the key. On a focused check box or radio button they press nothing, neither the
//    box nor another control. A window's or a sheet's default press (a Return shortcut, its
//    default button) therefore happens only while no button holds the focus: the key never does
//    what another control says.
//  - Tab and Shift+Tab enter a group of exclusive radio buttons on its checked one: the group is
//    one stop, the button that says what is chosen, so Space there changes nothing.
#pragma once

class QKeyEvent;
class QWidget;

namespace BrantelRuntime {

// Return or Enter, with no modifier but the keypad's: the key that presses.
bool isReturnKey(const QKeyEvent* e);

// In each exclusive radio group of `window` that has a checked button, only that button takes Tab
// (where the group takes Tab at all). Done before every Tab and Shift+Tab; what looks for a
// window's stops otherwise does it first.
void offerCheckedRadios(QWidget* window);

// Puts that behaviour in place for the application: the first call installs it, later calls do
// nothing. The kit's buttons and themed windows call it as they are made.
void ensureButtonKeys();

}  // namespace BrantelRuntime
