// How the keyboard meets buttons everywhere in the application.
//  - With the focus on a button (the kit's, or a plain push or tool button), Return and Enter
//    press it, as Space does, before any shortcut of its window or the window's default button
//    may take the key. On a focused check box or radio button they press nothing, neither the
//    box nor another control. A window's or a sheet's default press (a Return shortcut, its
//    default button) therefore happens only while no button holds the focus: the key never does
//    what another control says.
//  - A key held down presses once (Return and Enter as they go down, Space as it is let go, or
//    at its first repeat where the desktop sends repeats as releases and new presses, as X11
//    does), as a desktop's buttons do: its repeats press nothing (Return, Enter and Escape
//    nowhere, Space nowhere but as a text field's text), so neither the focused control nor a
//    window's default press or dismissal acts twice. The repeats of a key act only in the window
//    it went down in: a popover, a sheet's window or a question that opened while the key was held
//    takes none of them, nor does the window under one the key closed. The first press that
//    counts there is a new one. A repeat is known however the desktop sends it: flagged as one,
//    as a release and a press the keyboard gives one time, or as a press with no release before
//    it at the pace of repeats; a press after a real release is a new one, however quickly a
//    finger makes it, and so is one after another key, a click or a pause where the key's release
//    never came (its press closed the window it went down in).
//  - Tab and Shift+Tab enter a group of exclusive radio buttons on its checked one: the group is
//    one stop, the button that says what is chosen, so Space there changes nothing. Screens that
//    keep their order by making (tab_order.hpp) are put in order first.
#pragma once

class QKeyEvent;
class QWidget;

namespace BrantelRuntime {

// Return or Enter, with no modifier but the keypad's: the key that presses.
bool isReturnKey(const QKeyEvent* e);

// A control that takes typed text: an editable line or text field, a spin box.
bool isTextField(const QWidget* w);

// In each exclusive radio group of `window` that has a checked button, only that button takes Tab
// (where the group takes Tab at all). Done before every Tab and Shift+Tab; what looks for a
// window's stops otherwise does it first.
void offerCheckedRadios(QWidget* window);

// Puts that behaviour in place for the application: the first call installs it, later calls do
// nothing. The kit's buttons and themed windows call it as they are made.
void ensureButtonKeys();

}  // namespace BrantelRuntime
