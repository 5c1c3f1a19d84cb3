/*
 * Folds each event into a new AdoptionFlow value. `handling` copies the current flow, changes the
 * copy according to the event and the stage before it, and returns it, so the old value stays
 * intact. The last reading is kept even while the stage is failed or linking, because a retry or a
 * fresh start derives the stage from it again through `stageOf`. `allows` ties every open sheet
 * page to its stages; the constructor and `handling` assert it, so a branch that changes the stage
 * must also move an open sheet to a page that fits.
 */
#include "app/kit/adoption_flow.hpp"

#include <cassert>

#include "app/kit/strings.hpp"

namespace BrantelKit {
namespace {

using Phase = ControlWire::AdoptionState::Phase;
using StageCase = AdoptionFlow::Stage::Case;
using Sheet = AdoptionFlow::Sheet;
using EventCase = AdoptionFlow::Event::Case;

// The stage a reading stands for; the daemon's own running, failed and unknown phases show idle.
AdoptionFlow::Stage stageOf(Phase p) {
    switch (p) {
        case Phase::pending:
            return AdoptionFlow::Stage::pending();
        case Phase::done:
            return AdoptionFlow::Stage::linked();
        default:
            return AdoptionFlow::Stage::idle();
    }
}

// The sheet page after a retry from a failed stage.
Sheet retrySheetOf(Phase p) {
    // Must agree with `stageOf`, since the failed branch of a retry sets both from the same phase:
    // pending gives the pending stage with the confirm page, done gives linked with the
    // nothingWaiting page.
    return p == Phase::pending ? Sheet::confirm : Sheet::nothingWaiting;
}

// An open sheet follows the stage between its pages without closing.
Sheet sheetFollowing(Sheet current, StageCase next) {
    // A closed sheet is not opened by a reading. The linking page can stay because it is allowed
    // only at the linking stage, which a reading does not leave.
    if (current == Sheet::closed || current == Sheet::linking) return current;
    switch (next) {
        case StageCase::linking:
            return Sheet::linking;
        case StageCase::pending:
        case StageCase::failed:
            return Sheet::confirm;
        case StageCase::idle:
        case StageCase::linked:
            return Sheet::nothingWaiting;
    }
    return current;
}

}  // namespace

// The invariant between the two fields. A closed sheet fits any stage, which is why dismissing it
// needs no change of stage, even while linking.
bool AdoptionFlow::allows(StageCase stage, Sheet sheet) {
    switch (sheet) {
        case Sheet::closed:
            return true;
        case Sheet::confirm:
            return stage == StageCase::pending || stage == StageCase::failed;
        case Sheet::nothingWaiting:
            return stage == StageCase::idle || stage == StageCase::linked;
        case Sheet::linking:
            return stage == StageCase::linking;
    }
    return false;
}

AdoptionFlow::AdoptionFlow(std::optional<ControlWire::AdoptionState> reading_, Stage stage_,
                           Sheet sheet_, bool announce_)
    : reading(std::move(reading_)), stage(std::move(stage_)), sheet(sheet_), announce(announce_) {
    // Reads the members, not the parameters, which have been moved from by now.
    assert(allows(stage.c, sheet));
}

AdoptionFlow AdoptionFlow::initial() {
    return {std::nullopt, Stage::idle(), Sheet::closed, false};
}

AdoptionFlow AdoptionFlow::handling(const Event& event) const {
    AdoptionFlow next = *this;
    // The stage before the event. The guards below test this value, so changes already made to
    // `next` do not affect them.
    const StageCase s = stage.c;
    switch (event.c) {
        case EventCase::reading: {
            // An empty reading leaves the last known one in place.
            if (!event.state) break;
            next.reading = event.state;
            // Failed and linking stages are left only by the user's and the model's events.
            if (s != StageCase::failed && s != StageCase::linking)
                next.stage = stageOf(event.state->state);
            // Uses the new stage: with the confirm page open at pending, a reading in phase done
            // gives linked and turns the page to nothingWaiting.
            next.sheet = sheetFollowing(sheet, next.stage.c);
            break;
        }
        case EventCase::refused:
            next.stage = Stage::failed(event.text);
            if (sheet == Sheet::nothingWaiting || sheet == Sheet::linking)
                next.sheet = Sheet::confirm;
            break;
        case EventCase::linkFailed:
            // A failure that arrives when no linking is under way is dropped, so it cannot
            // overwrite a newer stage.
            if (s != StageCase::linking) break;
            next.stage = Stage::failed(event.text);
            if (sheet == Sheet::linking) next.sheet = Sheet::confirm;
            break;
        case EventCase::sheetRequested:
            if (s == StageCase::pending || s == StageCase::failed) next.sheet = Sheet::confirm;
            if (s == StageCase::linking) next.sheet = Sheet::linking;
            break;
        case EventCase::retryRequested:
            switch (s) {
                case StageCase::failed:
                    if (reading) {
                        next.stage = stageOf(reading->state);
                        next.sheet = retrySheetOf(reading->state);
                    } else {
                        next.stage = Stage::idle();
                        next.sheet = Sheet::nothingWaiting;
                    }
                    break;
                case StageCase::idle:
                case StageCase::linked:
                    next.sheet = Sheet::nothingWaiting;
                    break;
                case StageCase::pending:
                    next.sheet = Sheet::confirm;
                    break;
                case StageCase::linking:
                    next.sheet = Sheet::linking;
                    break;
            }
            break;
        case EventCase::confirmStarted:
            // Also accepted at the failed stage, as long as the last reading is pending and has a
            // candidate. The guard on linking keeps a second confirmation from starting the step
            // again.
            if (s != StageCase::linking && pendingCandidate()) {
                next.stage = Stage::linking();
                next.sheet = Sheet::linking;
            }
            break;
        case EventCase::linkLanded:
            if (s != StageCase::linking) break;
            next.stage = Stage::linked();
            next.sheet = Sheet::closed;
            // Stays set until `announceCleared`, whatever stage the later events lead to.
            next.announce = true;
            break;
        case EventCase::startedFresh:
            if (s == StageCase::failed)
                next.stage = reading ? stageOf(reading->state) : Stage::idle();
            next.sheet = Sheet::closed;
            break;
        // A linked stage is left as it is; a later reading brings it up to date through `stageOf`.
        case EventCase::unbound:
            break;
        case EventCase::sheetDismissed:
            next.sheet = Sheet::closed;
            break;
        case EventCase::announceCleared:
            next.announce = false;
            break;
    }
    assert(allows(next.stage.c, next.sheet));
    return next;
}

std::optional<ControlWire::AdoptionCandidate> AdoptionFlow::pendingCandidate() const {
    // The test for emptiness must precede `front()`, which is undefined on an empty vector.
    if (!reading || reading->state != Phase::pending || reading->candidates.empty())
        return std::nullopt;
    return reading->candidates.front();
}

std::optional<ControlWire::AdoptionBinding> AdoptionFlow::binding() const {
    // Depends on the reading and not on the stage: `linkLanded` alone makes the stage linked but
    // supplies no binding.
    if (!reading || reading->state != Phase::done) return std::nullopt;
    return reading->binding;
}

bool AdoptionFlow::showsDetectionRow() const {
    return (reading && reading->state == Phase::pending) || stage.c == StageCase::failed;
}

std::optional<std::string> AdoptionFlow::failureLine() const {
    if (stage.c != StageCase::failed) return std::nullopt;
    return stage.line;
}

std::optional<std::string> AdoptionFlow::justLinkedLine() const {
    if (!announce) return std::nullopt;
    return Strings::localized("adoption.linked-previous");
}

}  // namespace BrantelKit
