// The application's own state folder (the place macOS calls Application Support): the one place
// where every state file of the desktop application lives.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace brantel_platform::app_folders {

// `BRANTEL_STATE_DIR` unchanged when it is set (a relative path stays relative to the current
// folder, links are not resolved); else "$XDG_DATA_HOME/Brantel" (when XDG_DATA_HOME is an
// absolute path), else "~/.local/share/Brantel", with symbolic links resolved.
std::filesystem::path state_dir();

// Creates `folder` and every missing folder above it, each new one with exactly 0700; an existing
// folder is left as it is. The error is the system's error number.
brantel_engine::Result<void, int> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace brantel_platform::app_folders
