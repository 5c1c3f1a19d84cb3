// The assistant window's two lanes (the conversation and the find field) and what runs in each.
// The transitions are pure functions of the state: each gives the next state, or refuses and
// leaves it unchanged. They keep a question from starting while a find runs, a find while a
// question is answered, and either lane from being left while its work is in flight.
#pragma once

#include <cstdint>
#include <optional>

namespace Brantel {

struct AskVeskSessionMachine {
    enum class Lane : uint8_t { conversation, structuredFind };
    enum class TurnPhase : uint8_t { idle, asking, answered };
    enum class FindPhase : uint8_t { idle, finding, answered };

    struct State {
        Lane lane = Lane::conversation;
        TurnPhase turn = TurnPhase::idle;
        FindPhase find = FindPhase::idle;
        bool operator==(const State&) const = default;
    };

    // A lane switch: the state afterwards, and whether the asked lane shows in it.
    struct Switch {
        State state;
        bool shows = false;
    };

    static Switch showConversation(State s);
    static Switch showFallback(State s);
    // Nothing when refused.
    static std::optional<State> beginTurn(State s);
    static std::optional<State> beginFind(State s);
    // Unchanged when there is nothing to end.
    static State endTurn(State s);
    static State endFind(State s);
};

}  // namespace Brantel
