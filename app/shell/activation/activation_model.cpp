#include "app/shell/activation/activation_model.hpp"

namespace Brantel {

BrantelRuntime::Task<void> ActivationModel::refresh(
    std::optional<BrantelKit::ControlWire::Status>) {
    ++refreshes_;
    co_return;
}

void ActivationModel::start(std::optional<BrantelKit::ControlWire::Status>) {}

}  // namespace Brantel
