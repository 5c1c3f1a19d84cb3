// HelperPort: the application's way to the privileged setup helper, in the setup engine's own
// message types (ActivationRequest, ActivationResult, ActivationFailure, ActivationStep). The
// production port (app/shell/activation/helper_client_port.*) runs the setup engine's helper
// client on the worker pool; the fake answers from a script and records.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/activation/messages.hpp"
#include "app/runtime/task.hpp"

namespace BrantelRuntime {

using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationRequest;
using BrantelActivation::ActivationResult;
using BrantelActivation::ActivationStep;

class HelperPort {
  public:
    virtual ~HelperPort() = default;
    // Reaches for the installed helper's connection; fails when this build cannot pin a helper.
    virtual BrantelActivation::Result<void, ActivationFailure> connect() { return {}; }
    // Whether the installed helper is current for `request` (the probe). Fails only when the
    // helper refuses this account outright (this computer's setup belongs to another account),
    // which blessing the helper again would not mend.
    virtual Task<BrantelActivation::Result<bool, ActivationFailure>> currency(ActivationRequest request) = 0;
    // Runs an activation; `progress` gets each step the helper starts, on any thread.
    virtual Task<BrantelActivation::Result<ActivationResult, ActivationFailure>> activate(
        ActivationRequest request, std::function<void(ActivationStep)> progress) = 0;
    // Asks the helper to undo its seed mount.
    virtual Task<BrantelActivation::Result<void, ActivationFailure>> release() = 0;
    // Installs (blesses) the helper; the system asks the person for approval (off the GUI thread).
    virtual Task<BrantelActivation::Result<void, ActivationFailure>> install() = 0;
};

class FakeHelperPort final : public HelperPort {
  public:
    struct Activation {
        std::vector<ActivationStep> steps;
        BrantelActivation::Result<ActivationResult, ActivationFailure> result{ActivationResult{}};
    };

    BrantelActivation::Result<void, ActivationFailure> connect() override {
        calls.push_back("connect");
        if (connectFailure) return BrantelActivation::Err{*connectFailure};
        return {};
    }
    Task<BrantelActivation::Result<bool, ActivationFailure>> currency(ActivationRequest request) override {
        calls.push_back("probe " + request.toJson().dump());
        if (probeRefusal) co_return BrantelActivation::Err{*probeRefusal};
        co_return current;
    }
    Task<BrantelActivation::Result<ActivationResult, ActivationFailure>> activate(
        ActivationRequest request, std::function<void(ActivationStep)> progress) override {
        calls.push_back("activate " + request.toJson().dump());
        Activation a;
        if (!activations.empty()) {
            a = std::move(activations.front());
            activations.pop_front();
        }
        for (const auto& step : a.steps) progress(step);
        co_return std::move(a.result);
    }
    Task<BrantelActivation::Result<void, ActivationFailure>> release() override {
        calls.push_back("release");
        co_return BrantelActivation::Result<void, ActivationFailure>{};
    }
    Task<BrantelActivation::Result<void, ActivationFailure>> install() override {
        calls.push_back("install");
        if (installFailure) co_return BrantelActivation::Err{*installFailure};
        co_return BrantelActivation::Result<void, ActivationFailure>{};
    }
    // How many calls of `what` ("connect", "probe", "activate", "release", "install") were made.
    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const auto& c : calls) n += c.rfind(what, 0) == 0;
        return n;
    }

    bool current = true;
    std::deque<Activation> activations;
    std::optional<ActivationFailure> installFailure;
    // The probe's refusal of this account, when set.
    std::optional<ActivationFailure> probeRefusal;
    std::optional<ActivationFailure> connectFailure;
    std::vector<std::string> calls;
};

}  // namespace BrantelRuntime
