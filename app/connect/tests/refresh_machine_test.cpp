// The token refresh machine: every event from every kind of state, as one table.
#include <gtest/gtest.h>

#include "app/connect/refresh_machine.hpp"

namespace ConnectKit {
namespace {

using A = RefreshAction::Kind;
using E = RefreshEvent::Kind;
using S = std::optional<RefreshState>;

// Two different expiries, so a row can show whether a transition keeps the old value or takes the
// one in the event.
const Date e0{std::chrono::seconds(1000)};
const Date e1{std::chrono::seconds(2000)};

TEST(RefreshMachine, TransitionTable) {
    // An empty optional means that the account has no entry yet. Loading creates one, as healthy
    // or needing sign-in according to the stored flag, but never replaces an entry that exists.
    const S absent;
    // The second value counts banked sweeps. Success sets it back to 0, a failed sweep adds one,
    // and a cancelled one leaves it alone while dropping the expiry.
    const S healthy = RefreshState::healthy(e0, 2);
    // The first value counts failed rounds in the current sweep, the second the sweeps banked
    // before it. A failed round turns (2, 1) into (3, 1), and the end of the sweep turns (4, 2)
    // into healthy with 3.
    const S refreshing = RefreshState::refreshing(2, 1);
    // This state survives loading and failed, cancelled or swept rounds. It is left by a
    // successful round, by a new commit, which removes the entry, or by a grant read that starts a
    // sweep.
    const S reauth = RefreshState::needsReauth();
    struct Row {
        const char* name;
        S from;
        // The flags of grantRead are, in order: a grant exists, it is inside the renewal window,
        // the caller forces. Without a grant the other two do not matter. With one, either of them
        // starts a sweep.
        RefreshEvent event;
        S to;
        // For a sweep the number is its budget of rounds, which is 5 less the banked count but at
        // least 1: a count of 3 leaves 2 rounds, and counts of 4 and 9 both leave 1.
        RefreshAction action;
        // The needs-sign-in flag to be stored with the account: true after a refusal, false after
        // a success or a commit, and empty when the stored flag is to stay as it is.
        std::optional<bool> persisted;
    };
    // In a real run entryRequested comes before grantRead and already refuses an account that is
    // refreshing or needs sign-in. The table still feeds grantRead to those two states, because
    // the machine must give a defined answer to each pair: the failed rounds restart at 0 and the
    // banked count is carried over.
    const Row rows[] = {
        {"loaded absent",
         absent,
         RefreshEvent::loaded(e1, false),
         RefreshState::healthy(e1, 0),
         {A::read},
         {}},
        {"loaded absent flagged", absent, RefreshEvent::loaded(e1, true), reauth, {A::read}, {}},
        {"loaded keeps healthy", healthy, RefreshEvent::loaded(e1, true), healthy, {A::read}, {}},
        {"loaded keeps reauth", reauth, RefreshEvent::loaded(e1, false), reauth, {A::read}, {}},
        {"entry absent", absent, RefreshEvent::of(E::entryRequested), absent, {A::readGrant}, {}},
        {"entry healthy",
         healthy,
         RefreshEvent::of(E::entryRequested),
         healthy,
         {A::readGrant},
         {}},
        {"entry refreshing",
         refreshing,
         RefreshEvent::of(E::entryRequested),
         refreshing,
         {A::refuse},
         {}},
        {"entry reauth", reauth, RefreshEvent::of(E::entryRequested), reauth, {A::refuse}, {}},
        {"no grant even forced",
         healthy,
         RefreshEvent::grantRead(false, true, true),
         healthy,
         {A::refuse},
         {}},
        {"fresh", healthy, RefreshEvent::grantRead(true, false, false), healthy, {A::fresh}, {}},
        {"forced",
         RefreshState::healthy(e0, 0),
         RefreshEvent::grantRead(true, false, true),
         RefreshState::refreshing(0, 0),
         {A::sweep, 5},
         {}},
        {"window absent",
         absent,
         RefreshEvent::grantRead(true, true, false),
         RefreshState::refreshing(0, 0),
         {A::sweep, 5},
         {}},
        {"window banked 3",
         RefreshState::healthy(e0, 3),
         RefreshEvent::grantRead(true, true, false),
         RefreshState::refreshing(0, 3),
         {A::sweep, 2},
         {}},
        {"window banked 4",
         RefreshState::healthy(e0, 4),
         RefreshEvent::grantRead(true, true, false),
         RefreshState::refreshing(0, 4),
         {A::sweep, 1},
         {}},
        {"window banked 9",
         RefreshState::healthy(e0, 9),
         RefreshEvent::grantRead(true, true, false),
         RefreshState::refreshing(0, 9),
         {A::sweep, 1},
         {}},
        {"window refreshing",
         refreshing,
         RefreshEvent::grantRead(true, true, false),
         RefreshState::refreshing(0, 1),
         {A::sweep, 4},
         {}},
        {"window reauth",
         reauth,
         RefreshEvent::grantRead(true, true, false),
         RefreshState::refreshing(0, 0),
         {A::sweep, 5},
         {}},
        {"succeeded",
         refreshing,
         RefreshEvent::roundSucceeded(e1),
         RefreshState::healthy(e1, 0),
         {A::running},
         false},
        {"succeeded no expiry",
         reauth,
         RefreshEvent::roundSucceeded(std::nullopt),
         RefreshState::healthy(std::nullopt, 0),
         {A::running},
         false},
        {"refused absent", absent, RefreshEvent::of(E::roundRefused), reauth, {A::running}, true},
        {"refused refreshing",
         refreshing,
         RefreshEvent::of(E::roundRefused),
         reauth,
         {A::running},
         true},
        {"failed refreshing",
         refreshing,
         RefreshEvent::of(E::roundFailed),
         RefreshState::refreshing(3, 1),
         {A::running},
         {}},
        {"failed healthy", healthy, RefreshEvent::of(E::roundFailed), healthy, {A::running}, {}},
        {"failed reauth", reauth, RefreshEvent::of(E::roundFailed), reauth, {A::running}, {}},
        {"failed absent", absent, RefreshEvent::of(E::roundFailed), absent, {A::running}, {}},
        {"cancelled absent",
         absent,
         RefreshEvent::of(E::roundCancelled),
         RefreshState::healthy(std::nullopt, 0),
         {A::running},
         {}},
        {"cancelled refreshing",
         RefreshState::refreshing(1, 2),
         RefreshEvent::of(E::roundCancelled),
         RefreshState::healthy(std::nullopt, 2),
         {A::running},
         {}},
        {"cancelled reauth", reauth, RefreshEvent::of(E::roundCancelled), reauth, {A::running}, {}},
        {"swept absent",
         absent,
         RefreshEvent::of(E::swept),
         RefreshState::healthy(std::nullopt, 1),
         {A::running},
         {}},
        {"swept healthy",
         healthy,
         RefreshEvent::of(E::swept),
         RefreshState::healthy(std::nullopt, 3),
         {A::running},
         {}},
        {"swept refreshing",
         RefreshState::refreshing(4, 2),
         RefreshEvent::of(E::swept),
         RefreshState::healthy(std::nullopt, 3),
         {A::running},
         {}},
        {"swept reauth", reauth, RefreshEvent::of(E::swept), reauth, {A::running}, {}},
        {"committed absent", absent, RefreshEvent::of(E::committed), absent, {A::running}, false},
        {"committed reauth", reauth, RefreshEvent::of(E::committed), absent, {A::running}, false},
        {"committed refreshing",
         refreshing,
         RefreshEvent::of(E::committed),
         absent,
         {A::running},
         false},
    };
    // Each row brings its own starting state, so rows do not depend on their order.
    for (const auto& row : rows) {
        const auto t = transition(row.from, row.event);
        // The whole transition is compared, so an unexpected write of the stored flag fails a row
        // just as a wrong state does.
        EXPECT_EQ(t, (RefreshTransition{row.to, row.action, row.persisted})) << row.name;
    }
}

}  // namespace
}  // namespace ConnectKit
