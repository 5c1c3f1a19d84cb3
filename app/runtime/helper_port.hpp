// HelperPort: the application's way to the privileged setup helper. The helper's calls are JSON
// documents in and out (the setup engine's ActivationRequest and ActivationResult in their wire
// form), so the port carries the documents and the setup engine's types read and write them.
// The production port comes with guided activation; the fake answers from a script and records.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/control_error.hpp"
#include "app/runtime/task.hpp"

namespace BrantelRuntime {

// The setup engine's failure as the port carries it: its kind's raw value and its detail.
struct HelperFailure {
    std::string kind;
    std::string detail;
    bool operator==(const HelperFailure&) const = default;
};

class HelperPort {
  public:
    virtual ~HelperPort() = default;
    // Whether the installed helper is current for `requestJson` (probe); never fails.
    virtual Task<bool> helperIsCurrent(std::string requestJson) = 0;
    // Runs an activation; `progress` gets each step's raw value on the GUI thread. Answers the
    // result document.
    virtual Task<BrantelKit::Result<std::string, HelperFailure>> activate(
        std::string requestJson, std::function<void(std::string step)> progress) = 0;
    // Asks the helper to undo its seed mount.
    virtual Task<BrantelKit::Result<void, HelperFailure>> release() = 0;
    // Installs (blesses) the helper; the system asks the person for approval.
    virtual BrantelKit::Result<void, HelperFailure> install() = 0;
};

class FakeHelperPort final : public HelperPort {
  public:
    struct Activation {
        std::vector<std::string> steps;
        BrantelKit::Result<std::string, HelperFailure> result{std::string("{}")};
    };

    Task<bool> helperIsCurrent(std::string requestJson) override {
        calls.push_back("probe " + requestJson);
        co_return current;
    }
    Task<BrantelKit::Result<std::string, HelperFailure>> activate(
        std::string requestJson, std::function<void(std::string)> progress) override {
        calls.push_back("activate " + requestJson);
        Activation a;
        if (!activations.empty()) {
            a = std::move(activations.front());
            activations.pop_front();
        }
        for (const auto& step : a.steps) progress(step);
        co_return std::move(a.result);
    }
    Task<BrantelKit::Result<void, HelperFailure>> release() override {
        calls.push_back("release");
        co_return BrantelKit::Result<void, HelperFailure>{};
    }
    BrantelKit::Result<void, HelperFailure> install() override {
        calls.push_back("install");
        if (installFailure) return BrantelKit::Err{*installFailure};
        return {};
    }

    bool current = true;
    std::deque<Activation> activations;
    std::optional<HelperFailure> installFailure;
    std::vector<std::string> calls;
};

}  // namespace BrantelRuntime
