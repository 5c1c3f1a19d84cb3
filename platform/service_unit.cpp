/*
 * Installs a systemd service from settings: it renders the daemon's variables and the unit as
 * text, then writes each to its own file. The two are tied by the environment file path, which is
 * both where the variables are written and what the unit's EnvironmentFile line names. Paths
 * outside a narrow character set and values with line ends are refused, not repaired. Writing does
 * not make systemd notice the unit; the caller still has to run the commands from enable_commands
 * afterwards.
 */
#include "platform/service_unit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable_file.hpp"

namespace brantel_platform::service_unit {
namespace {

using brantel_engine::Err;

// The paths go into the unit text unquoted, so a space would split ExecStart and a % would start a
// systemd specifier; both are refused, as is everything else outside this short set. "/" alone is
// too short, and a ".." component is refused in the middle or at the end, while "/a/..b" passes.
bool plain_path(const std::string& p) {
    if (p.size() < 2 || p.front() != '/') return false;
    for (char c : p) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return p.find("/../") == std::string::npos && !p.ends_with("/..");
}

bool variable_name(const std::string& n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

Environment environment(const DaemonSettings& s) {
    return {
        {"BRANTEL_LISTEN", s.listen},
        {"BRANTEL_CONTROL_ADDR", s.control_addr},
        {"BRANTEL_DATA_ROOT", s.data_root},
        {"BRANTEL_USER", s.smb_user},
        {"BRANTEL_DESKTOP_USER", s.desktop_user},
        {"BRANTEL_R2_ENDPOINT", s.r2_endpoint},
        {"BRANTEL_R2_BUCKET", s.r2_bucket},
        {"BRANTEL_QUOTA_BYTES", s.quota_bytes},
        {"BRANTEL_LOG", s.log_filter},
    };
}

brantel_engine::Result<std::string, UnitError> render_environment(const Environment& env) {
    std::string text = "# Brantel daemon configuration (written by the installer; root only)\n";
    for (const auto& [name, value] : env) {
        if (!variable_name(name)) return Err{UnitError{"bad variable name " + name}};
        std::string line = name + "=\"";
        for (char c : value) {
            if (c == '\n' || c == '\r' || c == '\0')
                return Err{UnitError{"the value of " + name + " holds a line end"}};
            // These four characters are special inside double quotes, so each gets a backslash:
            // a"b$c is written as a\"b\$c.
            if (c == '\\' || c == '"' || c == '$' || c == '`') line += '\\';
            line += c;
        }
        text += line + "\"\n";
    }
    return text;
}

brantel_engine::Result<std::string, UnitError> render_unit(const UnitSettings& s) {
    if (!plain_path(s.executable)) return Err{UnitError{"executable path is not plain"}};
    if (!plain_path(s.environment_file))
        return Err{UnitError{"environment file path is not plain"}};
    if (!s.log_path.empty() && !plain_path(s.log_path))
        return Err{UnitError{"log path is not plain"}};
    std::string exec = s.executable;
    std::string output;
    // An empty log path adds no output lines, which leaves systemd's default output in force.
    if (!s.log_path.empty())
        output =
            "StandardOutput=append:" + s.log_path + "\nStandardError=append:" + s.log_path + "\n";
    if (s.require_r2) exec += " --require-r2";
    return "# Brantel daemon service (written by the installer)\n"
           "[Unit]\n"
           "Description=Brantel daemon: SMB3 Time Machine destination backed by object storage\n"
           "After=network.target\n"
           // Never give up restarting: the daemon's clean exit after an adoption is a request
           // to be started again.
           "StartLimitIntervalSec=0\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "User=root\n"
           "ExecStart=" +
           exec +
           "\n"
           "EnvironmentFile=" +
           s.environment_file + "\n" + output +
           "Restart=always\n"
           "RestartSec=2\n"
           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
           "KillSignal=SIGTERM\n"
           "TimeoutStopSec=30\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

brantel_engine::Result<void, UnitError> write(const UnitSettings& s,
                                              const std::filesystem::path& unit_dir) {
    // Both texts are rendered before the disk is touched, so a refused setting leaves the existing
    // files as they were.
    auto unit = TRY(render_unit(s));
    auto env = TRY(render_environment(environment(s.daemon)));
    std::filesystem::path env_path(s.environment_file);
    auto env_dir = env_path.parent_path();
    std::error_code ec;
    // Missing parents get the default mode and only the last folder is made with 0700; a folder
    // that already exists keeps its mode.
    if (!std::filesystem::exists(env_dir, ec)) {
        std::filesystem::create_directories(env_dir.parent_path(), ec);
        if (::mkdir(env_dir.c_str(), 0700) != 0 && errno != EEXIST)
            return Err{
                UnitError{"cannot create " + env_dir.string() + ": " + std::strerror(errno)}};
    }
    // Root owns the file (it may hold development secrets); an unprivileged test keeps its own.
    durable_file::WriteOptions env_options{.mode = 0600, .owner = std::nullopt};
    if (::geteuid() == 0) env_options.owner = durable_file::Owner{0, 0};
    auto written = durable_file::write(env_path, env, env_options);
    if (!written)
        return Err{UnitError{"cannot write " + env_path.string() + ": " + written.error().text()}};
    std::filesystem::create_directories(unit_dir, ec);
    auto unit_path = unit_dir / kUnitName;
    // The unit goes last, so it is not written unless the environment file it names was. A failure
    // here leaves the new environment file behind.
    written = durable_file::write(unit_path, unit, {.mode = 0644, .owner = std::nullopt});
    if (!written)
        return Err{UnitError{"cannot write " + unit_path.string() + ": " + written.error().text()}};
    return {};
}

// The order matters: systemd has to read the new unit file before it enables and starts it. With
// --now a stopped unit is started, but one already running is not restarted and keeps its old
// settings.
std::vector<std::vector<std::string>> enable_commands() {
    return {{kSystemctl, "daemon-reload"}, {kSystemctl, "enable", "--now", kUnitName}};
}

}  // namespace brantel_platform::service_unit
