// The blocks the running screen and the floating status window build their displays from: the
// phase (a pill and what explains it) and the rows of the active destination.
#pragma once

#include <QString>

class QLayout;
class QWidget;

namespace Brantel {

class AppModel;

namespace StatusBlocks {

enum class Surface { popover, glance };

// Takes every widget out of `box`'s layout (they go at once from the tree, and are deleted on
// the next turn of the event loop, so a button whose click rebuilt the block survives its click).
void clear(QWidget* box);
// Adds the phase pill and its detail for the model's phase to `layout` (children of `parent`).
void addPhase(QLayout& layout, QWidget* parent, AppModel& model, Surface surface);
// Adds "Storage" (provider title, " · ", bucket) and "Space used" when a destination is active.
void addDestinationRows(QLayout& layout, QWidget* parent, AppModel& model);
// The finish time of the status's last backup relative to now; empty without one.
QString lastBackupNote(const AppModel& model);
// The value of the "Storage" row for the model's active destination; empty without one.
QString storageValue(const AppModel& model);

}  // namespace StatusBlocks
}  // namespace Brantel
