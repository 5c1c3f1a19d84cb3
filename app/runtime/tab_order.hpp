// The order Tab takes through a window's controls. Qt's follows the order the widgets were made
// in, which is not the order a person reads them when a screen makes some of its controls later
// (a table's row buttons, a list's rows rebuilt after the controls below them).
#pragma once

class QWidget;

namespace BrantelRuntime {

// Puts the controls inside `root` that Tab stops at in the order a person reads them, by where
// they stand now: line by line from the top (controls whose heights overlap share a line), each
// line from the left. Their place in the window's chain, among the controls outside `root`, is the
// place the first of them had.
void orderTabByReading(QWidget* root);
// The same once the controls made now are laid out (at the event loop's next turn).
void orderTabByReadingLater(QWidget* root);

}  // namespace BrantelRuntime
