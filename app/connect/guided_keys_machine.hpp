// The pure state machine behind the access-key form: the probe half and the save half of its one
// action (verify and save), and which outcome may be recorded when. An outcome of a probe started
// before the person edited a field is refused, and nothing is accepted once the connection is
// saved. The form's model runs the probe and the commit and reports each step as an event.
#pragma once

#include <optional>
#include <string>

namespace ConnectKit::GuidedKeysMachine {

struct ProbeState {
    enum class Kind { unprobed, running, ok, failed };
    Kind kind = Kind::unprobed;
    std::string text;  // the ok line or the failed reason

    static ProbeState unprobed() { return {Kind::unprobed, {}}; }
    static ProbeState running() { return {Kind::running, {}}; }
    static ProbeState ok(std::string line) { return {Kind::ok, std::move(line)}; }
    static ProbeState failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
    bool operator==(const ProbeState&) const = default;
};

struct SaveState {
    enum class Kind { idle, saved, failed };
    Kind kind = Kind::idle;
    std::string text;  // the failed sentence

    static SaveState idle() { return {Kind::idle, {}}; }
    static SaveState saved() { return {Kind::saved, {}}; }
    static SaveState failed(std::string text) { return {Kind::failed, std::move(text)}; }
    bool operator==(const SaveState&) const = default;
};

struct State {
    ProbeState probe;
    SaveState save;

    std::optional<std::string> resultLine() const;
    bool probeSucceeded() const { return probe.kind == ProbeState::Kind::ok; }
    bool connectLabelIsPlain() const { return probeSucceeded(); }
    std::optional<std::string> errorLine() const;
    bool showsConnectedRow() const { return save.kind == SaveState::Kind::saved; }
    bool connectDisabledByFlight() const { return probe.kind == ProbeState::Kind::running; }

    bool operator==(const State&) const = default;
};

struct Event {
    enum class Kind {
        edited,
        beginProbe,
        probeSucceeded,
        probeFailed,
        runFailed,
        saveSucceeded,
        saveFailed
    };
    Kind kind;
    std::string text;  // the line, reason or sentence the event carries

    static Event edited() { return {Kind::edited, {}}; }
    static Event beginProbe() { return {Kind::beginProbe, {}}; }
    static Event probeSucceeded(std::string line) {
        return {Kind::probeSucceeded, std::move(line)};
    }
    static Event probeFailed(std::string reason) { return {Kind::probeFailed, std::move(reason)}; }
    static Event runFailed(std::string text) { return {Kind::runFailed, std::move(text)}; }
    static Event saveSucceeded() { return {Kind::saveSucceeded, {}}; }
    static Event saveFailed(std::string text) { return {Kind::saveFailed, std::move(text)}; }
    bool operator==(const Event&) const = default;
};

// The next state, or nothing when the event does not fit the state (the caller keeps its state).
std::optional<State> transition(const State& state, const Event& event);

}  // namespace ConnectKit::GuidedKeysMachine
