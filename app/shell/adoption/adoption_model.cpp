#include "app/shell/adoption/adoption_model.hpp"

#include "app/shell/adoption/adoption_landed.hpp"

namespace Brantel {

using Flow = BrantelKit::AdoptionFlow;
namespace CW = BrantelKit::ControlWire;

BrantelRuntime::Task<void> AdoptionModel::poll(BrantelRuntime::CancelToken cancel) {
    if (!polls_) co_return;
    auto state = co_await control_->adoption();
    if (cancel.cancelled() || !state) co_return;
    send(Flow::Event::reading(std::move(state.value())));
}

BrantelRuntime::Task<void> AdoptionModel::confirm() {
    const auto candidate = pendingCandidate();
    if (!candidate) co_return;
    // The check and the event run in one turn of the GUI thread: a second confirm returns here.
    if (flow().isConfirming()) co_return;
    send(Flow::Event::of(Flow::Event::Case::confirmStarted));
    std::string prefix = candidate->prefix;
    auto answer = co_await control_->confirmAdoption(prefix);
    if (!answer) {
        send(Flow::Event::refused(answer.error().userAdvice()));
        co_return;
    }
    auto last = co_await waitForDaemonReturn();
    // The wait's own last read stands until the poll reads again (a model that does not poll
    // still learns the outcome it waited for).
    if (last) send(Flow::Event::reading(std::move(last)));
    BrantelRuntime::CancelToken uncancelled;
    co_await poll(uncancelled);
    AdoptionNotices::postLanded();
    const auto& reading = flow().reading;
    if (reading && reading->state == CW::AdoptionState::Phase::done)
        send(Flow::Event::of(Flow::Event::Case::linkLanded));
    else
        send(Flow::Event::linkFailed(kLinkUnfinishedLine));
}

BrantelRuntime::Task<std::optional<CW::AdoptionState>> AdoptionModel::waitForDaemonReturn() {
    const auto deadline = clock_.now() + kReturnDeadline;
    std::optional<CW::AdoptionState> last;
    // The daemon may still answer for a moment after its confirm answer, and the restarted one
    // reads "running" until it has cleared its restart marker: keep probing while the daemon is
    // away, its state unreadable or "running".
    while (clock_.now() < deadline) {
        if (co_await control_->health()) {
            auto state = co_await control_->adoption();
            if (state) {
                last = std::move(state.value());
                if (last->state != CW::AdoptionState::Phase::running) co_return last;
            }
        }
        co_await clock_.sleep(kProbePause);
    }
    co_return last;
}

BrantelRuntime::Task<void> AdoptionModel::startFresh() {
    auto answer = co_await control_->dismissAdoption();
    if (!answer) {
        send(Flow::Event::refused(answer.error().userAdvice()));
        co_return;
    }
    send(Flow::Event::of(Flow::Event::Case::startedFresh));
    BrantelRuntime::CancelToken uncancelled;
    co_await poll(uncancelled);
}

BrantelRuntime::Task<void> AdoptionModel::unbind() {
    auto answer = co_await control_->unbindAdoption();
    if (!answer) {
        send(Flow::Event::refused(answer.error().userAdvice()));
        co_return;
    }
    send(Flow::Event::of(Flow::Event::Case::unbound));
    BrantelRuntime::CancelToken uncancelled;
    co_await poll(uncancelled);
    AdoptionNotices::postLanded();
}

void AdoptionModel::seedJustLinkedForTesting() {
    CW::AdoptionState reading;
    reading.state = CW::AdoptionState::Phase::done;
    reading.binding = CW::AdoptionBinding{"5YD123456ABC", "tm/1e2d3f4a5b6c7d8e", 1764000000};
    flow.set(Flow(std::move(reading), Flow::Stage::linked(), Flow::Sheet::closed, true));
}

}  // namespace Brantel
