// The adoption flow's transitions, as tables of events and the flow they lead to.
#include "app/kit/adoption_flow.hpp"

#include <gtest/gtest.h>

#include <random>

namespace BrantelKit {
namespace {

using Phase = ControlWire::AdoptionState::Phase;
using Stage = AdoptionFlow::Stage;
using Sheet = AdoptionFlow::Sheet;
using Event = AdoptionFlow::Event;
using E = Event::Case;

const ControlWire::AdoptionCandidate kCandidate{"tm/aaaa", 100, 1700000000};
const ControlWire::AdoptionBinding kBinding{"0123456789abcdef", "tm/aaaa", 1700000001};

// Builds a reading whose contents fit its phase: a candidate only when pending, a binding only
// when done. The flag has no effect in other phases.
ControlWire::AdoptionState reading(Phase p, bool withCandidate = true) {
    ControlWire::AdoptionState s;
    s.state = p;
    if (p == Phase::pending && withCandidate) s.candidates = {kCandidate};
    if (p == Phase::done) s.binding = kBinding;
    return s;
}

Event read(Phase p, bool withCandidate = true) {
    return Event::reading(reading(p, withCandidate));
}

// An event and the state expected immediately after it.
struct Step {
    Event event;
    Stage stage;
    Sheet sheet;
    bool announce;
};

// Each step starts from the flow the previous one produced, so the order of the rows matters and
// one wrong transition can make later rows fail too. The trace gives the step's index, counted
// from 0.
void run(AdoptionFlow flow, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // The result must be assigned back: handling returns the next flow and leaves the one it
        // is called on as it was.
        flow = flow.handling(steps[i].event);
        EXPECT_EQ(flow.stage, steps[i].stage);
        EXPECT_EQ(flow.sheet, steps[i].sheet);
        EXPECT_EQ(flow.announce, steps[i].announce);
    }
}

// Walks the successful path from the first pending reading to the cleared announcement, checking
// the derived accessors that the step tables leave out.
TEST(AdoptionFlow, LinkingAPendingHistory) {
    const auto initial = AdoptionFlow::initial();
    // Before any reading there is nothing to confirm, so asking for the sheet must leave the whole
    // flow equal, not just its stage.
    EXPECT_EQ(initial.handling(Event::of(E::sheetRequested)), initial);

    AdoptionFlow f = initial.handling(read(Phase::pending));
    EXPECT_EQ(f.stage, Stage::pending());
    EXPECT_EQ(f.sheet, Sheet::closed);
    EXPECT_EQ(f.pendingCandidate(), kCandidate);
    EXPECT_TRUE(f.showsDetectionRow());
    f = f.handling(Event::of(E::sheetRequested));
    EXPECT_EQ(f.sheet, Sheet::confirm);
    f = f.handling(Event::of(E::confirmStarted));
    EXPECT_EQ(f.stage, Stage::linking());
    EXPECT_EQ(f.sheet, Sheet::linking);
    EXPECT_TRUE(f.isConfirming());
    // Another confirmation while linking changes nothing; so do readings, apart from storing them.
    EXPECT_EQ(f.handling(Event::of(E::confirmStarted)), f);
    // The daemon may report done before the confirmation's own answer lands. The stage and the
    // sheet must wait for linkLanded, but the reading has to be kept: it is the only source of the
    // binding expected further down.
    f = f.handling(read(Phase::done));
    EXPECT_EQ(f.stage, Stage::linking());
    EXPECT_EQ(f.sheet, Sheet::linking);
    f = f.handling(Event::of(E::linkLanded));
    EXPECT_EQ(f.stage, Stage::linked());
    EXPECT_EQ(f.sheet, Sheet::closed);
    EXPECT_TRUE(f.announce);
    // The same words stand in the kit's string table under adoption.linked-previous, so a change
    // to the sentence has to be made in both places.
    EXPECT_EQ(f.justLinkedLine(),
              "Linked to the previous backups. New backups continue that history.");
    EXPECT_EQ(f.binding(), kBinding);
    f = f.handling(Event::of(E::announceCleared));
    // The line depends on the announcement flag, so clearing the flag is enough to remove it.
    EXPECT_EQ(f.justLinkedLine(), std::nullopt);
}

// Every table starts from a new initial flow, so the sequences don't affect each other. Two of
// them show that a retry takes its stage from the last stored reading: after none it gives idle,
// after done it gives linked. That linked stage expects no announcement, unlike the one reached
// through linkLanded.
TEST(AdoptionFlow, Transitions) {
    // Pending without candidates: nothing to confirm.
    run(AdoptionFlow::initial(),
        {{read(Phase::pending, false), Stage::pending(), Sheet::closed, false},
         {Event::of(E::confirmStarted), Stage::pending(), Sheet::closed, false}});

    // A refusal with the sheet closed fails without opening it; readings keep the failure.
    run(AdoptionFlow::initial(),
        {{Event::refused("no"), Stage::failed("no"), Sheet::closed, false},
         {read(Phase::none), Stage::failed("no"), Sheet::closed, false},
         {Event::refused("again"), Stage::failed("again"), Sheet::closed, false},
         {Event::of(E::sheetRequested), Stage::failed("again"), Sheet::confirm, false},
         {Event::of(E::retryRequested), Stage::idle(), Sheet::nothingWaiting, false}});

    // A failed link returns to the confirm page; a retry with a done reading shows linked.
    run(AdoptionFlow::initial(),
        {{read(Phase::pending), Stage::pending(), Sheet::closed, false},
         {Event::of(E::confirmStarted), Stage::linking(), Sheet::linking, false},
         {Event::linkFailed("gone"), Stage::failed("gone"), Sheet::confirm, false},
         {Event::linkFailed("twice"), Stage::failed("gone"), Sheet::confirm, false},
         {read(Phase::done), Stage::failed("gone"), Sheet::confirm, false},
         {Event::of(E::retryRequested), Stage::linked(), Sheet::nothingWaiting, false},
         {Event::of(E::sheetDismissed), Stage::linked(), Sheet::closed, false}});

    // An open sheet follows the readings between its pages.
    run(AdoptionFlow::initial(),
        {{read(Phase::pending), Stage::pending(), Sheet::closed, false},
         {Event::of(E::sheetRequested), Stage::pending(), Sheet::confirm, false},
         {read(Phase::none), Stage::idle(), Sheet::nothingWaiting, false},
         {read(Phase::pending), Stage::pending(), Sheet::confirm, false},
         {read(Phase::running), Stage::idle(), Sheet::nothingWaiting, false},
         {read(Phase::unknown), Stage::idle(), Sheet::nothingWaiting, false},
         {Event::reading(std::nullopt), Stage::idle(), Sheet::nothingWaiting, false},
         {Event::of(E::startedFresh), Stage::idle(), Sheet::closed, false}});

    // Done while pending exposes the binding; unbinding waits for the next reading.
    AdoptionFlow f =
        AdoptionFlow::initial().handling(read(Phase::pending)).handling(read(Phase::done));
    EXPECT_EQ(f.stage, Stage::linked());
    EXPECT_EQ(f.binding(), kBinding);
    // The event alone changes nothing, so the flow still holds its binding; the none reading that
    // follows is what brings it back to idle.
    EXPECT_EQ(f.handling(Event::of(E::unbound)), f);
    EXPECT_EQ(f.handling(Event::of(E::unbound)).handling(read(Phase::none)).stage, Stage::idle());

    // linkFailed outside linking, sheetRequested while idle: no change.
    EXPECT_EQ(f.handling(Event::linkFailed("x")), f);
    // A retry opens the sheet even with no reading stored, whereas sheetRequested on the same
    // initial flow leaves it closed.
    EXPECT_EQ(AdoptionFlow::initial().handling(Event::of(E::retryRequested)).sheet,
              Sheet::nothingWaiting);

    // A failed flow started fresh goes back to its reading's stage.
    run(AdoptionFlow::initial(),
        {{read(Phase::pending), Stage::pending(), Sheet::closed, false},
         {Event::refused("no"), Stage::failed("no"), Sheet::closed, false},
         {Event::of(E::startedFresh), Stage::pending(), Sheet::closed, false}});
}

// Drives the flow through random event orders that the tables don't list, and checks after every
// event that the stage and sheet may occur together.
TEST(AdoptionFlow, NoSequenceBreaksTheSheetInvariant) {
    // Events are drawn only from this list, so a new kind of event is not exercised until it is
    // added. Pending appears with and without a candidate because the two allow different sheets.
    const std::vector<Event> events = {
        read(Phase::none),
        read(Phase::pending),
        read(Phase::pending, false),
        read(Phase::running),
        read(Phase::done),
        read(Phase::failed),
        read(Phase::unknown),
        Event::reading(std::nullopt),
        Event::refused("r"),
        Event::linkFailed("l"),
        Event::of(E::sheetRequested),
        Event::of(E::retryRequested),
        Event::of(E::confirmStarted),
        Event::of(E::linkLanded),
        Event::of(E::startedFresh),
        Event::of(E::unbound),
        Event::of(E::sheetDismissed),
        Event::of(E::announceCleared),
    };
    // The fixed seed gives the same draws every time, so a reported run and step can be
    // reproduced. Adding or reordering events changes which sequences are drawn.
    std::mt19937 random(7);
    for (int run = 0; run < 300; ++run) {
        AdoptionFlow f = AdoptionFlow::initial();
        // 300 runs of 40 steps make 12000 transitions; the restart for each run also exercises the
        // early states repeatedly.
        for (int step = 0; step < 40; ++step) {
            f = f.handling(events[random() % events.size()]);
            // Stops at the first forbidden pair, since later steps would only continue from a
            // broken state.
            ASSERT_TRUE(AdoptionFlow::allows(f.stage.c, f.sheet))
                << "run " << run << " step " << step;
            // Checked in both directions: a failed stage must have a line to show, and no other
            // stage may keep an old one.
            EXPECT_EQ(f.failureLine().has_value(), f.stage.c == Stage::Case::failed);
        }
    }
}

}  // namespace
}  // namespace BrantelKit
