// The adoption model over the scripted control port and the manual clock: when it calls the
// daemon, the wait for the restarted daemon, what each outcome does to the flow, and the
// adoption-landed notice.
#include <QSignalSpy>

#include "app/shell/adoption/adoption_landed.hpp"
#include "app/shell/adoption/adoption_model.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::AdoptionModel;
using Flow = BrantelKit::AdoptionFlow;
using Phase = CW::AdoptionState::Phase;

const std::string kPrefix = "tm/a1b2c3d4e5f60718";

// Builds a state whose parts fit its phase: candidates only for pending, a binding for done and
// running. Passing false gives a pending state that offers nothing. Running has a binding too, so
// a wait that looked at the binding instead of the phase would end too early.
CW::AdoptionState reading(Phase phase, bool candidate = true) {
    CW::AdoptionState s;
    s.state = phase;
    if (candidate && phase == Phase::pending)
        s.candidates.push_back({kPrefix, 3 * 1024 * 1024, 1764000000});
    if (phase == Phase::done || phase == Phase::running)
        s.binding = CW::AdoptionBinding{"0123456789abcdef", kPrefix, 1765000000};
    return s;
}

BrantelKit::Result<CW::AdoptionConfirmResult, BrantelKit::ControlError> accepted() {
    return CW::AdoptionConfirmResult{"done", 3 * 1024 * 1024, true};
}

class AdoptionModelTest : public ShellFixture {
  protected:
    // Replaces the previous model, so a reference returned earlier is dangling after the next call
    // to this or to offered(). The port, its scripts and its call log are shared and carry over
    // from one model to the next.
    AdoptionModel& model(bool polls = true) {
        model_ = std::make_unique<AdoptionModel>(port, clock, polls);
        return *model_;
    }
    // A model whose flow holds `r` (read through its own poll).
    AdoptionModel& offered(CW::AdoptionState r = reading(Phase::pending), bool polls = true) {
        // Sets the flow directly and then opens the sheet, which leaves it on the confirm page
        // with the candidate on offer. No port call is made, so a test's call log begins with its
        // own confirm.
        auto& m = model(polls);
        m.flow.set(Flow::initial().handling(Flow::Event::reading(std::move(r))));
        m.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
        return m;
    }
    std::unique_ptr<AdoptionModel> model_;
    // Listens to the notice centre, not to a model, so it counts the notices of all the models a
    // test makes. Being a member, it starts at zero for each test.
    QSignalSpy landed{&Brantel::AdoptionNotices::center(), &Brantel::AdoptionNotices::landed};
};

TEST_F(AdoptionModelTest, ConfirmWithoutAPendingCandidateSendsNothing) {
    // No reading yet, nothing found, already linked, and pending with an empty candidate list:
    // four ways to have nothing that could be confirmed.
    const std::vector<std::optional<CW::AdoptionState>> cases{
        std::nullopt, reading(Phase::none), reading(Phase::done), reading(Phase::pending, false)};
    for (const auto& r : cases) {
        auto& m = model();
        if (r) m.send(Flow::Event::reading(*r));
        const Flow before = m.flow();
        BrantelRuntime::spawn(m.confirm());
        EXPECT_EQ(m.flow(), before);
    }
    EXPECT_EQ(port->count("confirmAdoption"), 0u);
    EXPECT_EQ(port->count("health"), 0u);
    EXPECT_EQ(landed.count(), 0);
}

TEST_F(AdoptionModelTest, ASecondConfirmWhileLinkingSendsNoSecondRequest) {
    auto& m = offered();
    // The one-second delay keeps the first confirm unanswered, which holds the model in the
    // linking stage for the checks that follow.
    port->confirmScript.push(accepted(), 1s);
    // The spawned task runs at once up to its first real wait, so the linking stage can be checked
    // on the next line without turning the event loop.
    BrantelRuntime::spawn(m.confirm());
    EXPECT_EQ(m.flow().stage, Flow::Stage::linking());
    EXPECT_EQ(m.flow().sheet, Flow::Sheet::linking);
    BrantelRuntime::spawn(m.confirm());
    EXPECT_EQ(port->count("confirmAdoption"), 1u);
    // Readings of the application's own refreshes keep the linking page.
    m.send(Flow::Event::reading(reading(Phase::pending)));
    EXPECT_EQ(m.flow().sheet, Flow::Sheet::linking);
    // Set before the clock moves: the confirm answer arrives within the advance and the first
    // probe follows in the same instant, so the link completes after exactly one second.
    port->healthy = true;
    port->adoptionScript.always(reading(Phase::done));
    clock.advance(1s);
    EXPECT_EQ(port->count("confirmAdoption"), 1u);
    EXPECT_EQ(m.flow().stage, Flow::Stage::linked());
}

TEST_F(AdoptionModelTest, ALandedLinkClosesTheSheetAnnouncesAndNotifies) {
    auto& m = offered();
    // Pushed without a delay, so confirm, probe and read all finish inside the spawn below and the
    // results can be checked straight away.
    port->confirmScript.push(accepted());
    port->healthy = true;
    port->adoptionScript.always(reading(Phase::done));
    BrantelRuntime::spawn(m.confirm());
    EXPECT_EQ(m.flow().stage, Flow::Stage::linked());
    EXPECT_EQ(m.flow().sheet, Flow::Sheet::closed);
    EXPECT_TRUE(m.flow().announce);
    ASSERT_TRUE(m.binding());
    EXPECT_EQ(m.binding()->boundPrefix, kPrefix);
    EXPECT_FALSE(m.pendingCandidate());
    EXPECT_EQ(landed.count(), 1);
    // The first probe went out at once after the confirm answer.
    ASSERT_GE(port->calls().size(), 2u);
    EXPECT_EQ(port->calls()[1].route, "health");
    // The manual clock does not move by itself, so equal times prove that the model did not sleep
    // between the confirm answer and the first probe.
    EXPECT_EQ(port->calls()[1].at, port->calls()[0].at);
}

// The daemon still answers for a moment after its confirm answer, then is away, then the
// restarted daemon reads "running" until it has cleared its restart marker.
TEST_F(AdoptionModelTest, TheWaitOutlastsAnAnsweringDaemonAndARunningState) {
    auto& m = offered();
    port->confirmScript.push(accepted());
    port->healthy = true;
    port->adoptionScript.always(reading(Phase::pending));  // the old daemon: not yet stopped
    BrantelRuntime::spawn(m.confirm());
    // "pending" is another state: a daemon that has not taken the link.
    EXPECT_EQ(m.flow().stage, Flow::Stage::failed(Brantel::kLinkUnfinishedLine));

    // Replaces the first model, so m must not be used from here on.
    auto& again = offered();
    // Drops the probes of the first half; the spacing check at the end would otherwise mix two
    // separate waits.
    port->clearCalls();
    port->confirmScript.push(accepted());
    port->healthy = true;
    // The health probe succeeds but the read of the state fails. That counts as a daemon still
    // away: the model keeps waiting and does not show the error.
    port->adoptionScript.always(BrantelKit::Err{BrantelKit::ControlError::offline()});
    BrantelRuntime::spawn(again.confirm());
    EXPECT_TRUE(again.flow().isConfirming());
    port->adoptionScript.always(reading(Phase::running));
    // Four more probes, at 0.5, 1, 1.5 and 2 s, all read "running". The one at 2.5 s reads "done"
    // and ends the wait.
    clock.advance(2s);
    EXPECT_TRUE(again.flow().isConfirming()) << "a running state keeps the model waiting";
    port->adoptionScript.always(reading(Phase::done));
    clock.advance(500ms);
    EXPECT_EQ(again.flow().stage, Flow::Stage::linked());
    EXPECT_EQ(again.flow().sheet, Flow::Sheet::closed);
    // Probes 0.5 s apart.
    std::vector<BrantelRuntime::Clock::Instant> probes;
    for (const auto& c : port->calls())
        if (c.route == "health") probes.push_back(c.at);
    ASSERT_GE(probes.size(), 3u);
    for (size_t i = 1; i < probes.size(); ++i) EXPECT_EQ(probes[i] - probes[i - 1], 500ms);
}

TEST_F(AdoptionModelTest, ADaemonThatNeverReturnsFailsWithTheFixedSentenceAfterNinetySeconds) {
    auto& m = offered();
    port->confirmScript.push(accepted());
    // With the health probe failing, the wait can end only by its deadline.
    port->healthy = false;
    BrantelRuntime::spawn(m.confirm());
    // Taken after the spawn, yet equal to the time of the first probe, because the manual clock
    // has not moved since.
    const auto started = clock.now();
    clock.advance(89s);
    EXPECT_TRUE(m.flow().isConfirming());
    clock.advance(1s);
    EXPECT_EQ(m.flow().stage, Flow::Stage::failed(Brantel::kLinkUnfinishedLine));
    EXPECT_EQ(m.flow().sheet, Flow::Sheet::confirm);
    EXPECT_EQ(m.flow().failureLine(), Brantel::kLinkUnfinishedLine);
    // No probe started at or after the deadline.
    for (const auto& c : port->calls()) {
        if (c.route != "health") continue;
        EXPECT_LT(c.at - started, 90s);
    }
    // One probe at 0 s and then one each half second up to 89.5 s: 90 s / 0.5 s = 180. A probe at
    // the deadline itself would make it 181.
    EXPECT_EQ(port->count("health"), 180u);
    // The candidate, still offered, can be confirmed again.
    EXPECT_TRUE(m.pendingCandidate());
    // The notice goes out although the wait failed, because the daemon had accepted the confirm. A
    // refused confirm posts none.
    EXPECT_EQ(landed.count(), 1);
}

TEST_F(AdoptionModelTest, RefusalsShowTheAdviceAndPostNothing) {
    struct Case {
        BrantelKit::ControlError error;
        std::string line;
    };
    // A refusal shows the daemon's own text, an empty one falls back to a general sentence, and
    // another kind of error shows its userAdvice().
    const std::vector<Case> cases{
        {BrantelKit::ControlError::adoptionRefused("the previous history was written to recently"),
         "the previous history was written to recently"},
        {BrantelKit::ControlError::adoptionRefused(""),
         "Brantel couldn't link the previous backup history. Try again, or start fresh."},
        {BrantelKit::ControlError::noBacking("R2 backing is not configured"),
         BrantelKit::ControlError::noBacking("R2 backing is not configured").userAdvice()},
    };
    for (const auto& c : cases) {
        auto& m = offered();
        port->confirmScript.push(BrantelKit::Err{c.error});
        BrantelRuntime::spawn(m.confirm());
        EXPECT_EQ(m.flow().stage, Flow::Stage::failed(c.line));
        EXPECT_EQ(m.flow().sheet, Flow::Sheet::confirm);
        EXPECT_TRUE(m.pendingCandidate());
    }
    // A refused confirm must not start the wait for a restart, so no probe is sent in any of the
    // three cases.
    EXPECT_EQ(port->count("health"), 0u);
    EXPECT_EQ(landed.count(), 0);
}

TEST_F(AdoptionModelTest, TheConfirmAnswersFieldsChangeNothing) {
    std::vector<Flow> outcomes;
    // One ordinary answer, one with an unknown word and empty fields, and one that says "failed".
    // The outcome rests on the state read afterwards, which is done for all three, so the flows
    // must be equal as a whole.
    for (const auto& answer :
         {CW::AdoptionConfirmResult{"done", 10, true}, CW::AdoptionConfirmResult{"odd", {}, {}},
          CW::AdoptionConfirmResult{"failed", -1, false}}) {
        auto& m = offered();
        port->confirmScript.push(answer);
        port->healthy = true;
        port->adoptionScript.always(reading(Phase::done));
        BrantelRuntime::spawn(m.confirm());
        // Stores a copy, since the next round replaces the model that owns this flow.
        outcomes.push_back(m.flow());
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(outcomes[0], outcomes[2]);
    EXPECT_EQ(outcomes[0].stage, Flow::Stage::linked());
}

TEST_F(AdoptionModelTest, AModelThatDoesNotPollStillCallsTheDaemon) {
    auto& m = model(false);
    m.seedJustLinkedForTesting();
    const Flow seeded = m.flow();
    // With polling off, poll() returns without asking the port and leaves the seeded flow as it
    // was.
    BrantelRuntime::spawn(m.poll());
    EXPECT_EQ(port->count("adoption"), 0u);
    EXPECT_EQ(m.flow(), seeded);

    BrantelRuntime::spawn(m.unbind());
    EXPECT_EQ(port->count("unbindAdoption"), 1u);
    // The unbind itself was sent and announced, but the read that follows it in a polling model is
    // left out here.
    EXPECT_EQ(port->count("adoption"), 0u);
    EXPECT_EQ(landed.count(), 1);

    auto& o = offered(reading(Phase::pending), false);
    port->confirmScript.push(accepted());
    port->healthy = true;
    port->adoptionScript.always(reading(Phase::done));
    BrantelRuntime::spawn(o.confirm());
    EXPECT_EQ(port->count("confirmAdoption"), 1u);
    // Only the wait's own read: the outcome it waited for still lands.
    EXPECT_EQ(port->count("adoption"), 1u);
    EXPECT_EQ(o.flow().stage, Flow::Stage::linked());
}

TEST_F(AdoptionModelTest, StartFreshAndUnbind) {
    // Start fresh after a failure: the sheet closes, the failed stage gives way, the offer is
    // read again.
    auto& m = offered();
    // Puts the flow into the failed stage first, to show that starting fresh clears an old failure
    // and does not just close the sheet.
    m.send(Flow::Event::refused("earlier failure"));
    port->adoptionScript.always(reading(Phase::none));
    BrantelRuntime::spawn(m.startFresh());
    EXPECT_EQ(port->count("dismissAdoption"), 1u);
    EXPECT_EQ(m.flow().sheet, Flow::Sheet::closed);
    EXPECT_EQ(m.flow().stage, Flow::Stage::idle());
    EXPECT_FALSE(m.showsDetectionRow());
    EXPECT_EQ(landed.count(), 0);

    // A refused dismiss keeps the confirm page with the sentence; nothing is read.
    auto& r = offered();
    port->clearCalls();
    // The plain script answers the calls that return no data, dismiss here and unbind further
    // down. With nothing pushed they succeed, as in the first part of this test.
    port->plainScript.push(BrantelKit::Err{BrantelKit::ControlError::adoptionRefused("no")});
    BrantelRuntime::spawn(r.startFresh());
    EXPECT_EQ(r.flow().stage, Flow::Stage::failed("no"));
    EXPECT_EQ(r.flow().sheet, Flow::Sheet::confirm);
    EXPECT_EQ(port->count("adoption"), 0u);

    // Unbind posts although the flow does not change; the new state comes with the reads.
    auto& u = model();
    u.seedJustLinkedForTesting();
    port->clearCalls();
    // Makes the read after the unbind fail, so the flow has nothing new to take in. This separates
    // the notice, which is posted anyway, from a change of the flow.
    port->adoptionScript.always(BrantelKit::Err{BrantelKit::ControlError::offline()});
    const Flow before = u.flow();
    BrantelRuntime::spawn(u.unbind());
    EXPECT_EQ(u.flow(), before);
    EXPECT_EQ(port->count("unbindAdoption"), 1u);
    EXPECT_EQ(port->count("adoption"), 1u);
    EXPECT_EQ(landed.count(), 1);

    port->plainScript.push(BrantelKit::Err{BrantelKit::ControlError::offline()});
    BrantelRuntime::spawn(u.unbind());
    EXPECT_EQ(u.flow().stage.c, Flow::Stage::Case::failed);
    // Still the one notice from the unbind that succeeded: a failed unbind shows its error in the
    // flow and posts nothing.
    EXPECT_EQ(landed.count(), 1);
}

TEST_F(AdoptionModelTest, WhileLinkingTheDaemonsAbsenceReadsAsARestart) {
    auto app = testModel(false);
    port->statusScript.always(BrantelKit::Err{BrantelKit::ControlError::offline()});
    BrantelRuntime::spawn(app->refresh());
    EXPECT_EQ(app->connectionError(), BrantelKit::ControlError::offline().userAdvice());
    // Puts the flow straight into linking without a confirm. The next refresh meets the same
    // offline error as before, and the changed sentence can come only from this stage.
    app->adoption().flow.set(
        Flow(reading(Phase::pending), Flow::Stage::linking(), Flow::Sheet::linking, false));
    BrantelRuntime::spawn(app->refresh());
    EXPECT_EQ(app->connectionError(), BrantelKit::ControlError::starting().userAdvice());
    // Other failures keep their own sentence.
    port->statusScript.always(BrantelKit::Err{BrantelKit::ControlError::http(500, "broken")});
    BrantelRuntime::spawn(app->refresh());
    // The flow is still linking here, so the stage replaces the offline sentence alone and does
    // not hide a real error from the daemon.
    EXPECT_EQ(app->connectionError(), BrantelKit::ControlError::http(500, "broken").userAdvice());
}

TEST_F(AdoptionModelTest, TheJustLinkedSeed) {
    auto& m = model();
    m.seedJustLinkedForTesting();
    const Flow& f = m.flow();
    EXPECT_EQ(f.stage, Flow::Stage::linked());
    EXPECT_EQ(f.sheet, Flow::Sheet::closed);
    EXPECT_TRUE(f.announce);
    // Stops the test if there is no binding, since the next line dereferences it.
    ASSERT_TRUE(m.binding());
    EXPECT_EQ(*m.binding(), (CW::AdoptionBinding{"5YD123456ABC", "tm/1e2d3f4a5b6c7d8e", 1764000000}));
    EXPECT_TRUE(f.reading->candidates.empty());
    EXPECT_EQ(f.justLinkedLine(),
              "Linked to the previous backups. New backups continue that history.");
}

}  // namespace
}  // namespace brantel_shell_test
