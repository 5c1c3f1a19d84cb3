// HelperPort: the application's way to the privileged setup helper, in the setup engine's own
// message types (ActivationRequest, ActivationResult, ActivationFailure, ActivationStep). The
// production port comes with guided activation; the fake answers from a script and records.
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
    // Whether the installed helper is current for `request` (the probe); never fails.
    virtual Task<bool> helperIsCurrent(ActivationRequest request) = 0;
    // Runs an activation; `progress` gets each step the helper starts, on the GUI thread.
    virtual Task<BrantelActivation::Result<ActivationResult, ActivationFailure>> activate(
        ActivationRequest request, std::function<void(ActivationStep)> progress) = 0;
    // Asks the helper to undo its seed mount.
    virtual Task<BrantelActivation::Result<void, ActivationFailure>> release() = 0;
    // Installs (blesses) the helper; the system asks the person for approval.
    virtual BrantelActivation::Result<void, ActivationFailure> install() = 0;
};

class FakeHelperPort final : public HelperPort {
  public:
    struct Activation {
        std::vector<ActivationStep> steps;
        BrantelActivation::Result<ActivationResult, ActivationFailure> result{ActivationResult{}};
    };

    Task<bool> helperIsCurrent(ActivationRequest request) override {
        calls.push_back("probe " + request.toJson().dump());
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
    BrantelActivation::Result<void, ActivationFailure> install() override {
        calls.push_back("install");
        if (installFailure) return BrantelKit::Err{*installFailure};
        return {};
    }

    bool current = true;
    std::deque<Activation> activations;
    std::optional<ActivationFailure> installFailure;
    std::vector<std::string> calls;
};

}  // namespace BrantelRuntime
