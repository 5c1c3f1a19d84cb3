// The update state: every cell of the transition table with recording replies, the About line,
// the automatic-update offer and preference, the install question, staging; and the driver
// answering each callback of the framework.
#include <QTest>
#include <map>
#include <string>

#include "app/shell/app_root.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/updates/update_driver.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/desktop/alerts.hpp"
#include "platform/desktop/notifier.hpp"
#include "platform/desktop/update_framework.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::UpdateDriver;
using Brantel::UpdateVoice;
using Choice = brantel_platform::UpdateChoice;
using Kind = UpdateVoice::Readiness::Kind;
using EK = UpdateVoice::Event::Kind;

// Replies that record each choice they receive, by name.
struct Replies {
    // One log takes the answers of each reply made here, so its order is the order in which they
    // were called.
    std::vector<std::string> log;
    // The returned reply keeps a pointer to this object, so the Replies must outlive any voice
    // that may still call it. A reply made as "r" and answered with install logs "r:install"; a
    // choice that is neither install nor dismiss logs as "skip".
    UpdateVoice::Reply make(std::string name) {
        return [this, name](Choice c) {
            log.push_back(name + ":" +
                          (c == Choice::install ? "install" : c == Choice::dismiss ? "dismiss" : "skip"));
        };
    }
};

// One string for kind and version, so a table cell can be compared in one step: ready with version
// 1.0 gives "ready 1.0", idle without a version gives "idle".
std::string text(const UpdateVoice::Readiness& r) {
    static const std::map<Kind, std::string> names{
        {Kind::found, "found"},   {Kind::downloading, "downloading"}, {Kind::ready, "ready"},
        {Kind::idle, "idle"},     {Kind::checking, "checking"},       {Kind::installing, "installing"}};
    // at() throws for a kind missing from the map, so a new Kind has to be added there before
    // these tests can print it.
    return names.at(r.kind) + (r.version.isEmpty() ? "" : " " + r.version.toStdString());
}

// Posts nothing to a real notification service during these tests.
struct QuietNotices {
    // The flag is global. As a fixture member this sets it before SetUp() and clears it after
    // TearDown(), and a fixture or test that wants notices has to switch it off again itself.
    QuietNotices() { Brantel::Voices::suppressDeliveriesForTesting = true; }
    ~QuietNotices() { Brantel::Voices::suppressDeliveriesForTesting = false; }
};

class UpdateVoiceTest : public ShellFixture {
  protected:
    // The updater and alert fakes are locals of the test bodies, so the globals that point to them
    // are cleared before another test can reach them.
    void TearDown() override {
        Brantel::AppRoot::updaterController = nullptr;
        Brantel::AppRoot::alerts = nullptr;
        ShellFixture::TearDown();
    }
    // The voice in `state` ("ready" with the stored reply "r").
    void enter(UpdateVoice& voice, Kind state) {
        // States are reached through apply(), never set directly, so the stored reply matches the
        // state as it would in a real cycle.
        switch (state) {
            case Kind::found: voice.apply(UpdateVoice::Event::found("1.0")); break;
            case Kind::downloading:
                voice.apply(UpdateVoice::Event::found("1.0"));
                voice.apply(UpdateVoice::Event::of(EK::downloadStarted));
                break;
            case Kind::ready:
                // The found event has to come first: from idle, readyToInstall is turned down and
                // its reply dismissed at once. It also supplies the version, 1.0.
                voice.apply(UpdateVoice::Event::found("1.0"));
                voice.apply(UpdateVoice::Event::of(EK::readyToInstall), replies.make("r"));
                break;
            case Kind::checking: voice.apply(UpdateVoice::Event::of(EK::userCheckStarted)); break;
            case Kind::installing:
                // Confirming answers the stored reply, which would leave "r:install" in the log.
                // Clearing it lets the caller start from an empty log, but also drops whatever was
                // logged before.
                enter(voice, Kind::ready);
                voice.apply(UpdateVoice::Event::of(EK::installConfirmed));
                replies.log.clear();
                break;
            // Nothing is applied here, so idle can be entered only with a voice that is idle
            // already, such as a new one.
            case Kind::idle: break;
        }
        // A failed ASSERT returns from this helper only; the calling test goes on, with the
        // failure recorded.
        ASSERT_EQ(voice.readiness().kind, state);
    }
    QuietNotices quiet;
    Replies replies;
};

TEST_F(UpdateVoiceTest, EveryCellOfTheTransitionTable_AppliedWithRecordingReplies) {
    // The order of these columns is the order of the strings in each row below. A new state needs
    // an entry here and one more string in both lists of each row.
    const std::vector<Kind> columns{Kind::found, Kind::downloading, Kind::ready,
                                    Kind::idle,  Kind::checking,    Kind::installing};
    struct Row {
        EK event;
        std::vector<std::string> next;    // by column
        std::vector<std::string> answer;  // replies answered, by column ("" none)
    };
    // Stands for the text read before the event, so it demands that the version stays as well as
    // the kind.
    const std::string same = "same";
    // Leaving ready settles the stored reply "r": install when confirmed, dismiss otherwise. A
    // second readyToInstall also dismisses "r" and keeps "r2", while from idle, checking or
    // installing it is "r2" itself that is turned away. Deferring and installingStarted change
    // nothing.
    const std::vector<Row> table{
        {EK::found, {"found 2.0", "found 2.0", "found 2.0", "found 2.0", "found 2.0", "found 2.0"},
         {"", "", "r:dismiss", "", "", ""}},
        {EK::userCheckStarted, {"checking", "checking", "checking", "checking", "checking", "checking"},
         {"", "", "r:dismiss", "", "", ""}},
        {EK::downloadStarted, {"downloading 1.0", same, "downloading 1.0", same, same, same},
         {"", "", "r:dismiss", "", "", ""}},
        {EK::readyToInstall, {"ready 1.0", "ready 1.0", "ready 1.0", same, same, same},
         {"", "", "r:dismiss", "r2:dismiss", "r2:dismiss", "r2:dismiss"}},
        {EK::installConfirmed, {same, same, "installing", same, same, same},
         {"", "", "r:install", "", "", ""}},
        {EK::installDeferred, {same, same, same, same, same, same}, {"", "", "", "", "", ""}},
        {EK::cycleEnded, {"idle", "idle", "idle", "idle", "idle", "idle"},
         {"", "", "r:dismiss", "", "", ""}},
        {EK::installingStarted, {same, same, same, same, same, same}, {"", "", "", "", "", ""}},
        {EK::reset, {"idle", "idle", "idle", "idle", "idle", "idle"},
         {"", "", "r:dismiss", "", "", ""}},
    };
    for (const Row& row : table) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Each cell gets its own voice, so no state or stored reply carries over from the cell
            // before.
            UpdateVoice voice(*prefs);
            enter(voice, columns[c]);
            // The log is shared by the whole table; without this, an "r:dismiss" from an earlier
            // cell would count as an answer here.
            replies.log.clear();
            const std::string before = text(voice.readiness());
            int notified = 0;
            QObject::connect(&voice.readinessSignal(), &BrantelRuntime::ObservableSignal::changed,
                             [&] {
                                 ++notified;
                                 // Replies are called after readiness has changed.
                                 EXPECT_TRUE(replies.log.empty());
                             });
            // Version 2.0 differs from the 1.0 that enter() uses, so the text shows whether a
            // found update replaced the earlier one.
            const auto event = row.event == EK::found ? UpdateVoice::Event::found("2.0")
                                                      : UpdateVoice::Event::of(row.event);
            voice.apply(event, row.event == EK::readyToInstall ? replies.make("r2") : nullptr);
            // For downloadStarted from downloading the cell says "same", so "downloading 1.0" is
            // wanted again; from ready it names "downloading 1.0" outright.
            const std::string want = row.next[c] == same ? before : row.next[c];
            SCOPED_TRACE("event " + std::to_string(static_cast<int>(row.event)) + " from " + before);
            EXPECT_EQ(text(voice.readiness()), want);
            const std::vector<std::string> answered =
                row.answer[c].empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{row.answer[c]};
            EXPECT_EQ(replies.log, answered);
            // The reducer agrees with what apply did.
            UpdateVoice fresh(*prefs);
            // Entering installing clears the shared log, so this has to come after the check of
            // the answers above.
            enter(fresh, columns[c]);
            const auto t = UpdateVoice::reduce(fresh.readiness(), event, {});
            EXPECT_EQ(text(t.readiness), want);
            // A settlement is due exactly where the table lists an answer, including
            // readyToInstall from idle, where the reply to be dismissed is the incoming one.
            EXPECT_EQ(t.settle.has_value(), !row.answer[c].empty());
        }
    }
}

// Deferring must not use up the reply: the framework still waits for it, and a later confirmation
// has to be able to answer it.
TEST_F(UpdateVoiceTest, DeferredInstallKeepsTheReadyUpdateAndItsReply_ConfirmLaterAnswersIt) {
    UpdateVoice voice(*prefs);
    enter(voice, Kind::ready);
    voice.apply(UpdateVoice::Event::of(EK::installDeferred));
    voice.apply(UpdateVoice::Event::of(EK::installingStarted));
    EXPECT_EQ(text(voice.readiness()), "ready 1.0");
    EXPECT_TRUE(replies.log.empty());
    voice.apply(UpdateVoice::Event::of(EK::installConfirmed));
    EXPECT_EQ(replies.log, std::vector<std::string>{"r:install"});
    // A newer ready for the same version replaces the reply silently.
    UpdateVoice other(*prefs);
    // The log is not cleared here, so the "r:install" of the first voice stays at the front of the
    // final list.
    enter(other, Kind::ready);
    // Counting starts once the voice is ready, so the changes made by enter() are not in the
    // number.
    int notified = 0;
    QObject::connect(&other.readinessSignal(), &BrantelRuntime::ObservableSignal::changed,
                     [&] { ++notified; });
    // Kind and version stay "ready 1.0", so no change is signalled, yet the old reply "r" is still
    // answered with dismiss before "r3" takes its place.
    other.apply(UpdateVoice::Event::of(EK::readyToInstall), replies.make("r3"));
    other.apply(UpdateVoice::Event::of(EK::installConfirmed));
    EXPECT_EQ(notified, 1);  // only the move to installing
    EXPECT_EQ(replies.log, (std::vector<std::string>{"r:install", "r:dismiss", "r3:install"}));
}

TEST_F(UpdateVoiceTest, AboutLineForEveryReadiness) {
    UpdateVoice voice(*prefs);
    EXPECT_EQ(voice.aboutUpdateLine(), "");
    voice.apply(UpdateVoice::Event::found("1.2.3"));
    EXPECT_EQ(voice.aboutUpdateLine(), "Version 1.2.3 is ready to install.");
    voice.apply(UpdateVoice::Event::of(EK::downloadStarted));
    EXPECT_EQ(voice.aboutUpdateLine(), "Downloading update\u2026");
    // The reply does nothing, but it has to be callable, because the confirmation below calls it.
    voice.apply(UpdateVoice::Event::of(EK::readyToInstall), [](Choice) {});
    EXPECT_EQ(voice.aboutUpdateLine(), "Version 1.2.3 is ready to install.");
    voice.apply(UpdateVoice::Event::of(EK::installConfirmed));
    EXPECT_EQ(voice.aboutUpdateLine(), "Installing\u2026");
    voice.apply(UpdateVoice::Event::of(EK::userCheckStarted));
    EXPECT_EQ(voice.aboutUpdateLine(), "Checking for updates\u2026");
    voice.resetForSnapshots();
    EXPECT_EQ(voice.readiness().kind, Kind::idle);
    EXPECT_EQ(voice.aboutUpdateLine(), "");
}

// Without a hand install the offer is hidden whatever else is stored. With one, either an earlier
// answer or automatic updates already on settles it, and only when both are missing is it offered.
TEST_F(UpdateVoiceTest, OfferTable_AcceptSettlesAndSwitchesAutomaticOn) {
    struct Case {
        bool handInstalled, answered, automatic;
        UpdateVoice::OfferState state;
    };
    using S = UpdateVoice::OfferState;
    for (const Case& c : std::vector<Case>{{false, false, false, S::hidden},
                                           {false, true, true, S::hidden},
                                           {true, true, false, S::settled},
                                           {true, false, true, S::settled},
                                           {true, false, false, S::offered}}) {
        BrantelRuntime::Preferences p(dir.path() + "/offer.ini");
        // The cases share one file. The third stores an answer, which would otherwise still be
        // there in the fourth and fifth; the other two keys are overwritten each time.
        p.remove("updates.offerAnswered");
        p.setBoolean("updates.handInstalled", c.handInstalled);
        p.setBoolean("updates.automatic", c.automatic);
        if (c.answered) p.setBoolean("updates.offerAnswered", true);
        UpdateVoice voice(p);
        EXPECT_EQ(voice.offerState(), c.state);
        EXPECT_EQ(voice.offerLine().has_value(), c.state == S::offered);
    }
    prefs->setBoolean("updates.handInstalled", true);
    // The voice is made after the hand install is stored, with no answer and automatic updates
    // off, which is the one combination that offers.
    UpdateVoice voice(*prefs);
    ASSERT_EQ(voice.offerState(), S::offered);
    EXPECT_EQ(*voice.offerLine(),
              "Keep Brantel updated automatically? Updates download quietly and ask before "
              "restarting.");
    voice.acceptOffer();
    EXPECT_EQ(voice.offerState(), S::settled);
    EXPECT_TRUE(voice.automaticUpdates());
    EXPECT_EQ(fromFile().boolean("updates.offerAnswered"), true);
    EXPECT_EQ(fromFile().boolean("updates.automatic"), true);
}

TEST_F(UpdateVoiceTest, OverriddenStoreWritesNothing_AnswersKeptForTheRun) {
    prefs->setBoolean("updates.handInstalled", true);
    StoreOverride scratch("/tmp/scratch");
    UpdateVoice voice(*prefs);
    // The answer counts for this voice at once although nothing reaches the store, so the offer
    // does not come back during the run.
    voice.declineOffer();
    EXPECT_EQ(voice.offerState(), UpdateVoice::OfferState::settled);
    voice.setAutomaticUpdates(true);
    voice.markHandInstalled();
    EXPECT_FALSE(fromFile().boolean("updates.offerAnswered").has_value());
    EXPECT_FALSE(fromFile().boolean("updates.automatic").has_value());
    // Another run over the person's store still sees the offer open.
    UpdateVoice later(*prefs);
    // The first voice was switched to automatic, but a second one over the same preferences reads
    // off: the value lived in the first voice only.
    EXPECT_FALSE(later.automaticUpdates());
}

TEST_F(UpdateVoiceTest, AutomaticSwitchReachesTheFrameworkOnlyWithAnUpdater) {
    UpdateVoice voice(*prefs);
    // No updater is set yet, so this call shows that the preference is stored without one. The
    // updater's log below therefore starts with the later calls.
    voice.setAutomaticUpdates(true);
    EXPECT_EQ(fromFile().boolean("updates.automatic"), true);
    brantel_platform::FakeUpdateFramework updater;
    Brantel::AppRoot::updaterController = &updater;
    voice.setAutomaticUpdates(false);
    voice.setAutomaticUpdates(false);  // every set reaches it, also an equal one
    EXPECT_EQ(updater.calls, (std::vector<QString>{"automatic:off", "automatic:off"}));
    EXPECT_EQ(fromFile().boolean("updates.automatic"), false);
}

TEST_F(UpdateVoiceTest, MarkHandInstalledIsStoredAndReadBack) {
    UpdateVoice voice(*prefs);
    EXPECT_FALSE(voice.hasHandInstalled());
    voice.markHandInstalled();
    EXPECT_TRUE(voice.hasHandInstalled());
    // A second Preferences object on the same path shows that the mark reached the file and is not
    // just remembered by the first one.
    BrantelRuntime::Preferences again(prefsPath());
    EXPECT_TRUE(UpdateVoice(again).hasHandInstalled());
}

TEST_F(UpdateVoiceTest, InstallQuestion_NothingUnlessReady_NotNowKeepsItWaiting_InstallConfirms) {
    brantel_platform::FakeAlerts alerts;
    Brantel::AppRoot::alerts = &alerts;
    UpdateVoice voice(*prefs);
    enter(voice, Kind::checking);
    // The ask runs as a spawned task, so drain() has to let it finish before the checks; otherwise
    // an empty list would prove nothing.
    BrantelRuntime::spawn(voice.presentInstallAsk());
    drain();
    EXPECT_TRUE(alerts.asked.empty());

    enter(voice, Kind::ready);
    // Answers are button positions, one used per question: 1 is "Not Now" for the first ask, 0 is
    // "Install and Restart" for the second.
    alerts.answers = {1, 0};
    BrantelRuntime::spawn(voice.presentInstallAsk());
    drain();
    ASSERT_EQ(alerts.asked.size(), 1u);
    EXPECT_EQ(alerts.asked[0],
              (brantel_platform::Question{
                  "Install update and restart?",
                  "Brantel restarts to finish the install. Backups keep their schedule; Time "
                  "Machine is not interrupted.",
                  {"Install and Restart", "Not Now"}}));
    // "Not Now" leaves the update ready and its reply uncalled, which is what lets the second ask
    // below still install it.
    EXPECT_EQ(text(voice.readiness()), "ready 1.0");
    EXPECT_TRUE(replies.log.empty());
    BrantelRuntime::spawn(voice.presentInstallAsk());
    drain();
    EXPECT_EQ(voice.readiness().kind, Kind::installing);
    EXPECT_EQ(replies.log, std::vector<std::string>{"r:install"});
}

TEST_F(UpdateVoiceTest, StagingMakesAReadyUpdateAndAsksForTheNotice) {
    brantel_platform::FakeNotifier notifier;
    Brantel::Voices::setCenterForTesting(&notifier);
    // The fixture's quiet member has switched deliveries off, so they are switched on again for
    // the first staging.
    Brantel::Voices::suppressDeliveriesForTesting = false;
    UpdateVoice voice(*prefs);
    voice.stageDownloaded("1.2.3");
    // Staging goes from idle straight to ready, without the found event that readyToInstall needs.
    EXPECT_EQ(text(voice.readiness()), "ready 1.2.3");
    EXPECT_EQ(voice.aboutUpdateLine(), "Version 1.2.3 is ready to install.");
    drain();
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].body,
              "Brantel 1.2.3 is downloaded. Install and restart when you're ready.");
    // Suppressed: no authorisation asked, nothing posted.
    Brantel::Voices::suppressDeliveriesForTesting = true;
    voice.stageDownloaded("1.2.4");
    drain();
    EXPECT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.authorizationRequests, 1);
    // The notifier is a local of this test and the fixture's TearDown() does not reset the center,
    // so it is taken out here.
    Brantel::Voices::setCenterForTesting(nullptr);
}

// ---- The driver ---------------------------------------------------------------------------

class UpdateDriverTest : public UpdateVoiceTest {
  protected:
    // This runs after the inherited quiet member was built, so it undoes the suppression and sends
    // notices to the fake.
    void SetUp() override {
        Brantel::Voices::setCenterForTesting(&notifier);
        Brantel::Voices::suppressDeliveriesForTesting = false;
    }
    void TearDown() override {
        // The center is reset while the notifier member still exists, so it is not left pointing
        // to a destroyed object.
        Brantel::Voices::setCenterForTesting(nullptr);
        UpdateVoiceTest::TearDown();
    }
    brantel_platform::FakeNotifier notifier;
};

TEST_F(UpdateDriverTest, AUserCheckDownloadsTheFoundUpdateAndTheNoticeWaitsForReady) {
    UpdateVoice voice(*prefs);
    UpdateDriver driver(voice);
    // Both start as true, so the false values below can only come from the driver's answer.
    bool permissionAutomatic = true, permissionProfile = true;
    driver.permissionRequest([&](bool a, bool p) {
        permissionAutomatic = a;
        permissionProfile = p;
    });
    EXPECT_FALSE(permissionAutomatic);
    EXPECT_FALSE(permissionProfile);
    EXPECT_EQ(voice.readiness().kind, Kind::idle);

    driver.userCheckStarted([] { ADD_FAILURE() << "cancel called"; });
    EXPECT_EQ(voice.readiness().kind, Kind::checking);
    // Automatic updates were not switched on here; the install answer comes from the user having
    // started the check. Compare the background case in the next test, where the setting decides.
    driver.updateFound({"1.2.3", "Brantel 1.2.3", 124}, replies.make("found"));
    EXPECT_EQ(text(voice.readiness()), "found 1.2.3");
    EXPECT_EQ(replies.log, std::vector<std::string>{"found:install"});
    drain();
    EXPECT_TRUE(notifier.posted.empty());  // nothing is ready yet
    driver.downloadStarted([] {});
    EXPECT_EQ(text(voice.readiness()), "downloading 1.2.3");
    // Progress callbacks have no state of their own: the voice is still downloading when
    // readyToInstall arrives, which is what lets that reply be kept instead of dismissed.
    driver.expectedDownloadLength(10);
    driver.downloadDataReceived(10);
    driver.extractionStarted();
    driver.extractionProgress(1.0);
    driver.releaseNotesArrived();
    driver.readyToInstall(replies.make("ready"));
    EXPECT_EQ(text(voice.readiness()), "ready 1.2.3");
    drain();
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].title, "Update ready");
    // The confirmation goes to the voice, not the driver, and the voice answers the reply the
    // driver handed it: hence "ready:install" in the log.
    voice.apply(UpdateVoice::Event::of(EK::installConfirmed));
    driver.installing(true, [] {});
    EXPECT_EQ(voice.readiness().kind, Kind::installing);
    EXPECT_EQ(replies.log, (std::vector<std::string>{"found:install", "ready:install"}));
    bool acknowledged = false;
    // A finished install does three things: it calls the acknowledgement, marks the hand install
    // that the automatic-update offer depends on, and returns the state to idle.
    driver.installedAndRelaunched(true, [&] { acknowledged = true; });
    EXPECT_TRUE(acknowledged);
    EXPECT_TRUE(voice.hasHandInstalled());
    EXPECT_EQ(voice.readiness().kind, Kind::idle);
    // A dismissal after the cycle has already ended must leave idle as it is.
    driver.dismissInstallation();
    EXPECT_EQ(voice.readiness().kind, Kind::idle);
}

TEST_F(UpdateDriverTest, ABackgroundFindingDownloadsOnlyWithAutomaticUpdatesOn) {
    for (bool automatic : {false, true}) {
        UpdateVoice voice(*prefs);
        voice.setAutomaticUpdates(automatic);
        UpdateDriver driver(voice);
        replies.log.clear();
        // No userCheckStarted comes first, which makes this a background finding. Even when the
        // reply is dismissed, the voice still shows "found 2.0".
        driver.updateFound({"2.0", "", 200}, replies.make("found"));
        EXPECT_EQ(text(voice.readiness()), "found 2.0");
        EXPECT_EQ(replies.log,
                  std::vector<std::string>{automatic ? "found:install" : "found:dismiss"});
    }
}

TEST_F(UpdateDriverTest, NoUpdateAndFailuresEndTheCycleAndAcknowledge_StrayReadyIsDismissed) {
    UpdateVoice voice(*prefs);
    UpdateDriver driver(voice);
    int acks = 0;
    // The cancel callback is empty here and in the calls below, so the driver must cope with one
    // it cannot call.
    driver.userCheckStarted({});
    driver.noUpdateFound({"BrantelUpdate", 1, "none"}, [&] { ++acks; });
    EXPECT_EQ(voice.readiness().kind, Kind::idle);
    driver.userCheckStarted({});
    driver.updateFound({"3.0", "", 300}, replies.make("found"));
    driver.downloadStarted({});
    driver.updaterFailed({"BrantelUpdate", 6, "bad signature"}, [&] { ++acks; });
    EXPECT_EQ(voice.readiness().kind, Kind::idle);
    EXPECT_EQ(voice.aboutUpdateLine(), "");
    // One acknowledgement each from noUpdateFound and updaterFailed.
    EXPECT_EQ(acks, 2);
    // The failure has put the voice back to idle, so this late ready is refused as in the
    // transition table: its reply gets dismiss at once and no notice is posted.
    driver.readyToInstall(replies.make("stray"));
    EXPECT_EQ(voice.readiness().kind, Kind::idle);
    EXPECT_EQ(replies.log, (std::vector<std::string>{"found:install", "stray:dismiss"}));
    // Notices are posted later, not during the callback, so the empty list means something only
    // after draining.
    drain();
    EXPECT_TRUE(notifier.posted.empty());
}

}  // namespace
}  // namespace brantel_shell_test
