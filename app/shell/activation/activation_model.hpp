// ActivationModel: guided activation, the one-time step that makes the loopback share a backup
// destination. It decides whether activation is needed (by asking the destination listing),
// builds the request the privileged helper executes, blesses the helper when the installed one is
// missing or out of date, runs the activation through the helper port with retries, and
// publishes its progress as one observable phase.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/activation/command_runner.hpp"
#include "app/activation/messages.hpp"
#include "app/kit/control_wire.hpp"
#include "app/runtime/clock.hpp"
#include "app/runtime/helper_port.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace Brantel {

// Where the engine's executable lies inside the application bundle (the helper's installer reads
// it from the same place).
inline constexpr std::string_view kBundledDaemonPath = "Contents/Resources/brantel-daemon";

class ActivationModel : public std::enable_shared_from_this<ActivationModel> {
  public:
    struct Stage {
        enum class Case { step, preparing, waitingForApproval };
        Case c = Case::preparing;
        BrantelActivation::ActivationStep step{};  // step
        static Stage preparing() { return {Case::preparing, {}}; }
        static Stage waitingForApproval() { return {Case::waitingForApproval, {}}; }
        static Stage of(BrantelActivation::ActivationStep s) { return {Case::step, s}; }
        bool operator==(const Stage& o) const {
            return c == o.c && (c != Case::step || step == o.step);
        }
    };
    struct Phase {
        enum class Case { working, failed, unknown, needed, justActivated, active };
        Case c = Case::unknown;
        Stage stage;                                   // working
        BrantelActivation::ActivationFailure failure;  // failed
        static Phase working(Stage s) { return {Case::working, s, {}}; }
        static Phase failed(BrantelActivation::ActivationFailure f) {
            return {Case::failed, {}, std::move(f)};
        }
        static Phase of(Case c) { return {c, {}, {}}; }
        bool operator==(const Phase& o) const {
            if (c != o.c) return false;
            if (c == Case::working) return stage == o.stage;
            if (c == Case::failed) return failure == o.failure;
            return true;
        }
    };

    // What the model works with. Production: the helper client, the process runner, the boot
    // clock, the process environment and the bundle this executable lies in.
    struct Services {
        std::shared_ptr<BrantelRuntime::HelperPort> helper;
        std::shared_ptr<BrantelActivation::CommandRunner> runner;
        BrantelRuntime::Clock* clock = nullptr;
        std::map<std::string, std::string> environment;
        std::optional<std::string> bundlePath;
        static Services production();
    };

    static constexpr double kListingTimeout = 15;
    static constexpr int kMaxRetries = 3;
    static constexpr auto kRetryPause = std::chrono::seconds(2);

    static std::shared_ptr<ActivationModel> create(Services services);

    BrantelRuntime::Observable<Phase> phase;

    // The helper's request for a daemon status (none after a failed read); none when no account
    // name is known and the bundle does not carry the engine.
    static std::optional<BrantelActivation::ActivationRequest> request(
        const std::optional<BrantelKit::ControlWire::Status>& status,
        const std::map<std::string, std::string>& environment,
        const std::optional<std::string>& bundlePath);

    // Re-checks whether the share is a registered destination (never while working).
    BrantelRuntime::Task<void> refresh(std::optional<BrantelKit::ControlWire::Status> status);
    // Starts an activation with the given status; does nothing while one runs.
    void start(std::optional<BrantelKit::ControlWire::Status> status);

    // How often refresh() has been asked for (the model's own record, read by tests).
    int refreshCountForTest() const { return refreshes_; }

  private:
    explicit ActivationModel(Services services) : s_(std::move(services)) {}
    static BrantelRuntime::Task<void> activate(std::shared_ptr<ActivationModel> self,
                                               std::optional<BrantelKit::ControlWire::Status> status);
    BrantelRuntime::Task<
        BrantelActivation::Result<BrantelActivation::ActivationResult,
                                  BrantelActivation::ActivationFailure>>
    runWithRetry(BrantelActivation::ActivationRequest request);
    BrantelRuntime::Task<void> fail(BrantelActivation::ActivationFailure failure);
    bool working() const { return phase().c == Phase::Case::working; }
    std::optional<BrantelActivation::ActivationRequest> request(
        const std::optional<BrantelKit::ControlWire::Status>& status) const {
        return request(status, s_.environment, s_.bundlePath);
    }

    Services s_;
    int refreshes_ = 0;
};

// The failure of a start without a request.
BrantelActivation::ActivationFailure noAccountFailure();

}  // namespace Brantel
