// The session machine: one table of states and transitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/askvesk/session_machine.hpp"

namespace Brantel {
namespace {

using M = AskVeskSessionMachine;
using L = M::Lane;
using T = M::TurnPhase;
using F = M::FindPhase;

// Each value stands for one call on the machine, so a row of the table can name its transition as
// data and apply can make it.
enum class Step { showConversation, showFallback, beginTurn, endTurn, beginFind, endFind };

// One row of the table. Since to is the whole state after the step, a row also fails when a step
// touches a field it should leave alone, such as the turn phase during a find.
struct Case {
    std::string what;
    M::State from;
    Step step;
    M::State to;
    bool accepted;  // the switch shows its lane / the begin was not refused
};

// Brings three result shapes to one pair: a lane switch returns a state with a shows flag, a begin
// returns an optional that is empty when refused, and an end returns a bare state.
std::pair<M::State, bool> apply(M::State s, Step step) {
    switch (step) {
        case Step::showConversation: {
            auto r = M::showConversation(s);
            return {r.state, r.shows};
        }
        case Step::showFallback: {
            auto r = M::showFallback(s);
            return {r.state, r.shows};
        }
        case Step::beginTurn: {
            auto r = M::beginTurn(s);
            // A refused begin carries no state, so the starting state is put back in: beginTurn on
            // the find lane gives {s, false}, and such a row expects to to equal from.
            return {r.value_or(s), r.has_value()};
        }
        case Step::beginFind: {
            auto r = M::beginFind(s);
            return {r.value_or(s), r.has_value()};
        }
        case Step::endTurn:
            // An end cannot refuse, so it counts as accepted even when it changes nothing. Those
            // rows are decided by the state alone.
            return {M::endTurn(s), true};
        case Step::endFind:
            return {M::endFind(s), true};
    }
    // Every enumerator returns inside the switch, so control gets here only with a value outside
    // the enum.
    return {s, false};
}

TEST(AskVeskSessionMachine, TransitionsAcceptOrRefuse) {
    const M::State initial{};
    // Pins the default state first, because several rows below start from it. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(initial, (M::State{L::conversation, T::idle, F::idle}));
    // Each row brings its own starting state, so the rows do not depend on their order and a new
    // one can go anywhere.
    const std::vector<Case> cases{
        {"fallback from the start", initial, Step::showFallback,
         {L::structuredFind, T::idle, F::idle}, true},
        {"conversation already shows", initial, Step::showConversation, initial, true},
        {"a question begins", initial, Step::beginTurn, {L::conversation, T::asking, F::idle}, true},
        {"no find on the conversation lane", initial, Step::beginFind, initial, false},
        {"asking holds the lane", {L::conversation, T::asking, F::idle}, Step::showFallback,
         {L::conversation, T::asking, F::idle}, false},
        {"no second question while asking", {L::conversation, T::asking, F::answered},
         Step::beginTurn, {L::conversation, T::asking, F::answered}, false},
        {"a turn ends", {L::conversation, T::asking, F::answered}, Step::endTurn,
         {L::conversation, T::answered, F::answered}, true},
        {"endTurn on answered changes nothing", {L::conversation, T::answered, F::idle},
         Step::endTurn, {L::conversation, T::answered, F::idle}, true},
        {"endTurn on the other lane changes nothing", {L::structuredFind, T::answered, F::finding},
         Step::endTurn, {L::structuredFind, T::answered, F::finding}, true},
        {"finding holds the lane: a question is dropped", {L::structuredFind, T::idle, F::finding},
         Step::showConversation, {L::structuredFind, T::idle, F::finding}, false},
        {"no turn on the find lane", {L::structuredFind, T::answered, F::answered}, Step::beginTurn,
         {L::structuredFind, T::answered, F::answered}, false},
        {"a find after a turn keeps the turn answered", {L::structuredFind, T::answered, F::idle},
         Step::beginFind, {L::structuredFind, T::answered, F::finding}, true},
        {"a find again after a find", {L::structuredFind, T::idle, F::answered}, Step::beginFind,
         {L::structuredFind, T::idle, F::finding}, true},
        {"no second find while finding", {L::structuredFind, T::idle, F::finding}, Step::beginFind,
         {L::structuredFind, T::idle, F::finding}, false},
        {"a find ends", {L::structuredFind, T::answered, F::finding}, Step::endFind,
         {L::structuredFind, T::answered, F::answered}, true},
        {"endFind with nothing running", {L::structuredFind, T::idle, F::answered}, Step::endFind,
         {L::structuredFind, T::idle, F::answered}, true},
        {"back to the conversation keeps both phases", {L::structuredFind, T::answered, F::answered},
         Step::showConversation, {L::conversation, T::answered, F::answered}, true},
        {"fallback already shows", {L::structuredFind, T::idle, F::finding}, Step::showFallback,
         {L::structuredFind, T::idle, F::finding}, true},
    };
    for (const auto& c : cases) {
        const auto [to, accepted] = apply(c.from, c.step);
        // EXPECT rather than ASSERT lets the rows after a failed one still run, and the row's
        // label says which one failed.
        EXPECT_EQ(to, c.to) << c.what;
        EXPECT_EQ(accepted, c.accepted) << c.what;
    }
}

}  // namespace
}  // namespace Brantel
