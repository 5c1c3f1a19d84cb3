// The daemon's service job on Linux: a systemd unit and the environment file that holds the
// daemon's whole configuration, generated from the settings the installer chooses. The unit
// restarts the daemon whenever it ends, a clean exit included (a confirmed adoption exits 0 and
// relies on the next start to re-bind), and lets it bind the SMB port 445.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform::service_unit {

inline constexpr const char* kUnitName = "brantel-daemon.service";
inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kExecutable = "/usr/local/bin/brantel-daemon";
inline constexpr const char* kEnvironmentFile = "/etc/brantel/daemon.env";
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";

// What the installer decides; every field becomes one variable of the environment file.
struct DaemonSettings {
    std::string listen = "127.0.0.1:445";
    std::string control_addr = "127.0.0.1:4280";
    std::string data_root = "/var/db/brantel";
    std::string smb_user;      // BRANTEL_USER: the SMB account Time Machine logs in with
    std::string desktop_user;  // BRANTEL_DESKTOP_USER: the local user who may read the token
    std::string r2_endpoint;   // written empty by the installer; keys stay in the keychain
    std::string r2_bucket;
    std::string quota_bytes;
    std::string log_filter;  // BRANTEL_LOG, empty for the default
};

struct UnitSettings {
    std::string executable = kExecutable;
    std::string environment_file = kEnvironmentFile;
    bool require_r2 = false;
    // Where the daemon's standard output and standard error are appended (one file for both);
    // empty leaves them to the journal.
    std::string log_path;
    DaemonSettings daemon;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct UnitError {
    std::string text;
};

// The variables of the environment file, in a fixed order; empty values are written too, so
// the file shows every setting the daemon reads.
Environment environment(const DaemonSettings& settings);

// The environment file: one NAME="value" line per variable (double quotes; backslash before
// \, ", $ and `). Names must be upper-case identifiers; values must not hold line ends or NUL.
brantel_engine::Result<std::string, UnitError> render_environment(const Environment& env);

// The unit file. Paths must be absolute and plain (letters, digits, "/", ".", "_", "-").
brantel_engine::Result<std::string, UnitError> render_unit(const UnitSettings& settings);

// Writes the unit (mode 0644) into `unit_dir` and the environment file (mode 0600, its folder
// 0700 when created) durably. Paths come from the settings; `unit_dir` is injectable for tests.
brantel_engine::Result<void, UnitError> write(const UnitSettings& settings,
                                              const std::filesystem::path& unit_dir = kUnitDir);

// The systemctl calls that load and start the job, for the installer to run (absolute path).
std::vector<std::vector<std::string>> enable_commands();

}  // namespace brantel_platform::service_unit
