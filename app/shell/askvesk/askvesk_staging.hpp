// The assistant's staged states for screenshots: the demo-state loader prepares one, and the next
// assistant window that is made takes it (read and reset), so exactly one window shows it. All
// access happens on the GUI thread.
#pragma once

#include <optional>
#include <vector>

#include "app/shell/askvesk/askvesk_model.hpp"

namespace Brantel {

struct SnapshotSeed;

namespace AskVeskSnapshotStaging {

// The prepared state, none at launch.
std::optional<AskVeskModel::DebugStaged>& prepared();
// Seeds 20, 21 and 22 prepare the answer (with `rows` and "I found 1 file in your backups:"),
// the not-found answer and the find lane with `rows`; every other seed clears the state.
void prepare(const SnapshotSeed& seed, std::vector<FileRow> rows);
// Stages a freshly made window model with the prepared state, if any, and takes it. After a
// find-lane state the model's stronger-model switch is off. Answers whether it staged.
bool stageNewWindowModel(AskVeskModel& model);

}  // namespace AskVeskSnapshotStaging
}  // namespace Brantel
