// The production helper port: the setup engine's helper client (the installed helper's socket,
// its blessing through the administrator prompt), every call on the worker pool so the GUI thread
// never waits for the helper or the prompt.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/activation/helper_connection.hpp"
#include "app/runtime/helper_port.hpp"

namespace Brantel {

class HelperClientPort final : public BrantelRuntime::HelperPort {
  public:
    HelperClientPort(std::optional<std::string> bundlePath,
                     std::map<std::string, std::string> environment);
    // A client of the helper listening at `socketPath` (tests and scripts run one there).
    static std::shared_ptr<HelperClientPort> atEndpoint(
        std::string socketPath, std::map<std::string, std::string> env,
        BrantelActivation::HelperConnection::Bounds bounds = {});

    BrantelActivation::Result<void, BrantelActivation::ActivationFailure> connect() override;
    BrantelRuntime::Task<BrantelActivation::Result<bool, BrantelActivation::ActivationFailure>> currency(
        BrantelActivation::ActivationRequest request) override;
    BrantelRuntime::Task<BrantelActivation::Result<BrantelActivation::ActivationResult,
                                                   BrantelActivation::ActivationFailure>>
    activate(BrantelActivation::ActivationRequest request,
             std::function<void(BrantelActivation::ActivationStep)> progress) override;
    BrantelRuntime::Task<BrantelActivation::Result<void, BrantelActivation::ActivationFailure>>
    release() override;
    BrantelRuntime::Task<BrantelActivation::Result<void, BrantelActivation::ActivationFailure>>
    install() override;

  private:
    std::optional<std::string> bundlePath_;
    std::map<std::string, std::string> environment_;
    std::optional<BrantelActivation::HelperConnection> endpoint_;
    std::optional<BrantelActivation::HelperConnection> connection_;
};

}  // namespace Brantel
