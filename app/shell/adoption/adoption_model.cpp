#include "app/shell/adoption/adoption_model.hpp"

namespace Brantel {

BrantelRuntime::Task<void> AdoptionModel::poll(BrantelRuntime::CancelToken cancel) {
    if (!polls_) co_return;
    auto state = co_await control_->adoption();
    if (cancel.cancelled() || !state) co_return;
    send(BrantelKit::AdoptionFlow::Event::reading(std::move(state.value())));
}

}  // namespace Brantel
