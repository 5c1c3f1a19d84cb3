// The application's state folder: "Brantel" in the user's XDG data folder. It holds the person's
// connection state and the application's sockets, so it is made private (0700). Without a data
// folder it is a per-user folder inside the temporary folder, used only when this user owns it.
#pragma once

#include <filesystem>
#include <optional>

namespace BrantelRuntime {

// The default state folder (not created).
std::filesystem::path defaultStateFolder();
// Creates `folder` and every missing parent with mode 0700 (the platform's one way to make the
// application's folders); true when it then is a folder of this user's own.
bool ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace BrantelRuntime
