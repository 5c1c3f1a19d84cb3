// The paths and tools the setup engine uses, with this system's defaults. A settings file named
// in BRANTEL_HELPER_CONFIG may replace them, but only for a process that runs as root and only
// when the file and every folder above it belong to root and nobody else can write them: the
// helper runs tools as root from these paths. Real callers never set the variable (the service
// manager and pkexec start the helper with a clean environment); tests use it to keep everything
// in a scratch root.
//
// The file is one JSON object; every key is optional and an unknown key is refused:
//   {"tools": {"umount": "/abs/path", ...},            tool names as in kHostTools
//    "toolEnvironment": {"NAME": "value", ...},        extra variables for every tool (tests)
//    "serverMarkersPath": "/abs/path",
//    "timeMachinePreferencesPath": "/abs/path",        Time Machine's destination preferences
//    "rootSeedMountPoint": "/abs/path",                the root seed mount's folder
//    "sessionMountPoint": "/abs/path",                 the session seed mount's folder
//    "mountBound": 60,                                 seconds a seed mount may take
//    "installer": {"prefix": "/abs/path", "label": "com.brantel.daemon", ...},
//    "helper": {"socketPath": "/abs/path", "idleWindow": 30, "trustDir": "/abs/path",
//               "traceFallback": "/abs/path", "ownerFile": "/abs/path"}}
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/activation/host_tools.hpp"
#include "base/result.hpp"

namespace BrantelActivation {

struct SettingsError {
    std::string text;  // a sentence naming the file and what is wrong with it
};

// Where the daemon installer puts the engine and what it configures; every field may be replaced
// through the settings' "installer" object (same names).
struct DaemonInstallerSettings {
    std::string prefix = "/usr/local/libexec/brantel";  // the executables and the stage folder
    std::string unitDir = "/etc/systemd/system";        // the daemon's service unit
    std::string environmentFile = "/etc/brantel/daemon.env";  // the daemon's configuration
    std::string label = "com.brantel.daemon";  // keychain service of the password row
    std::string dataRoot = "/var/db/brantel";
    std::string logPath = "/var/log/brantel.log";
    std::string rotationPath = "/etc/logrotate.d/brantel";
    std::string systemKeychain = "/Library/Keychains/System.keychain";
    std::string expectedTeam = "7KQ4MZW9PL";  // signing team every installed executable carries
    std::string host = "127.0.0.1";           // server of the internet password row
    std::string listenAddress = "127.0.0.1:445";
    std::string controlAddress = "127.0.0.1:4280";
    std::string helperLabel = "com.brantel.helper";
    std::string helperUnitPath = "/etc/systemd/system/com.brantel.helper.service";
    std::string helperBinaryPath = "/usr/local/libexec/brantel-helper/com.brantel.helper";
    // The polkit action that lets another account manage the setup, beside the helper's units.
    std::string polkitActionPath = "/usr/share/polkit-1/actions/com.brantel.helper.policy";

    bool operator==(const DaemonInstallerSettings&) const = default;
};

// The helper process itself: where it listens, how long it stays idle, whose keys it trusts and
// where its trace goes when the daemon's log is missing.
struct HelperProcessSettings {
    std::string socketPath = "/run/brantel-helper/helper.sock";
    double idleWindow = 30;  // seconds from the last close to the exit
    // The trust folder of code signatures (root's alone; the keys of the teams it trusts).
    std::string trustDir = "/etc/brantel/codesign-trust";
    // The trace file used when the daemon's log is missing: in a folder of the helper's own that
    // only root can write (never a shared temporary folder).
    std::string traceFallback = "/var/lib/brantel-helper/brantel-install.log";
    // The account the installation belongs to (in the helper's folder: the helper does not
    // start when others than root could change that folder or one above it).
    std::string ownerFile = "/var/lib/brantel-helper/owner";

    bool operator==(const HelperProcessSettings&) const = default;
};

// Why someone other than root could change what the absolute `path` names: the first item on
// it, from the root folder down to `path` itself, that is not root's or that others may write (a
// link counts as one that others may write). Items that do not exist yet end the road: only root
// can make them under a road of root's. None when the road is root's alone.
std::optional<std::string> notRootsAlone(const std::filesystem::path& path);

struct HelperSettings {
    static constexpr const char* kVariable = "BRANTEL_HELPER_CONFIG";

    HostTools tools;
    // Variables every tool receives besides PATH and LC_ALL (for tests, such as the keychain
    // tool's store folder); empty in production.
    std::map<std::string, std::string> toolEnvironment;
    // Where the server markers are merged: a root-only place (nothing on this system reads it).
    std::filesystem::path serverMarkersPath = "/var/lib/brantel-helper/serverMarkers.plist";
    // Time Machine's destination preferences (root-owned, readable by everyone).
    std::filesystem::path timeMachinePreferencesPath =
        "/var/lib/brantel/timemachine/com.apple.TimeMachine.plist";
    // The seed mounts' folders: the helper's own, outside any shared folder.
    std::filesystem::path rootSeedMountPoint = "/run/brantel-helper/root-seed";
    std::filesystem::path sessionMountPoint = "/run/brantel-helper/tm-seed";
    // How long one seed mount may take before the mounter is stopped, in seconds.
    double mountBound = 60;
    DaemonInstallerSettings installer;
    HelperProcessSettings helper;

    // The defaults, or the file that the variable names (checked as above).
    static brantel_engine::Result<HelperSettings, SettingsError> load();
    // The file at `path`, checked as above.
    static brantel_engine::Result<HelperSettings, SettingsError> loadFile(
        const std::filesystem::path& path);
    // What load() gives, for a process that only reads where things are and need not run as
    // root: the file is still honoured only when root alone owns it and every folder above it.
    static brantel_engine::Result<HelperSettings, SettingsError> loadForReading();
    // The defaults with the fields of `text` replacing them; no ownership checks.
    static brantel_engine::Result<HelperSettings, SettingsError> parse(std::string_view text);

    bool operator==(const HelperSettings&) const = default;

  private:
    // The file at `path` when root alone owns it and every folder above it.
    static brantel_engine::Result<HelperSettings, SettingsError> readRootOwned(
        const std::filesystem::path& path);
};

}  // namespace BrantelActivation
