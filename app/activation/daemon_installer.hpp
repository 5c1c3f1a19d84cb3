// Puts the engine daemon on this machine and starts it, and takes it off again. Runs inside the
// privileged helper as root. What it produces is the daemon's whole configuration: the verified
// executables under the install prefix (the daemon and the keychain tool it reads its password
// with), the service unit with its environment file, the data root, the SMB password in two
// keychain rows, the log file with its rotation entry, and a running service.
//
// Every tool runs through the caller's CommandRunner by the paths of the host-tool table; the
// secret reaches the keychain tool only on its standard input and is never written to a file,
// traced or logged. The installer keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/activation/command_runner.hpp"
#include "app/activation/helper_settings.hpp"
#include "app/activation/install_state.hpp"
#include "app/activation/messages.hpp"
#include "platform/service_unit.hpp"

namespace BrantelActivation {

class DaemonInstaller {
  public:
    struct Config : DaemonInstallerSettings {
        HostTools tools;
        // The source of the new secret's bytes instead of the system's random source (tests);
        // none or a short answer fails the secret step.
        std::function<std::optional<std::string>(size_t)> random;
        // Receives the installer's trace lines.
        std::function<void(const std::string&)> trace;

        Config() = default;
        explicit Config(const HelperSettings& settings)
            : DaemonInstallerSettings(settings.installer), tools(settings.tools) {}
    };

    // The unit's file name (systemctl's name for the job).
    static constexpr std::string_view kUnitName = "brantel-daemon.service";
    // The line by which the helper's own unit names its label, so removal touches it only when
    // it is ours.
    static constexpr std::string_view kHelperLabelKey = "X-Brantel-Label=";

    struct RemovalPlan {
        struct Command {
            CommandSpec spec;
            bool operator==(const Command&) const = default;
        };
        struct Remove {
            std::string path;
            bool operator==(const Remove&) const = default;
        };
        using Action = std::variant<Command, Remove>;
        std::vector<Action> actions;
        bool operator==(const RemovalPlan&) const = default;
    };

    explicit DaemonInstaller(Config config) : config_(std::move(config)) {}

    const Config& config() const { return config_; }

    // Installs the engine from the request's application bundle and answers the SMB secret:
    // a new one after a full install, the stored one when the engine is already current (none
    // when it cannot be read). Nothing is touched when the request names no bundle.
    // `sessionUid` is the logged-in user who asked; that account may read the daemon's control
    // token.
    brantel_engine::Result<std::optional<std::string>, ActivationFailure> install(
        const ActivationRequest& request, CommandRunner& runner, uint32_t sessionUid) const;

    // The SMB port of the engine this installer installs (the port of its listen address), the
    // only port the helper activates; none when the address names no port.
    std::optional<uint16_t> servedPort() const;

    // The SMB password the installed engine keeps for `user` (its generic keychain row, read with
    // the installed keychain tool as root); none when there is none to read.
    std::optional<std::string> storedSecret(const std::string& user, CommandRunner& runner) const;

    // Best-effort removal of everything install made, but the data root and the log. Never
    // fails.
    void removeComponents(CommandRunner& runner) const;

    // What removeComponents carries out, in order. Pure.
    RemovalPlan removalPlan(const std::optional<std::string>& account, bool helperIsOurs) const;

    // The service job for a configuration, the SMB account and the desktop account. Pure.
    static brantel_platform::service_unit::UnitSettings plist(const Config& config,
                                                              const std::string& user,
                                                              const std::string& desktopUser);

    // The log rotation entry for a configuration. Pure.
    static std::string rotationEntry(const Config& config);

    // Lower-case hexadecimal, two digits a byte.
    static std::string hex(std::string_view bytes);

    std::string unitPath() const;
    std::string installedDaemon() const { return config_.prefix + "/brantel-daemon"; }
    std::string installedKeychainTool() const { return config_.prefix + "/security"; }
    std::string stageFolder() const { return config_.prefix + "/.verify-stage"; }

  private:
    Config config_;
};

}  // namespace BrantelActivation
