/*
 * Maps a state of the access-key form and an event to a new state, leaving the old one untouched.
 * A probe must be running before its outcome counts, and a save outcome counts once, after a
 * successful probe. The line methods turn the two halves into text to show.
 */
#include "app/connect/guided_keys_machine.hpp"

namespace ConnectKit::GuidedKeysMachine {

std::optional<std::string> State::resultLine() const {
    if (probe.kind == ProbeState::Kind::ok || probe.kind == ProbeState::Kind::failed)
        return probe.text;
    return std::nullopt;
}

std::optional<std::string> State::errorLine() const {
    if (save.kind == SaveState::Kind::failed) return save.text;
    return std::nullopt;
}

std::optional<State> transition(const State& state, const Event& event) {
    const bool saved = state.save.kind == SaveState::Kind::saved;
    const bool running = state.probe.kind == ProbeState::Kind::running;
    const bool saveable =
        state.probe.kind == ProbeState::Kind::ok && state.save.kind == SaveState::Kind::idle;
    State next = state;
    switch (event.kind) {
        case Event::Kind::edited:
            if (saved) return std::nullopt;
            // The save half is kept, so the sentence of a failed save outlasts an edit.
            next.probe = ProbeState::unprobed();
            return next;
        case Event::Kind::beginProbe:
            if (running || saved) return std::nullopt;
            // Starting over also resets the save half to idle; without that, a failed save would
            // leave saveable false for good.
            return State{ProbeState::running(), SaveState::idle()};
        case Event::Kind::probeSucceeded:
            if (!running) return std::nullopt;
            next.probe = ProbeState::ok(event.text);
            return next;
        case Event::Kind::probeFailed:
            if (!running) return std::nullopt;
            next.probe = ProbeState::failed(event.text);
            return next;
        case Event::Kind::runFailed:
            if (!running) return std::nullopt;
            // The text goes into the save half, so errorLine gives it and resultLine gives
            // nothing.
            return State{ProbeState::unprobed(), SaveState::failed(event.text)};
        case Event::Kind::saveSucceeded:
            if (!saveable) return std::nullopt;
            next.save = SaveState::saved();
            return next;
        case Event::Kind::saveFailed:
            if (!saveable) return std::nullopt;
            next.save = SaveState::failed(event.text);
            return next;
    }
    return std::nullopt;
}

}  // namespace ConnectKit::GuidedKeysMachine
