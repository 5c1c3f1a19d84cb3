// The privileged helper's four calls (probe, activate, release, removeComponents), each one JSON
// document in and one out, behind a gate that lets one activation, release or removal run at a
// time; a probe is never held back. During an activation each step that starts is reported to
// the caller. An activation concerns only the engine the helper installs and serves: a request
// that names another port, or a password that is not that engine's own, is refused before any
// step runs, and the steps always use the engine's own password, read as root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/activation/activation_engine.hpp"
#include "app/activation/command_runner.hpp"
#include "app/activation/daemon_installer.hpp"
#include "app/activation/helper_owner.hpp"
#include "app/activation/messages.hpp"

namespace BrantelActivation {

namespace HelperGate {
enum class State : uint8_t { idle, busy };
enum class Admission : uint8_t { admitted, refusedBusy };
Admission admit(State& state);
void leave(State& state);
}  // namespace HelperGate

// The CFBundleVersion of the information list built into this executable; empty when none.
std::string embeddedBundleVersion();

class BrantelHelperService {
  public:
    static constexpr size_t kMaxRequest = 4096;

    // What the service calls; `fromParts` builds them from the engine and the installer, tests
    // hand in their own.
    struct Parts {
        std::function<bool(const ActivationRequest&)> isRegistered;
        std::function<brantel_engine::Result<std::optional<std::string>, ActivationFailure>(
            const ActivationRequest&, uint32_t sessionUID)>
            install;
        std::function<brantel_engine::Result<ActivationResult, ActivationFailure>(
            const ActivationRequest&, uint32_t sessionUID, const ActivationEngine::Progress&)>
            activate;
        // Stores Time Machine's password item (account, server, share, secret); 0 on success.
        std::function<int32_t(const std::string&, const std::string&, const std::string&,
                              const std::string&)>
            storeBackupPassword;
        // The engine the helper installs and serves, the only one it activates: its SMB port
        // (none: no port is known, and nothing is activated) and the password it keeps for an
        // account, read as root (none when there is none to read).
        std::function<std::optional<uint16_t>()> enginePort;
        std::function<std::optional<std::string>(const std::string& user)> engineSecret;
        std::function<brantel_engine::Result<void, ActivationFailure>()> release;
        std::function<brantel_engine::Result<void, ActivationFailure>()> removeComponents;
    };

    static Parts fromParts(std::shared_ptr<ActivationEngine> engine,
                           std::shared_ptr<DaemonInstaller> installer,
                           std::shared_ptr<CommandRunner> runner);

    // Without a bundle version the service uses embeddedBundleVersion(). `log` receives the
    // plain messages (standard error by default).
    BrantelHelperService(Parts parts, std::optional<std::string> bundleVersion = std::nullopt,
                         std::function<void(const std::string&)> log = {});

    // What one call knows of its caller.
    struct Caller {
        uint32_t sessionUID = 0;  // the connection's user
        std::function<void(ActivationStep)> progress;  // none: the caller takes no progress
    };
    using Reply = std::function<void(const std::string&)>;

    // Each calls `reply` exactly once.
    void probe(std::string_view request, const Reply& reply);
    // `afterSuccess` runs once the activation succeeded, before the reply.
    void activate(std::string_view request, const Caller& caller, const Reply& reply,
                  const std::function<void()>& afterSuccess = {});
    void release(std::string_view request, const Reply& reply);
    // `afterRemoval` runs once the removal succeeded, before the reply.
    void removeComponents(std::string_view request, const Reply& reply,
                          const std::function<void()>& afterRemoval = {});
    // Answers `call` with `failure` in that call's reply document, running nothing.
    void refuse(HelperCall call, const ActivationFailure& failure, const Reply& reply) const;

    // The request checked against the size limit, decoded and validated.
    static brantel_engine::Result<ActivationRequest, ActivationFailure> decodeRequest(
        std::string_view data);

    const std::string& bundleVersion() const { return bundleVersion_; }

  private:
    // Refuses a request that names another engine than the installed one: another port, or a
    // password that is not the engine's own.
    brantel_engine::Result<void, ActivationFailure> admitEngine(
        const ActivationRequest& request) const;
    std::optional<std::string> engineSecret(const std::string& user) const;
    bool enter();
    void leave();
    void gated(const std::function<brantel_engine::Result<void, ActivationFailure>()>& work,
               const Reply& reply);

    Parts parts_;
    std::string bundleVersion_;
    std::function<void(const std::string&)> log_;
    std::mutex gateMutex_;
    HelperGate::State gate_ = HelperGate::State::idle;
};

}  // namespace BrantelActivation
