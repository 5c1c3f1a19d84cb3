// The model's reads of the daemon with the scripted control port and the manual clock.
#include "app/shell/adoption/adoption_landed.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::DaemonReadings;
using Brantel::PollCadence;
using Brantel::PollFlight;
using Brantel::PopoverScreen;

// A port with nothing scripted answers as offline, so this is the advice such a read leaves in the
// readings.
const std::string kOffline = BrantelKit::ControlError::offline().userAdvice();

class Polling : public ShellFixture {};

// The transition as a table: four readings by three events. A failed read and a failed action
// move the readings alike; the new advice replaces the earlier one; the status kept is the last
// one read.
TEST(DaemonReadingsTransition, FourReadingsByThreeEvents) {
    using Event = DaemonReadings::Event;
    // The two statuses differ in their arguments, so a transition that kept the wrong one would
    // show in the comparison.
    const auto old = status(false, 1, 1);
    const auto landed = status(true, 7, 5);
    const std::vector<std::pair<const char*, DaemonReadings>> readings{
        {"fresh", DaemonReadings::fresh(old)},
        {"failing stale", DaemonReadings::failingStale(old, "earlier")},
        {"failed before the first read", DaemonReadings::failedBeforeFirstRead("earlier")},
        {"unread", DaemonReadings::unread()},
    };
    // Per reading, in event order: read landed, read failed, action failed.
    const std::vector<std::vector<DaemonReadings>> next{
        {DaemonReadings::fresh(landed), DaemonReadings::failingStale(old, "now"),
         DaemonReadings::failingStale(old, "now")},
        {DaemonReadings::fresh(landed), DaemonReadings::failingStale(old, "now"),
         DaemonReadings::failingStale(old, "now")},
        {DaemonReadings::fresh(landed), DaemonReadings::failedBeforeFirstRead("now"),
         DaemonReadings::failedBeforeFirstRead("now")},
        {DaemonReadings::fresh(landed), DaemonReadings::failedBeforeFirstRead("now"),
         DaemonReadings::failedBeforeFirstRead("now")},
    };
    const std::vector<std::pair<const char*, Event>> events{
        {"read landed", Event::readLanded(landed)},
        {"read failed", Event::readFailed("now")},
        {"action failed", Event::actionFailed("now")},
    };
    // The readings are const and next() returns a new value, so all twelve pairs start from the
    // untouched row and their order does not matter.
    for (size_t r = 0; r < readings.size(); ++r)
        for (size_t e = 0; e < events.size(); ++e)
            EXPECT_EQ(readings[r].second.next(events[e].second), next[r][e])
                << readings[r].first << " + " << events[e].first;
}

TEST_F(Polling, DaemonDownAtCreationReadsOnceThenWaitsWithoutReading) {
    // Polling is on, so the model reads during creation. Nothing is scripted, and that read fails.
    auto m = testModel(true);
    EXPECT_EQ(m->readings()(), DaemonReadings::failedBeforeFirstRead(kOffline));
    EXPECT_EQ(m->activation().refreshCountForTest(), 1);
    // The number is the count of failures in a row; it survives the pause.
    EXPECT_EQ(m->flight(), PollFlight::paused(1));
    EXPECT_EQ(m->lastCadence(), PollCadence::paused());
    // With the popover closed the loop only waits: a whole minute on the manual clock adds no
    // status call.
    clock.advance(60s);
    EXPECT_EQ(port->count("status"), 1u);
    EXPECT_EQ(m->phase().pillTitle(), "Not connected");
}

TEST_F(Polling, StatusReadButDestinationListFailingKeepsTheOldListAndStatus) {
    auto m = testModel(false);
    // Without an earlier status.
    port->statusScript.push(status());
    // The status answers but the list is unscripted and fails. A refresh lands as a whole, so the
    // status just read is not kept and the readings count as failed before the first read.
    spawn(m->refresh());
    EXPECT_EQ(m->readings()(), DaemonReadings::failedBeforeFirstRead(kOffline));
    // With one.
    port->statusScript.push(status());
    port->destinationsScript.push(std::vector{destination("a", "alpha")});
    spawn(m->refresh());
    ASSERT_EQ(m->readings()(), DaemonReadings::fresh(status()));
    // This status differs from the stored one, which lets the next check prove that the earlier
    // status is kept and not the half-landed one.
    port->statusScript.push(status(false));
    spawn(m->refresh());
    EXPECT_EQ(m->readings()(), DaemonReadings::failingStale(status(), kOffline));
    EXPECT_EQ(m->destinations(), std::vector{destination("a", "alpha")});
    // Stale readings never show as connected, although a status and a destination are both still
    // held.
    EXPECT_EQ(m->phase().pillTitle(), "Not connected");
}

TEST_F(Polling, OpenPopoverFailingEveryFiveSecondsThenTwoAfterRecovery) {
    auto m = testModel(true);
    ASSERT_EQ(port->count("status"), 1u);
    // Opening triggers a read of its own, apart from the loop, which is still in its paused wait.
    // It is the second failure in a row.
    m->setPopoverVisible(true);  // one read at once
    EXPECT_EQ(port->count("status"), 2u);
    EXPECT_EQ(m->flight(), PollFlight::running(2));
    // The loop leaves its paused wait within 5 s and reads, then every 5 s with a growing count.
    for (int64_t k = 1; k <= 3; ++k) {
        clock.advance(5s);
        // Two reads came before the loop, one at creation and one at opening, so step k makes 2 +
        // k.
        EXPECT_EQ(port->count("status"), static_cast<size_t>(2 + k));
        // The cadence has a count of its own that starts with the loop's failures while open.
        // After the third step it stands at 3 while the flight stands at 5.
        EXPECT_EQ(m->lastCadence(), PollCadence::tolerance(k));
    }
    // Five failures in a row: one at creation, one at opening, three from the loop.
    EXPECT_EQ(m->flight(), PollFlight::running(5));
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector{destination("a", "alpha")});
    // The wait already under way was chosen after a failure, so the recovery is seen only after
    // the full 5 s. That good read sets the count to 0 and the cadence to nominal, which means 2 s
    // from here on.
    clock.advance(5s);
    EXPECT_EQ(m->flight(), PollFlight::running(0));
    EXPECT_EQ(m->lastCadence(), PollCadence::nominal());
    const size_t before = port->count("status");
    clock.advance(2s);
    EXPECT_EQ(port->count("status"), before + 1);
    clock.advance(2s);
    EXPECT_EQ(port->count("status"), before + 2);
}

TEST_F(Polling, OpeningWhilePausedReadsAtOnceAndOnceMoreWithinFiveSeconds) {
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector{destination("a", "alpha")});
    auto m = testModel(true);
    // Time passes while paused, so the opening falls in the middle of a wait and not at its start.
    // The count must still be the one read from creation.
    clock.advance(12s);
    ASSERT_EQ(port->count("status"), 1u);
    const auto opened = clock.now();
    m->setPopoverVisible(true);
    EXPECT_EQ(port->count("status"), 2u);
    // The manual clock stands still during the assignment, so a read made at once carries exactly
    // the opening time.
    EXPECT_EQ(port->calls().back().at, opened);
    clock.advance(5s);
    // The loop's own read came within 5 s of the opening (then the 2-second rhythm).
    ASSERT_GE(port->count("status"), 3u);
    // Finds the position of the third status call among the calls of all routes. The assertion
    // above guarantees that it exists; otherwise the index would stay 0 and point at the first
    // call.
    size_t third = 0;
    for (size_t i = 0, n = 0; i < port->calls().size(); ++i)
        if (port->calls()[i].route == "status" && ++n == 3) third = i;
    EXPECT_LE(port->calls()[third].at - opened, 5s);
    // Assigning the same value again reads nothing more.
    const size_t before = port->count("status");
    m->setPopoverVisible(true);
    // The setter must compare with the old value, or each repeated assignment would cost a read.
    EXPECT_EQ(port->count("status"), before);
}

TEST_F(Polling, ClosingDuringAReadAppliesItAndPauses) {
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector{destination("a", "alpha")});
    auto m = testModel(true);
    m->setPopoverVisible(true);
    port->statusScript.always(status(false), 1s);  // the next reads take a second
    // The loop starts its read within these 5 s, but the reply needs one more second, so the read
    // is still open when the popover closes.
    clock.advance(5s);                             // the loop's read starts and waits
    // The port counts a call when it starts, so the unanswered read is already the third.
    ASSERT_EQ(port->count("status"), 3u);
    m->setPopoverVisible(false);
    // Closing takes effect at once, without waiting for the read in flight.
    EXPECT_EQ(m->flight(), PollFlight::paused(0));
    clock.advance(1s);
    // The late reply is still applied, because no newer refresh has overtaken it. It must not set
    // the loop running again.
    EXPECT_EQ(m->readings()(), DaemonReadings::fresh(status(false)));
    EXPECT_EQ(m->flight(), PollFlight::paused(0));
    clock.advance(60s);
    EXPECT_EQ(port->count("status"), 3u);
}

TEST_F(Polling, NoDestinationsSendsThePopoverToConnect) {
    auto m = testModel(false);
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector<CW::Destination>{});
    // Starts on the running screen, so that the move to connect can only come from the empty list.
    m->setPopover(PopoverScreen::running);
    spawn(m->refresh());
    EXPECT_EQ(m->popover(), PopoverScreen::connect);
    // A second empty list leaves the popover where it is.
    spawn(m->refresh());
    EXPECT_EQ(m->popover(), PopoverScreen::connect);
}

TEST_F(Polling, ActivationCheckAtMostEveryThirtySeconds) {
    auto m = testModel(false);
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector<CW::Destination>{});
    spawn(m->refresh());
    clock.advance(10s);
    spawn(m->refresh());
    // The refresh at 10 s skips the check, since the last one ran at 0 s.
    EXPECT_EQ(m->activation().refreshCountForTest(), 1);
    clock.advance(21s);
    spawn(m->refresh());
    // The clock is at 31 s, only 21 s after the second refresh. The check runs because the
    // interval counts from the last check made, not from the last refresh.
    EXPECT_EQ(m->activation().refreshCountForTest(), 2);
}

// A refresh that started first and ends last changes nothing that a later refresh set.
TEST_F(Polling, AnOlderRefreshEndingLastAppliesNothing) {
    auto m = testModel(false);
    m->setPopover(PopoverScreen::running);
    port->statusScript.push(status(), 3s);       // the slow, older refresh
    port->statusScript.push(status(false), 1s);  // the newer one
    port->destinationsScript.push(std::vector{destination("b", "bucket")});  // newer ends first
    port->destinationsScript.push(std::vector<CW::Destination>{});           // older, stale
    // Both refreshes start before any time passes and take the status replies in start order. The
    // newer one gets its status after 1 s, so it also takes the first list; the older one gets the
    // empty list at 3 s.
    spawn(m->refresh());
    spawn(m->refresh());
    clock.advance(5s);
    EXPECT_EQ(m->readings()(), DaemonReadings::fresh(status(false)));
    EXPECT_EQ(m->destinations(), std::vector{destination("b", "bucket")});
    // The stale empty list would have moved the popover to connect, had it been applied.
    EXPECT_EQ(m->popover(), PopoverScreen::running);
    // Failures still count for every refresh.
    port->statusScript.push(BrantelKit::Err{BrantelKit::ControlError::offline()}, 3s);
    port->statusScript.push(status(), 1s);
    // One list is enough: the newer refresh takes it at 1 s, and the older one fails on its status
    // at 3 s.
    port->destinationsScript.push(std::vector{destination("b", "bucket")});
    spawn(m->refresh());
    spawn(m->refresh());
    clock.advance(5s);
    // The late failure of the older refresh does not turn the fresh readings stale.
    EXPECT_EQ(m->readings()(), DaemonReadings::fresh(status()));
}

TEST_F(Polling, AdoptionLandedRefreshesALiveModelOnly) {
    port->statusScript.always(status());
    port->destinationsScript.always(std::vector<CW::Destination>{});
    auto m = testModel(false);
    Brantel::AdoptionNotices::postLanded();
    EXPECT_EQ(port->count("status"), 1u);
    EXPECT_EQ(m->readings()(), DaemonReadings::fresh(status()));
    std::weak_ptr<Brantel::AppModel> weak = m;
    // The fixture holds the models it tracks, so its list and the local pointer must both go. The
    // assertion below then proves that the subscription to the notice does not keep the model
    // alive.
    models.clear();
    m.reset();
    ASSERT_TRUE(weak.expired());
    Brantel::AdoptionNotices::postLanded();  // the model is gone: nothing happens
    EXPECT_EQ(port->count("status"), 1u);
}

TEST_F(Polling, ProbeFigures) {
    const std::vector<double> seconds{0.010, 0.002, 0.007, 0.001, 0.009,
                                      0.004, 0.003, 0.006, 0.005, 0.008};
    // The samples go in unsorted and in seconds; the figures come out in milliseconds. Sorted they
    // are 1 to 10 ms, and the median is the upper of the two middle values, 6, not their mean of
    // 5.5.
    auto f = Brantel::AppModel::probeFigures(seconds);
    EXPECT_EQ(f["iterations"], 10);
    EXPECT_DOUBLE_EQ(f["medianMs"], 6);  // the sixth-smallest
    EXPECT_DOUBLE_EQ(f["p95Ms"], 10);    // 9.5 rounds to 10, capped at index 9
    EXPECT_DOUBLE_EQ(f["maxMs"], 10);
    std::map<std::string, double> none{{"iterations", 0}};
    // Without samples the median, p95 and maximum are left out altogether rather than reported as
    // 0.
    EXPECT_EQ(Brantel::AppModel::probeFigures({}), none);

    // The probe times whole refreshes on the model's clock.
    port->statusScript.always(status(), 3ms);
    port->destinationsScript.always(std::vector<CW::Destination>{}, 1ms);
    std::optional<std::map<std::string, double>> answer;
    // The lambda captures nothing on purpose: the closure is a temporary that is gone before the
    // coroutine resumes, while parameters live in the coroutine's frame. The result goes out by
    // reference, so the variable must outlive the task.
    spawn([](auto services, auto& out) -> BrantelRuntime::Task<void> {
        out = co_await Brantel::AppModel::refreshProbe(4, services);
    }(services(), answer));
    // Four refreshes of 3 ms plus 1 ms need 16 ms. The bound of 40 steps ends the loop if the
    // probe never answers.
    for (int i = 0; i < 40 && !answer; ++i) clock.advance(1ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["iterations"], 4);
    EXPECT_NEAR((*answer)["medianMs"], 4, 1e-9);
    std::optional<std::map<std::string, double>> zero;
    spawn([](auto services, auto& out) -> BrantelRuntime::Task<void> {
        out = co_await Brantel::AppModel::refreshProbe(0, services);
    }(services(), zero));
    // Zero iterations finish without any advance of the clock and give the same result as an empty
    // sample list.
    EXPECT_EQ(zero, none);
}

}  // namespace
}  // namespace brantel_shell_test
