// One guided activation inside the root helper: the server markers, a restart of network
// sign-in, the root seed mount, the session seed mount (retried once after another restart), the
// Time Machine destination with its password, and the check that Time Machine lists it. Each
// step is reported before it starts; the run is driven through the activation pipeline, and the
// session seed mount is released whenever a run ends while it may still be mounted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/activation/command_runner.hpp"
#include "app/activation/helper_settings.hpp"
#include "app/activation/host_tools.hpp"
#include "app/activation/messages.hpp"
#include "app/activation/pipeline.hpp"
#include "app/activation/registration.hpp"
#include "base/result.hpp"

namespace BrantelActivation {

class ActivationEngine {
  public:
    struct Config {
        std::string markersPath;
        std::string mountPoint;  // the session seed mount's folder
        std::function<std::optional<std::string>()> localHostName;
        std::function<void(double seconds)> pause;
        std::function<bool(const std::string& path)> mountIsReadable;
        // Whether a seed mount (a mount of the loopback share) is rooted at the path, whoever
        // owns its root: only such a mount is ever unmounted.
        std::function<bool(const std::string& path)> isSeedMount;
        std::shared_ptr<DestinationPreferencesStore> store;
        std::function<TMAlias::Facts(const std::string& path)> volumeFacts;
        std::function<TMDestinationRegistrar::UUID()> newDestinationID;
        // Stores Time Machine's password (account, server, share, secret); empty: none stored.
        std::function<int32_t(const std::string&, const std::string&, const std::string&,
                              const std::string&)>
            storeBackupPassword;
        std::function<int32_t(const std::string& user, const std::string& host, uint16_t port,
                              const std::string& share, const std::string& secret,
                              const std::string& mountPoint, uint32_t sessionUID)>
            sessionSeed;
        std::function<int32_t(const std::string& user, const std::string& host, uint16_t port,
                              const std::string& share, const std::string& secret,
                              const std::string& mountPoint)>
            rootGssSeed;
        // The root seed mount's folder: the helper's own, outside any shared folder.
        std::string rootMountPoint = "/run/brantel-helper/root-seed";
        // The tools the engine runs itself (tmutil, killall, umount).
        HostTools tools;

        // The helper's values for everything the settings do not name: the host name, real
        // pauses, a mount that lists at its root, Time Machine's preferences, statx facts,
        // random identifiers, the keychain tool and both seed mounts through `runner`.
        static Config helper(const HelperSettings& settings, std::shared_ptr<CommandRunner> runner);
    };

    ActivationEngine(std::shared_ptr<CommandRunner> runner, Config config)
        : runner_(std::move(runner)), config_(std::move(config)) {}

    using Progress = std::function<void(ActivationStep)>;

    // Runs synchronously on the caller's thread.
    Result<ActivationResult, ActivationFailure> activate(const ActivationRequest& request,
                                                         uint32_t sessionUID,
                                                         const Progress& progress);
    // Whether Time Machine lists the destination now; any failure reads as false.
    bool isRegistered(const ActivationRequest& request);
    // Unmounts the session seed mount when one is rooted at its folder and the road to that
    // folder is root's alone; never fails.
    void release();

    const Config& config() const { return config_; }

  private:
    using Keys = std::vector<std::string>;
    Result<ActivationResult, ActivationFailure> finish(const ActivationRequest& request,
                                                       uint32_t sessionUID, const Keys& keys,
                                                       std::vector<ActivationStep>& ran,
                                                       const Progress& progress,
                                                       ActivationPipeline::State& machine);
    Result<void, ActivationFailure> restartNetAuth(const ActivationRequest& request);
    Result<void, ActivationFailure> rootGssSeed(const ActivationRequest& request);
    Result<void, ActivationFailure> seedMount(const ActivationRequest& request,
                                              uint32_t sessionUID);
    Result<CommandResult, ActivationFailure> run(const CommandSpec& spec, double timeout,
                                                 ActivationFailure::Kind failure);
    bool listed(const ActivationRequest& request);
    // Whether a seed mount is rooted at the folder and the road to it is root's alone.
    bool seedMountAt(const std::string& mountPoint, bool logRefusal) const;
    // Unmounts a seed mount rooted at the folder; the outcome is not judged.
    void unmount(const std::string& mountPoint);

    std::shared_ptr<CommandRunner> runner_;
    Config config_;
};

}  // namespace BrantelActivation
