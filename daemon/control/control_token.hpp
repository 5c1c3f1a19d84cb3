// The control token file "control-token" in the data root: the secret every control request but
// GET /health must carry. Root creates it once; it is then readable by root and by the desktop
// user who set Brantel up (BRANTEL_DESKTOP_USER, written by the installer) and by nobody else:
// the file belongs to that user with mode 0600, and the data root (0750, root's) lets that user
// pass through by a search-only entry in its access list, without listing it. Without that
// setting, or when it names no local account, the file stays root's alone. A file this daemon did
// not write so (another owner, another mode, not a regular file, a link) is never trusted: a
// fresh token replaces it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brantel_daemon::control {

inline constexpr std::string_view kTokenFile = "control-token";
inline constexpr const char* kDesktopUserVariable = "BRANTEL_DESKTOP_USER";

// BRANTEL_DESKTOP_USER when it counts.
std::optional<std::string> desktop_user();

// The token in `data_root`: the trimmed text of a file this daemon wrote (`foreign_token`), else
// a new random one written durably in its place. Nothing when no new token could be made and
// stored. Mode, owner and the data root's grant are (re)applied either way.
std::optional<std::string> load_or_create_token(const std::filesystem::path& data_root,
                                                const std::optional<std::string>& desktop_user);

// Why the file at `path` is not a token file this daemon wrote, or nothing when it is (or when
// there is none): a regular file with one name, mode 0600, belonging to the daemon's own account
// or to the desktop user's, the one it is handed to.
std::optional<std::string> foreign_token(const std::filesystem::path& path,
                                         const std::optional<std::string>& desktop_user);

// Gives the token file (mode 0600) to the desktop user's account and lets that user through the
// data root; without a user that resolves, the file goes back to root and a warning says so.
void share_control_token(const std::filesystem::path& path,
                         const std::optional<std::string>& desktop_user);

// The token cache: the first call loads or creates the file, every later call returns the same
// result (the token, or that there is none).
class TokenCache {
  public:
    std::optional<std::string> get(const std::filesystem::path& data_root,
                                   const std::optional<std::string>& desktop_user);

  private:
    std::mutex mu_;
    bool set_ = false;
    std::optional<std::string> token_;
};

}  // namespace brantel_daemon::control
