/*
 * Answers each request to switch lanes or to start or end work from the state passed in alone, so
 * a caller has to store the returned state for it to take effect. Switches and starts share one
 * test, that neither lane has work in flight. An end moves a phase to answered only from its
 * running value and in its own lane.
 */
#include "app/shell/askvesk/session_machine.hpp"

namespace Brantel {
namespace {

using M = AskVeskSessionMachine;

// Neither lane has work in flight.
bool settled(M::State s) {
    return s.turn != M::TurnPhase::asking && s.find != M::FindPhase::finding;
}

}  // namespace

M::Switch M::showConversation(State s) {
    // Asking for the lane already shown succeeds even while work runs.
    if (s.lane == Lane::conversation) return {s, true};
    if (!settled(s)) return {s, false};
    s.lane = Lane::conversation;
    return {s, true};
}

M::Switch M::showFallback(State s) {
    if (s.lane == Lane::structuredFind) return {s, true};
    if (!settled(s)) return {s, false};
    s.lane = Lane::structuredFind;
    return {s, true};
}

std::optional<M::State> M::beginTurn(State s) {
    if (s.lane != Lane::conversation || !settled(s)) return std::nullopt;
    s.turn = TurnPhase::asking;
    return s;
}

std::optional<M::State> M::beginFind(State s) {
    if (s.lane != Lane::structuredFind || !settled(s)) return std::nullopt;
    s.find = FindPhase::finding;
    return s;
}

M::State M::endTurn(State s) {
    if (s.lane == Lane::conversation && s.turn == TurnPhase::asking) s.turn = TurnPhase::answered;
    return s;
}

M::State M::endFind(State s) {
    if (s.lane == Lane::structuredFind && s.find == FindPhase::finding) s.find = FindPhase::answered;
    return s;
}

}  // namespace Brantel
