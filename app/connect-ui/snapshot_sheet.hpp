// The sheet that the connect panel opens by itself when the screens are staged for screenshots.
#pragma once

namespace BrantelConnect {

enum class SnapshotSheet { branchSteps, guidedKeys };

}  // namespace BrantelConnect
