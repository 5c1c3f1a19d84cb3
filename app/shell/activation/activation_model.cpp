/*
 * Drives an activation from the button press to its outcome and publishes each move as a phase.
 * start() sets a working phase and spawns activate(), which connects to the helper, asks whether
 * it is current, installs it if not, and then runs the activation with retries. Failures after the
 * helper is found go through fail(), which releases the helper before it publishes. refresh() is
 * the separate path that asks the system whether the destination is already registered, and it
 * leaves a running activation alone.
 */
#include "app/shell/activation/activation_model.hpp"

#include <filesystem>

#include "app/activation/host_steps.hpp"
#include "app/shell/activation/helper_client_port.hpp"

namespace Brantel {

using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationRequest;
using BrantelActivation::ActivationResult;
using BrantelActivation::ActivationStep;
using BrantelRuntime::Task;
using Kind = ActivationFailure::Kind;

// Shared by start() and activate(), which both give up when request() finds nothing to activate
// with.
ActivationFailure noAccountFailure() {
    return {Kind::engineNotReady, "no account name in the engine status"};
}

// The environment and bundle path are filled in first because the helper client is built from
// them.
ActivationModel::Services ActivationModel::Services::production() {
    Services s;
    s.environment = BrantelActivation::HelperConnection::processEnvironment();
    s.bundlePath = BrantelActivation::ownBundlePath();
    s.helper = std::make_shared<HelperClientPort>(s.bundlePath, s.environment);
    s.runner = std::make_shared<BrantelActivation::ProcessRunner>();
    s.clock = &BrantelRuntime::BootClock::shared();
    return s;
}

// The model must be owned by a shared_ptr, since start() and runWithRetry() take shared and weak
// references to it. A missing clock is replaced here because the retry pause uses it unchecked.
std::shared_ptr<ActivationModel> ActivationModel::create(Services services) {
    if (!services.clock) services.clock = &BrantelRuntime::BootClock::shared();
    return std::shared_ptr<ActivationModel>(new ActivationModel(std::move(services)));
}

// Prefers the engine's own status and falls back to fixed defaults when the bundle contains the
// daemon. A status with port 1445, user "anna" and no shares gives 1445, "BrantelTM" and "anna";
// no status but a bundled daemon gives 445, "BrantelTM" and "timemachine". Without either, there
// is no request.
std::optional<ActivationRequest> ActivationModel::request(
    const std::optional<BrantelKit::ControlWire::Status>& status,
    const std::map<std::string, std::string>& environment,
    const std::optional<std::string>& bundlePath) {
    if (status) {
        std::optional<std::string> account = status->smbUser;
        // The environment stands in only for an absent name. A name that is present but empty is
        // not replaced, and falls through to the bundle defaults below.
        if (!account) {
            if (auto it = environment.find("BRANTEL_SMB_USER"); it != environment.end())
                account = it->second;
        }
        if (account && !account->empty()) {
            ActivationRequest r;
            r.port = status->listener.port;
            r.share = status->listener.shares.empty() ? "BrantelTM" : status->listener.shares.front();
            r.user = *account;
            r.appBundlePath = bundlePath;
            return r;
        }
    }
    if (!bundlePath) return std::nullopt;
    std::error_code ec;
    const auto daemon = std::filesystem::path(*bundlePath) / kBundledDaemonPath;
    // The error code overload does not throw; a path that cannot be examined counts as having no
    // daemon.
    if (!std::filesystem::exists(daemon, ec)) return std::nullopt;
    ActivationRequest r;
    r.port = 445;
    r.share = "BrantelTM";
    r.user = "timemachine";
    r.appBundlePath = bundlePath;
    return r;
}

Task<void> ActivationModel::refresh(std::optional<BrantelKit::ControlWire::Status> status) {
    // Counted before the checks, so calls that return early are included.
    ++refreshes_;
    auto req = request(status);
    if (!req || working() || !s_.runner) co_return;
    // The listing runs off the GUI thread; only its answer comes back.
    auto runner = s_.runner;
    auto spec = BrantelActivation::HostCommands::destinationInfo();
    // The job takes copies, including a share in the runner, so it does not depend on the model
    // while it runs on the pool.
    auto call = BrantelRuntime::onPool([runner, spec, r = *req] {
        auto run = runner->run(spec, std::nullopt, kListingTimeout);
        // A listing that fails, times out or exits with an error counts as not registered, so it
        // can move an active phase back to needed.
        if (!run.ok() || run.value().status != 0 || run.value().timedOut) return false;
        return BrantelActivation::HostCommands::destinationInfoLists(run.value().output, r);
    });
    const bool registered = co_await call;
    using C = Phase::Case;
    // The phase is read again after the wait, because an activation may have started or ended
    // meanwhile. A failure stays on show until the destination is registered, and justActivated
    // stays until it is not.
    switch (phase().c) {
        case C::working:
            break;
        case C::failed:
            if (registered) phase.set(Phase::of(C::active));
            break;
        case C::unknown:
        case C::needed:
        case C::active:
            phase.set(Phase::of(registered ? C::active : C::needed));
            break;
        case C::justActivated:
            if (!registered) phase.set(Phase::of(C::needed));
            break;
    }
}

void ActivationModel::start(std::optional<BrantelKit::ControlWire::Status> status) {
    if (working()) return;
    if (!request(status)) {
        phase.set(Phase::failed(noAccountFailure()));
        return;
    }
    // Set before the task is spawned, so that a second start() stops at the check above.
    phase.set(Phase::working(Stage::preparing()));
    // The task holds the model for as long as it runs.
    BrantelRuntime::spawn(activate(shared_from_this(), std::move(status)));
}

Task<void> ActivationModel::activate(std::shared_ptr<ActivationModel> self,
                                     std::optional<BrantelKit::ControlWire::Status> status) {
    auto req = self->request(status);
    if (!req) {
        self->phase.set(Phase::failed(noAccountFailure()));
        co_return;
    }
    if (!self->working()) self->phase.set(Phase::working(Stage::preparing()));
    auto helper = self->s_.helper;
    if (!helper) {
        co_await self->fail({Kind::helperUnavailable, "no helper client"});
        co_return;
    }
    if (auto c = helper->connect(); !c.ok()) {
        co_await self->fail(c.error());
        co_return;
    }
    // Noted before the probe, so the step to waitingForApproval is taken only by a run that was
    // still preparing when it asked.
    const Phase noted = self->phase();
    auto probe = helper->currency(*req);
    auto judged = co_await std::move(probe);
    if (!judged.ok()) {
        co_await self->fail(judged.error());
        co_return;
    }
    const bool current = *judged;
    if (noted == Phase::working(Stage::preparing()) && !current)
        self->phase.set(Phase::working(Stage::waitingForApproval()));
    // The install follows from the phase rather than from the probe's answer directly.
    if (self->phase() == Phase::working(Stage::waitingForApproval())) {
        auto install = helper->install();
        auto installed = co_await std::move(install);
        if (!installed.ok()) {
            co_await self->fail(installed.error());
            co_return;
        }
        // Goes back to preparing only if nothing else changed the phase during the install.
        if (self->phase() == Phase::working(Stage::waitingForApproval()))
            self->phase.set(Phase::working(Stage::preparing()));
    }
    auto run = self->runWithRetry(*req);
    auto result = co_await std::move(run);
    if (!result.ok()) {
        co_await self->fail(result.error());
        co_return;
    }
    // An outcome other than registered goes straight to active, which shows no success message.
    if (self->working())
        self->phase.set(Phase::of(result.value().outcome == ActivationResult::Outcome::registered
                                      ? Phase::Case::justActivated
                                      : Phase::Case::active));
}

// The failed phase comes last: until the release has ended the phase is still working, so start()
// refuses a new attempt that would overlap it.
Task<void> ActivationModel::fail(ActivationFailure failure) {
    // The helper may still hold its seed mount; its answer does not matter.
    if (s_.helper && s_.helper->connect().ok()) {
        auto release = s_.helper->release();
        (void)co_await std::move(release);
    }
    phase.set(Phase::failed(std::move(failure)));
}

Task<BrantelActivation::Result<ActivationResult, ActivationFailure>> ActivationModel::runWithRetry(
    ActivationRequest req) {
    // Progress arrives on the helper client's thread; each step is posted to the GUI thread as
    // its own task, holding the model weakly.
    std::weak_ptr<ActivationModel> weak = weak_from_this();
    auto progress = [weak](ActivationStep step) {
        BrantelRuntime::postToGui([weak, step] {
            if (auto m = weak.lock()) m->phase.set(Phase::working(Stage::of(step)));
        });
    };
    // Only helperUnavailable is tried again; other errors return at once. Attempts count from 0,
    // so a kMaxRetries of 2 would allow three calls with two pauses.
    for (int attempt = 0;; ++attempt) {
        auto call = s_.helper->activate(req, progress);
        auto result = co_await std::move(call);
        // Steps posted before the answer are applied before it.
        co_await BrantelRuntime::yieldToGui();
        if (result.ok() || result.error().kind != Kind::helperUnavailable ||
            attempt == kMaxRetries)
            co_return result;
        auto pause = s_.clock->sleep(kRetryPause);
        co_await pause;
    }
}

}  // namespace Brantel
