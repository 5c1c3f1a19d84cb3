// AdoptionModel: the application's one holder of the daemon's offer of an earlier backup history
// and of the person's way through it (the adoption flow). Every change of the flow is one event
// through the flow's reducer, on the GUI thread.
#pragma once

#include <memory>

#include "app/kit/adoption_flow.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace Brantel {

class AdoptionModel {
  public:
    AdoptionModel(std::shared_ptr<BrantelRuntime::ControlPort> control, bool polls)
        : flow(BrantelKit::AdoptionFlow::initial()), control_(std::move(control)), polls_(polls) {}

    BrantelRuntime::Observable<BrantelKit::AdoptionFlow> flow;
    bool polls() const { return polls_; }

    // Sends one event through the flow's reducer.
    void send(const BrantelKit::AdoptionFlow::Event& e) { flow.set(flow().handling(e)); }

    // Reads the adoption state once when the model polls; a failed read changes nothing. A read
    // that ends after `cancel` was cancelled is dropped.
    BrantelRuntime::Task<void> poll(BrantelRuntime::CancelToken cancel = {});

  private:
    std::shared_ptr<BrantelRuntime::ControlPort> control_;
    bool polls_;
};

}  // namespace Brantel
