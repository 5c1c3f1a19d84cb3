// LoginItem: whether the application opens when the user logs in. On Linux desktops the login item
// is an XDG autostart entry, "brantel.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart); the entry names the running executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace BrantelKit {

class LoginItem {
  public:
    // The login-item states the interface distinguishes.
    enum class Status { notRegistered, enabled, requiresApproval, notFound, unknown };

    struct Paths {
        std::filesystem::path autostartDir;
        std::string executable;  // absolute path written into the entry
    };

    struct Error {
        std::string text;
    };

    static constexpr const char* kEntryName = "brantel.desktop";

    // The user's autostart folder and this process's executable.
    static Paths defaultPaths();
    // The autostart entry this process reads and writes.
    static std::filesystem::path entryPath();

    static Status status();
    static bool isEnabled() { return status() == Status::enabled; }
    static std::string statusText() { return statusText(status()); }
    static std::string statusText(Status s);

    // Writes (true) or removes (false) the autostart entry. Asking for the state the entry is
    // already in succeeds. The status is not read back.
    static brantel_engine::Result<void, Error> setEnabled(bool enabled);

    // Replaces the status source for all later reads; nothing restores the real one.
    static void setStatusProbeForTesting(std::function<Status()> probe);
    // Replaces the folder and executable; nothing restores the defaults.
    static void setPathsForTesting(std::optional<Paths> paths);
};

}  // namespace BrantelKit
