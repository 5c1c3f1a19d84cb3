// ActivationModel: guided activation (making the loopback share a backup destination). It
// publishes its progress as one observable phase. Deciding, blessing and running the helper come
// with the activation flow; until then refresh() and start() leave the phase unknown.
#pragma once

#include <optional>
#include <string>

#include "app/activation/messages.hpp"
#include "app/kit/control_wire.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace Brantel {

class ActivationModel {
  public:
    struct Stage {
        enum class Case { step, preparing, waitingForApproval };
        Case c = Case::preparing;
        BrantelActivation::ActivationStep step{};  // step
        bool operator==(const Stage&) const = default;
    };
    struct Phase {
        enum class Case { working, failed, unknown, needed, justActivated, active };
        Case c = Case::unknown;
        Stage stage;                                   // working
        BrantelActivation::ActivationFailure failure;  // failed
        bool operator==(const Phase&) const = default;
    };

    BrantelRuntime::Observable<Phase> phase;

    // Re-checks whether activation is needed, given the last status (none after a failed read).
    BrantelRuntime::Task<void> refresh(std::optional<BrantelKit::ControlWire::Status> status);
    // Starts an activation with the given status.
    void start(std::optional<BrantelKit::ControlWire::Status> status);

    // How often refresh() has been asked for (the model's own record, read by tests).
    int refreshCountForTest() const { return refreshes_; }

  private:
    int refreshes_ = 0;
};

}  // namespace Brantel
