/*
 * Tests the activation state machine by trying every listed state against every listed event and
 * comparing next() with a second transition table written out by hand. The two must agree, so a
 * deliberate change to a transition has to be made in both places. A separate test checks
 * holdsSeedMount() for the same states, and a last one walks a run from start to end through one
 * seed retry. The show() functions only serve to make a failing pair readable.
 */
#include "app/activation/pipeline.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace BrantelActivation;
using namespace BrantelActivation::ActivationPipeline;
using Kind = ActivationFailure::Kind;

// A variant holds one alternative at a time, so just one of these checks writes anything. A failed
// state prints like "failed(seedMount, owed 1)", with the flag as 0 or 1.
std::string show(const State& s) {
    std::ostringstream o;
    if (auto* x = std::get_if<states::stepping>(&s)) o << "stepping(" << rawValue(x->step) << ")";
    if (auto* x = std::get_if<states::failed>(&s))
        o << "failed(" << rawValue(x->kind) << ", owed " << x->seedMountOwed << ")";
    if (std::holds_alternative<states::unregistered>(s)) o << "unregistered";
    if (std::holds_alternative<states::retryingSeed>(s)) o << "retryingSeed";
    if (std::holds_alternative<states::registered>(s)) o << "registered";
    if (std::holds_alternative<states::alreadyActive>(s)) o << "alreadyActive";
    return o.str();
}

// A state or event type added to the machine needs a branch here, or it prints as empty text in a
// failure message.
std::string show(const Event& e) {
    std::ostringstream o;
    if (auto* x = std::get_if<events::refused>(&e)) o << "refused(" << rawValue(x->kind) << ")";
    if (auto* x = std::get_if<events::registrationRead>(&e))
        o << "read(listed " << x->listed << ")";
    if (auto* x = std::get_if<events::stepFailed>(&e))
        o << "stepFailed(" << rawValue(x->kind) << ")";
    if (std::holds_alternative<events::accepted>(e)) o << "accepted";
    if (std::holds_alternative<events::stepSucceeded>(e)) o << "stepSucceeded";
    return o.str();
}

// With six steps and fifteen kinds this gives 6 + 30 + 4 = 40 states. It is the input for both
// exhaustive tests, so a state type missing here is not covered by them.
std::vector<State> everyState() {
    std::vector<State> all;
    for (auto step : kAllSteps) all.push_back(states::stepping{step});
    // Each kind appears with the owed flag both off and on, because that flag alone decides the
    // holdsSeedMount() answer for a failed state.
    for (auto k : kAllFailureKinds) {
        all.push_back(states::failed{k, false});
        all.push_back(states::failed{k, true});
    }
    all.push_back(states::unregistered{});
    all.push_back(states::retryingSeed{});
    all.push_back(states::registered{});
    all.push_back(states::alreadyActive{});
    return all;
}

// Gives 34 events for fifteen kinds: two for each kind and four more. Combined with the 40 states,
// that makes 1360 pairs.
std::vector<Event> everyEvent() {
    std::vector<Event> all;
    for (auto k : kAllFailureKinds) {
        all.push_back(events::refused{k});
        all.push_back(events::stepFailed{k});
    }
    // Both values are needed because they lead an unregistered machine to different states.
    all.push_back(events::registrationRead{true});
    all.push_back(events::registrationRead{false});
    all.push_back(events::accepted{});
    all.push_back(events::stepSucceeded{});
    return all;
}

// The machine's table written out independently: the state after `event`, or none for "same".
std::optional<State> expected(const State& s, const Event& e) {
    // A null pointer means the event is not a failed step. The branches below use it both as the
    // test and as the source of the kind.
    auto* failedEvent = std::get_if<events::stepFailed>(&e);
    const bool succeeded = std::holds_alternative<events::stepSucceeded>(e);
    if (std::holds_alternative<states::unregistered>(s)) {
        // A refusal comes before any step has run, so no seed mount is owed.
        if (auto* r = std::get_if<events::refused>(&e)) return states::failed{r->kind, false};
        if (auto* r = std::get_if<events::registrationRead>(&e)) {
            // An entry that is already listed ends the run at once. If it isn't listed, the run
            // starts at serverMarkers, just as it does on accepted.
            if (r->listed) return states::alreadyActive{};
            return states::stepping{ActivationStep::serverMarkers};
        }
        if (std::holds_alternative<events::accepted>(e))
            return states::stepping{ActivationStep::serverMarkers};
        // Step results mean nothing before a step is running, so they leave the state as it is.
        return std::nullopt;
    }
    if (auto* st = std::get_if<states::stepping>(&s)) {
        using S = ActivationStep;
        switch (st->step) {
            // The one step that a success doesn't move on from. The machine enters its own
            // sequence at serverMarkers, so only a failure has an effect here.
            case S::installEngine:
                if (failedEvent) return states::failed{failedEvent->kind, false};
                return std::nullopt;
            case S::serverMarkers:
                if (failedEvent) return states::failed{failedEvent->kind, false};
                if (succeeded) return states::stepping{S::restartNetAuth};
                return std::nullopt;
            case S::restartNetAuth:
                if (failedEvent) return states::failed{failedEvent->kind, false};
                if (succeeded) return states::stepping{S::rootGssSeed};
                return std::nullopt;
            case S::rootGssSeed:
                if (failedEvent) return states::failed{failedEvent->kind, false};
                if (succeeded) return states::stepping{S::seedMount};
                return std::nullopt;
            // A first failure is not final: it leads to the retry state, and its kind is dropped.
            // Only a failure of the retry is reported.
            case S::seedMount:
                if (failedEvent) return states::retryingSeed{};
                if (succeeded) return states::stepping{S::registerDestination};
                return std::nullopt;
            case S::registerDestination:
                // By now the seed mount has succeeded, so the failure carries the owed flag. The
                // steps before seedMount fail with the flag off.
                if (failedEvent) return states::failed{failedEvent->kind, true};
                if (succeeded) return states::registered{};
                return std::nullopt;
        }
    }
    if (std::holds_alternative<states::retryingSeed>(s)) {
        // There is one retry only. A second failure ends the run, and the mount counts as owed
        // even though neither attempt succeeded.
        if (failedEvent) return states::failed{failedEvent->kind, true};
        if (succeeded) return states::stepping{ActivationStep::registerDestination};
    }
    // Reached by failed, registered and alreadyActive, which no event can leave, and by a retry
    // that gets an event other than a step result.
    return std::nullopt;
}

TEST(ActivationPipelineTest, EveryStateAgainstEveryEvent) {
    for (const auto& s : everyState()) {
        for (const auto& e : everyEvent()) {
            // "None" in the table means the state stays, so s itself becomes the expected value.
            const State want = expected(s, e).value_or(s);
            EXPECT_EQ(next(s, e), want) << show(s) << " on " << show(e) << " gave "
                                        << show(next(s, e)) << ", expected " << show(want);
        }
    }
}

TEST(ActivationPipelineTest, HoldsSeedMountForEveryState) {
    for (const auto& s : everyState()) {
        // Starts as false, which is the right answer for unregistered, registered, alreadyActive
        // and the earlier steps. The mount counts as held from the moment its step begins, not
        // only once it has succeeded.
        bool want = false;
        if (auto* st = std::get_if<states::stepping>(&s))
            want = st->step == ActivationStep::seedMount ||
                   st->step == ActivationStep::registerDestination;
        if (auto* f = std::get_if<states::failed>(&s)) want = f->seedMountOwed;
        if (std::holds_alternative<states::retryingSeed>(s)) want = true;
        EXPECT_EQ(holdsSeedMount(s), want) << show(s);
    }
}

TEST(ActivationPipelineTest, AWholeRunWithOneSeedRetry) {
    State s = states::unregistered{};
    s = next(s, events::registrationRead{false});
    // Three successes go from serverMarkers through restartNetAuth and rootGssSeed to seedMount.
    for (int i = 0; i < 3; ++i) s = next(s, events::stepSucceeded{});
    EXPECT_EQ(s, State(states::stepping{ActivationStep::seedMount}));
    s = next(s, events::stepFailed{Kind::seedMount});
    EXPECT_EQ(s, State(states::retryingSeed{}));
    EXPECT_TRUE(holdsSeedMount(s));
    // The first success ends the retry and moves on to registerDestination; the second one
    // completes the registration.
    s = next(s, events::stepSucceeded{});
    s = next(s, events::stepSucceeded{});
    EXPECT_EQ(s, State(states::registered{}));
    // Finishing clears the hold, although the same run held the mount a moment earlier.
    EXPECT_FALSE(holdsSeedMount(s));
}

}  // namespace
