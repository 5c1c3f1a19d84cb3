// The access-key form's machine as one table of states, events and outcomes.
#include <gtest/gtest.h>

#include "app/connect/guided_keys_machine.hpp"

namespace ConnectKit::GuidedKeysMachine {
namespace {

// Takes both halves by value and moves them into the aggregate, so each table row can name a state
// as a probe half plus a save half.
State st(ProbeState p, SaveState s) {
    return State{std::move(p), std::move(s)};
}

TEST(GuidedKeysMachine, Transitions) {
    // A default State doubles as the state an edit leads back to: editing while a probe runs is
    // expected to equal this value.
    const State initial{};
    const State running = st(ProbeState::running(), SaveState::idle());
    const State okIdle = st(ProbeState::ok("came back"), SaveState::idle());
    const State okSaved = st(ProbeState::ok("came back"), SaveState::saved());
    const State failedIdle = st(ProbeState::failed("no"), SaveState::idle());
    const State okSaveFailed = st(ProbeState::ok("came back"), SaveState::failed("disk"));
    // A run that fails is filed under the save half, with the probe half back to unprobed. Its
    // text therefore comes out through errorLine, whereas the text of a failed probe comes out
    // through resultLine.
    const State unprobedSaveFailed = st(ProbeState::unprobed(), SaveState::failed("boom"));
    // One event of each kind used in this test, to be fired at the saved state below. The payload
    // texts are arbitrary because each of these events must be refused there.
    const std::vector<Event> all = {
        Event::edited(),         Event::beginProbe(),   Event::probeSucceeded("l"),
        Event::probeFailed("r"), Event::runFailed("t"), Event::saveSucceeded(),
        Event::saveFailed("s")};
    struct Case {
        const char* name;
        State from;
        Event event;
        // The state after the event, or nullopt when the machine refuses the event in that state.
        // A refusal is different from staying put: an edit at the start is accepted and returns
        // the same state.
        std::optional<State> expected;
    };
    // Saving is accepted only from a passed probe with an idle save half. After a failed save, a
    // second outcome is refused until a new probe has run: okSaveFailed goes to running, then
    // okIdle, then okSaved. An edit drops the probe result but keeps the save error, while
    // beginProbe clears both.
    const std::vector<Case> cases = {
        {"edit at the start", initial, Event::edited(), initial},
        {"probe result at the start", initial, Event::probeSucceeded("l"), std::nullopt},
        {"probe failure at the start", initial, Event::probeFailed("r"), std::nullopt},
        {"run failure at the start", initial, Event::runFailed("t"), std::nullopt},
        {"save at the start", initial, Event::saveSucceeded(), std::nullopt},
        {"save failure at the start", initial, Event::saveFailed("s"), std::nullopt},
        {"begin", initial, Event::beginProbe(), running},
        {"begin twice", running, Event::beginProbe(), std::nullopt},
        {"edit during a probe", running, Event::edited(), initial},
        {"probe passes", running, Event::probeSucceeded("came back"), okIdle},
        {"probe fails", running, Event::probeFailed("no"), failedIdle},
        {"run fails", running, Event::runFailed("boom"), unprobedSaveFailed},
        {"save while running", running, Event::saveSucceeded(), std::nullopt},
        {"saved", okIdle, Event::saveSucceeded(), okSaved},
        {"save fails", okIdle, Event::saveFailed("disk"), okSaveFailed},
        {"edit keeps the save error", okSaveFailed, Event::edited(),
         st(ProbeState::unprobed(), SaveState::failed("disk"))},
        {"save again needs a new probe", okSaveFailed, Event::saveSucceeded(), std::nullopt},
        {"begin clears the save error", okSaveFailed, Event::beginProbe(), running},
        {"failed probe refuses saving", failedIdle, Event::saveSucceeded(), std::nullopt},
        {"failed probe refuses a save failure", failedIdle, Event::saveFailed("s"), std::nullopt},
        {"begin after a failed probe", failedIdle, Event::beginProbe(), running},
        {"begin after a run failure", unprobedSaveFailed, Event::beginProbe(), running},
    };
    for (const auto& c : cases) EXPECT_EQ(transition(c.from, c.event), c.expected) << c.name;
    // The saved state is final, so even an edit or a new probe is refused. These checks have no
    // case name, so the event's kind is printed to tell which one failed.
    for (const Event& e : all) EXPECT_EQ(transition(okSaved, e), std::nullopt) << int(e.kind);

    // A late outcome of a probe whose fields were edited is refused.
    const State edited = *transition(running, Event::edited());
    // After the edit the state is no longer running, and a probe outcome is accepted only while
    // running. That is what keeps a result for old field values from being shown beside new ones.
    EXPECT_EQ(transition(edited, Event::probeSucceeded("late")), std::nullopt);
}

TEST(GuidedKeysMachine, Properties) {
    // What the form shows for each state. The result line carries the text of a passed or failed
    // probe and the error line that of a failed save, so both can be present at once, as in the
    // "line" and "err" row.
    struct Case {
        State state;
        std::optional<std::string> resultLine;
        std::optional<std::string> errorLine;
        bool succeeded;
        bool connectedRow;
        bool disabled;
    };
    const std::vector<Case> cases = {
        {State{}, std::nullopt, std::nullopt, false, false, false},
        {st(ProbeState::running(), SaveState::idle()), std::nullopt, std::nullopt, false, false,
         true},
        {st(ProbeState::ok("line"), SaveState::idle()), "line", std::nullopt, true, false, false},
        {st(ProbeState::failed("why"), SaveState::idle()), "why", std::nullopt, false, false,
         false},
        {st(ProbeState::unprobed(), SaveState::failed("err")), std::nullopt, "err", false, false,
         false},
        {st(ProbeState::ok("line"), SaveState::failed("err")), "line", "err", true, false, false},
        {st(ProbeState::ok("line"), SaveState::saved()), "line", std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.resultLine(), c.resultLine);
        EXPECT_EQ(c.state.errorLine(), c.errorLine);
        EXPECT_EQ(c.state.probeSucceeded(), c.succeeded);
        // Checked against the same column as probeSucceeded, so the plain label must follow the
        // probe alone and stay the same whether the save is idle, failed or done.
        EXPECT_EQ(c.state.connectLabelIsPlain(), c.succeeded);
        EXPECT_EQ(c.state.showsConnectedRow(), c.connectedRow);
        EXPECT_EQ(c.state.connectDisabledByFlight(), c.disabled);
    }
}

}  // namespace
}  // namespace ConnectKit::GuidedKeysMachine
