// What the daemon checks of its data root before it serves from it (or writes anything there):
// the data root and every folder and file in it belong to the daemon's own account and no other
// account can write them, and no other account can write a folder on the road to it, so nobody
// else can plant a control token, a share folder or anything the daemon reads back. Of the road,
// a shared folder with the sticky bit (such as /tmp) is allowed for a daemon that runs as an
// ordinary account, whose own folders there only it and root can replace; a daemon running as
// root keeps its data root below folders only root can write. Links on the road are followed
// once the folder holding them has passed. The control token is judged by its own loader, which
// replaces a token it did not write (control_token.hpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brantel_daemon::data_root_check {

struct Unsafe {
    std::filesystem::path path;
    std::string reason;  // "belongs to another account (uid 65534)"
    // "brantel: refusing to serve from ROOT: PATH REASON"
    std::string line(const std::filesystem::path& root) const;
};

// Nothing when the daemon, running as `self`, may serve from `root`. A data root that does not
// exist yet (nor folders above it) is fine: the daemon makes them itself. Nothing is changed.
std::optional<Unsafe> check(const std::filesystem::path& root, uid_t self);

}  // namespace brantel_daemon::data_root_check
