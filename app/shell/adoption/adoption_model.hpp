// AdoptionModel: the application's one holder of the daemon's offer of an earlier backup history
// and of the person's way through it (the adoption flow). Every change of the flow is one event
// through the flow's reducer, on the GUI thread. It links this Mac to the offered history
// (confirm), declines the offer (startFresh) and undoes an earlier link (unbind); a link makes the
// daemon re-bind and restart itself, and the model waits for the restarted daemon.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/kit/adoption_flow.hpp"
#include "app/runtime/clock.hpp"
#include "app/runtime/control_port.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace Brantel {

// The sentence of a link whose landing could not be seen (a fixed text, not a catalogue entry).
inline constexpr const char* kLinkUnfinishedLine =
    "Brantel couldn't finish linking the previous history. Nothing was lost — try again.";

class AdoptionModel {
  public:
    // How long the model waits for the daemon's return after a confirm, and the pause between
    // its probes.
    static constexpr std::chrono::seconds kReturnDeadline{90};
    static constexpr std::chrono::milliseconds kProbePause{500};

    AdoptionModel(std::shared_ptr<BrantelRuntime::ControlPort> control,
                  BrantelRuntime::Clock& clock, bool polls)
        : flow(BrantelKit::AdoptionFlow::initial()),
          control_(std::move(control)),
          clock_(clock),
          polls_(polls) {}

    BrantelRuntime::Observable<BrantelKit::AdoptionFlow> flow;
    bool polls() const { return polls_; }

    std::optional<BrantelKit::ControlWire::AdoptionCandidate> pendingCandidate() const {
        return flow().pendingCandidate();
    }
    std::optional<BrantelKit::ControlWire::AdoptionBinding> binding() const {
        return flow().binding();
    }
    bool showsDetectionRow() const { return flow().showsDetectionRow(); }

    // Sends one event through the flow's reducer.
    void send(const BrantelKit::AdoptionFlow::Event& e) { flow.set(flow().handling(e)); }

    // Reads the adoption state once when the model polls; a failed read changes nothing. A read
    // that ends after `cancel` was cancelled is dropped.
    BrantelRuntime::Task<void> poll(BrantelRuntime::CancelToken cancel = {});
    // Links this Mac to the pending candidate's history and waits for the daemon's return; a
    // second confirm while one is under way, or one without a pending candidate, does nothing.
    BrantelRuntime::Task<void> confirm();
    // Declines the offer.
    BrantelRuntime::Task<void> startFresh();
    // Undoes an earlier link.
    BrantelRuntime::Task<void> unbind();
    // A fixed just-linked flow for screenshots.
    void seedJustLinkedForTesting();

  private:
    // Waits until the restarted daemon reports the link (the state read last: "done" ends the
    // wait, as does any state other than "running"); none when nothing readable came before the
    // deadline.
    BrantelRuntime::Task<std::optional<BrantelKit::ControlWire::AdoptionState>>
    waitForDaemonReturn();

    std::shared_ptr<BrantelRuntime::ControlPort> control_;
    BrantelRuntime::Clock& clock_;
    bool polls_;
};

}  // namespace Brantel
