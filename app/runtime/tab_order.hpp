// The order Tab takes through a window's controls. Qt's follows the order the widgets were made
// in, which is not the order a person reads them when a screen makes some of its controls later
// (a table's row buttons, a list's rows rebuilt after the controls below them).
#pragma once

class QWidget;

namespace BrantelRuntime {

// Puts the controls inside `root` that Tab stops at in the order a person reads them, by where
// they stand now: line by line from the top (controls whose heights overlap share a line), each
// line from the left. Their place in the window's chain, among the controls outside `root`, is the
// place the first of them had: the window's first stops where none outside `root` comes before
// them, so that Tab from no focus reaches the first of them.
void orderTabByReading(QWidget* root);
// The same once the controls made now are laid out (at the event loop's next turn).
void orderTabByReadingLater(QWidget* root);
// Puts the controls inside `root` that Tab stops at in the order of its widgets, each block's own
// before the next block's: depth first, the children of each widget in the order they became its
// children. For a screen whose blocks stand in the order they were made and whose controls are
// made again later (they would otherwise come after every control made before them). Needs no
// layout: it holds while the screen is hidden.
void orderTabByMaking(QWidget* root);
// Keeps `root` so: ordered now, and again whenever Tab or Shift+Tab is about to move the focus in
// its window or the first control of a part of that window is looked for (orderKeptTabs), so that
// controls made again later, its own or those of a block it holds, keep their block's place.
void keepTabByMaking(QWidget* root);
// Orders every root of `window` that keeps its order by making.
void orderKeptTabs(QWidget* window);

}  // namespace BrantelRuntime
