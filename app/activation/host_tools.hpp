// Every tool the setup engine runs as root, gathered once: its name in the helper settings, the
// path it has here, and the time-out each caller gives it. The paths start at this system's
// defaults and may be replaced by the helper settings (tests point them at stand-in tools).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace BrantelActivation {

enum class HostTool : uint8_t {
    umount,     // unmounts a seed mount: [-f] MOUNTPOINT
    killall,    // ends the network-authentication agent (here: none runs, status 1)
    setpriv,    // runs a command as a logged-in user (in the user's session)
    tmutil,     // Time Machine's destination list ("destinationinfo")
    mountCifs,  // mounts the loopback share once, the password on standard input
    systemctl,  // the daemon's service unit: stop, disable, daemon-reload, enable, restart, show
    codesign,   // verifies the daemon's signature and reports its signing team
    sha256sum,  // digest of an installed executable (the first field of its output)
    install,    // places an executable with its mode and owner
    security,   // the keychain tool (rows of the SMB password)
    pkcheck,    // asks polkit whether a process may manage another account's setup
};

struct HostToolInfo {
    HostTool tool;
    std::string_view name;         // its key in the helper settings' "tools"
    std::string_view defaultPath;  // where it lives on this system
};

inline constexpr std::array<HostToolInfo, 11> kHostTools{{
    {HostTool::umount, "umount", "/usr/bin/umount"},
    {HostTool::killall, "killall", "/usr/bin/killall"},
    {HostTool::setpriv, "setpriv", "/usr/bin/setpriv"},
    {HostTool::tmutil, "tmutil", "/usr/local/libexec/brantel-helper/tmutil"},
    {HostTool::mountCifs, "mountCifs", "/usr/sbin/mount.cifs"},
    {HostTool::systemctl, "systemctl", "/usr/bin/systemctl"},
    {HostTool::codesign, "codesign", "/usr/local/libexec/brantel-helper/brantel-codesign"},
    {HostTool::sha256sum, "sha256sum", "/usr/bin/sha256sum"},
    {HostTool::install, "install", "/usr/bin/install"},
    {HostTool::security, "security", "/usr/local/libexec/brantel/security"},
    {HostTool::pkcheck, "pkcheck", "/usr/bin/pkcheck"},
}};

// The time-outs, in seconds, that the callers give each use of a tool.
namespace HostToolTimeouts {
inline constexpr double serviceStatus = 15;   // systemctl show
inline constexpr double serviceStop = 30;     // systemctl stop / disable (outcome ignored)
inline constexpr double serviceLoad = 30;     // systemctl daemon-reload / enable
inline constexpr double serviceRestart = 30;  // systemctl restart (status ignored)
inline constexpr double destinationInfo = 30;
inline constexpr double restartNetAuth = 15;
inline constexpr double unmount = 15;
inline constexpr double mount = 60;
inline constexpr double keychain = 30;
inline constexpr double codesign = 30;
inline constexpr double digest = 30;
inline constexpr double install = 60;
// pkcheck: without a prompt polkit answers at once; with one, a person has this long to answer
// (less than the application waits for a probe's answer).
inline constexpr double authorization = 25;
inline constexpr double authorizationPrompt = 100;
}  // namespace HostToolTimeouts

// The path of every host tool.
class HostTools {
  public:
    HostTools();  // the defaults

    const std::string& path(HostTool tool) const { return paths_[static_cast<size_t>(tool)]; }
    void setPath(HostTool tool, std::string path) {
        paths_[static_cast<size_t>(tool)] = std::move(path);
    }

    static std::optional<HostTool> named(std::string_view name);

    bool operator==(const HostTools&) const = default;

  private:
    std::array<std::string, kHostTools.size()> paths_;
};

}  // namespace BrantelActivation
