// The demo seeds loaded into an offline model: what each seed installs, and what a later seed
// leaves of an earlier one.
#include "app/connect-ui/branch_steps_sheet.hpp"
#include "app/connect-ui/connect_wizard_model.hpp"
#include "app/shell/snapshot/snapshot_connections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>
#include <chrono>
#include <filesystem>

#include "app/connect/connect_copy.hpp"
#include "app/kit/control_error.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/askvesk/askvesk_staging.hpp"
#include "app/shell/snapshot/snapshot.hpp"
#include "app/shell/snapshot/snapshot_seed.hpp"
#include "app/shell/snapshot/snapshot_wizard.hpp"

namespace Brantel {
namespace {

using C = SnapshotSeed::Case;
using R = DaemonReadings::Case;

// The expected text is taken from ControlError instead of being spelled out here, so rewording it
// does not break the tests.
const std::string& offlineAdvice() {
    static const std::string advice = BrantelKit::ControlError::offline().userAdvice();
    return advice;
}

// Reads the list afresh from the manager at each call. The pointer is borrowed, so a Ledger must
// not outlive the model it was taken from.
struct Ledger {
    ConnectKit::ConnectionManager* manager;
    std::vector<std::string> stagedLedger() const { return manager->state().disconnectLedger; }
};
Ledger ledgerOf(AppModel& model) { return {SnapshotConnections::manager(model.connections())}; }

TEST(SnapshotSeeds, EachSeedInstallsItsState) {
    struct Case {
        C seed;
        size_t destinations;
        R readings;
        PopoverScreen popover;
    };
    // The rows run against one model, and their order matters: the two failing seeds come first,
    // so the fresh rows after them also show that an old error is cleared. statusConnecting and
    // connectKeys have the same status and destinations but different readings, so the readings
    // cannot be derived from those two values.
    const Case cases[] = {
        {C::statusConnecting, 0, R::failingStale, PopoverScreen::connect},
        {C::daemonTrouble, 1, R::failingStale, PopoverScreen::running},
        {C::statusRunning, 1, R::fresh, PopoverScreen::running},
        {C::connectKeys, 0, R::fresh, PopoverScreen::connect},
        {C::connectLedgerRetry, 0, R::fresh, PopoverScreen::connect},
        {C::welcome, 1, R::fresh, PopoverScreen::running},
    };
    auto model = Snapshot::makeOfflineModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(SnapshotSeed(c.seed).raw());
        model->load(c.seed);
        EXPECT_EQ(model->destinations().size(), c.destinations);
        EXPECT_EQ(model->activeDestinationID().has_value(), c.destinations > 0);
        EXPECT_EQ(model->readings()().c, c.readings);
        EXPECT_EQ(model->popover(), c.popover);
        if (c.readings == R::failingStale) {
            EXPECT_EQ(model->readings()().advice, offlineAdvice());
        }
        EXPECT_EQ(model->connectionError().has_value(), c.readings == R::failingStale);
    }
}

TEST(SnapshotSeeds, LaterSeedsOverwriteWhatTheyNameAndKeepThePane) {
    auto model = Snapshot::makeOfflineModel();
    model->setSettingsTab(SettingsTab::durability);
    model->load(C::daemonTrouble);
    EXPECT_EQ(model->settingsTab(), SettingsTab::destinations);
    ASSERT_EQ(model->destinations().size(), 1u);
    EXPECT_EQ(model->destinations().front().id, "brantel-tm");
    // The pane is moved away so that the next load has to bring it back to destinations; after
    // statusRunning it must still be there.
    model->setSettingsTab(SettingsTab::durability);
    model->load(C::daemonTrouble);
    model->load(C::statusRunning);
    EXPECT_EQ(model->readings()().c, R::fresh);
    EXPECT_FALSE(model->connectionError());
    EXPECT_EQ(model->settingsTab(), SettingsTab::destinations);
    model->load(C::presenceReadoutNever);
    EXPECT_EQ(model->settingsTab(), SettingsTab::presence);

    // The ledger: the rotation-failed line in its current form, and empty again after seed 0.
    model->load(C::connectLedgerRetry);
    // The old line is sent through the ledger's own reading and writing, which gives the form it
    // is stored in now, so that text is not repeated here.
    const auto expected =
        ConnectKit::ConnectState::LedgerState::fromPersisted(
            {std::string(ConnectKit::ConnectCopy::legacyRotationFailedLine)})
            .persistedLines();
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(ledgerOf(*model).stagedLedger(), *expected);
    // Without this check, a conversion that changed nothing would pass the comparison above.
    EXPECT_NE(ledgerOf(*model).stagedLedger(),
              std::vector<std::string>{std::string(ConnectKit::ConnectCopy::legacyRotationFailedLine)});
    model->load(C::statusRunning);
    EXPECT_TRUE(ledgerOf(*model).stagedLedger().empty());
}

TEST(SnapshotSeeds, LastBackupAgeFollowsTheSeed) {
    using namespace std::chrono;
    // 93600 s is 26 hours and 7200 s is 2 hours. statusRunning and adoptionDone both take the
    // last, default branch of status().
    for (auto [seed, age] : {std::pair{C::statusFailed, 93600}, {C::statusBackingUp, 7200},
                             {C::statusRunning, 7200}, {C::adoptionDone, 7200}}) {
        // The clock is read on both sides of status(), which reads it itself. With before = 10000,
        // after = 10001 and an age of 7200, finishedAt may be 2800 or 2801. All three readings are
        // cut to whole seconds, or a fraction could push the value out of the range.
        const auto before = floor<seconds>(system_clock::now());
        const ControlWire::Status s = SnapshotSeed(seed).status();
        const auto after = floor<seconds>(system_clock::now());
        ASSERT_TRUE(s.lastBackup.has_value());
        EXPECT_GE(s.lastBackup->finishedAt, before - seconds(age));
        EXPECT_LE(s.lastBackup->finishedAt, after - seconds(age));
    }
    EXPECT_FALSE(SnapshotSeed(C::daemonTrouble).status().lastBackup);
    // A backing of false is not the same as none reported, so the optional is compared as a whole.
    EXPECT_EQ(SnapshotSeed(C::daemonTrouble).status().r2Backing, std::optional<bool>(false));
    EXPECT_EQ(SnapshotSeed(C::statusBackingUp).status().durability.durableBytes, 518283776);
    EXPECT_EQ(std::string(SnapshotDemo::kEndpoint).size(), 42u);
}

TEST(SnapshotSeeds, ActivationAndAdoptionFlows) {
    using Phase = ActivationModel::Phase;
    using Flow = BrantelKit::AdoptionFlow;
    // One model goes through all the seeds in turn, so each check also covers what the seed before
    // it left behind.
    auto model = Snapshot::makeOfflineModel();
    model->load(C::activationWorking);
    EXPECT_EQ(model->activation().phase(),
              Phase::working(ActivationModel::Stage::of(BrantelActivation::ActivationStep::seedMount)));
    // A presence seed drives the activation model too: it must move from the working stage above
    // to the wait for approval.
    model->load(C::presenceActivationWait);
    EXPECT_EQ(model->activation().phase(), Phase::working(ActivationModel::Stage::waitingForApproval()));
    model->load(C::activationFailed);
    EXPECT_EQ(model->activation().phase().failure.kind,
              BrantelActivation::ActivationFailure::Kind::registration);
    model->load(C::adoptionSheet);
    EXPECT_EQ(model->adoption().flow().sheet, Flow::Sheet::confirm);
    ASSERT_TRUE(model->adoption().pendingCandidate());
    // "tm/" and 16 hexadecimal digits make 19 characters.
    EXPECT_EQ(model->adoption().pendingCandidate()->prefix.size(), 19u);
    model->load(C::adoptionFailed);
    EXPECT_EQ(model->adoption().flow().stage.line, "Another Mac is still backing up to that history.");
    model->load(C::adoptionDone);
    EXPECT_EQ(model->adoption().flow().stage, Flow::Stage::linked());
    EXPECT_TRUE(model->adoption().flow().announce);
    ASSERT_TRUE(model->adoption().binding());
    EXPECT_EQ(model->adoption().binding()->adoptedAt, 1764000000);
    EXPECT_EQ(model->adoption().binding()->machineId.size(), 12u);
    // Back at seed 0 both flows are at rest: adoption goes from linked to idle, and activation
    // ends at active whatever the seeds before it set.
    model->load(C::statusRunning);
    EXPECT_EQ(model->adoption().flow().stage, Flow::Stage::idle());
    EXPECT_EQ(model->activation().phase(), Phase::of(Phase::Case::active));
}

TEST(SnapshotSeeds, ConnectStepsStagesAWizardThatMintsOnceTheLoopRuns) {
    auto model = Snapshot::makeOfflineModel();
    model->load(C::connectSteps);
    EXPECT_EQ(model->connectUI().snapshotSheet, BrantelConnect::SnapshotSheet::branchSteps);
    // take() passes the wizard to the test, which therefore deletes it below. The manager and
    // engine behind it stay in the process-long list.
    BrantelConnect::ConnectWizardModel* wizard = BrantelConnect::SnapshotWizardStore::take();
    ASSERT_NE(wizard, nullptr);
    // Staged at once, walked only after load returned.
    EXPECT_FALSE(wizard->mintedAccessKeyID());
    // The walk sits in the event queue until this wait turns the loop. It has up to 5 s to reach
    // the key, which is the one the mint stub answers.
    EXPECT_TRUE(QTest::qWaitFor([&] { return wizard->mintedAccessKeyID().has_value(); }, 5000));
    EXPECT_EQ(wizard->mintedAccessKeyID(), std::optional<std::string>(SnapshotDemo::kAccessKeyID));

    // The private folder: made fresh (0700); the test's own data folder holds no connect state.
    const auto folder = SnapshotWizard::folder();
    ASSERT_TRUE(folder.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* var : {"XDG_DATA_HOME"}) {
        // The variable must be set for the test run, since a path cannot be built from a null
        // pointer.
        const std::filesystem::path root(std::getenv(var));
        EXPECT_FALSE(std::filesystem::exists(root / "Brantel" / "connect-state.json"));
    }
    delete wizard;

    // Another seed clears what is staged.
    model->load(C::connectSteps);
    // The wizard staged just before has not been taken, so this seed has to empty the store as
    // well as pick its own sheet.
    model->load(C::connectKeys);
    EXPECT_EQ(BrantelConnect::SnapshotWizardStore::take(), nullptr);
    EXPECT_EQ(model->connectUI().snapshotSheet, BrantelConnect::SnapshotSheet::guidedKeys);
}

TEST(SnapshotSeeds, AssistantStatesAreTakenByOneModel) {
    auto model = Snapshot::makeOfflineModel();
    model->load(C::askveskAnswer);
    AskVeskModel first(BrantelKit::ControlClient("127.0.0.1", 1));
    AskVeskModel second(BrantelKit::ControlClient("127.0.0.1", 1));
    // The state is handed over once: the first model takes it and the second finds nothing, so two
    // windows cannot show the same staged answer.
    EXPECT_TRUE(AskVeskSnapshotStaging::stageNewWindowModel(first));
    EXPECT_FALSE(AskVeskSnapshotStaging::stageNewWindowModel(second));
    ASSERT_EQ(first.messages().size(), 2u);
    EXPECT_EQ(first.messages()[0].text, "Which backups hold my report?");
    const auto& answer = first.messages()[1];
    EXPECT_EQ(answer.text, "I found 1 file in your backups:");
    ASSERT_EQ(answer.citations.size(), 1u);
    // The id is the first two values of fileRow() joined by a bar.
    EXPECT_EQ(answer.citations[0].id, "2026-11-20-090000|Documents/Invoice.pdf");
    EXPECT_EQ(answer.action, std::optional(answer.citations[0]));
    EXPECT_EQ(first.machine().lane, AskVeskSessionMachine::Lane::conversation);
    EXPECT_TRUE(second.messages().empty());
}

TEST(SnapshotSeeds, StagedAssistantStates) {
    using D = AskVeskModel::DebugStaged;
    {  // An answer without rows: no citations, no action.
        AskVeskModel m(BrantelKit::ControlClient("127.0.0.1", 1));
        // Staged straight on the model, without the prepare step, with the usual answer text but
        // no rows: citations must come from the rows and not from the words.
        m.stage(D::answer({}, "I found 1 file in your backups:"));
        ASSERT_EQ(m.messages().size(), 2u);
        EXPECT_TRUE(m.messages()[1].citations.empty());
        EXPECT_FALSE(m.messages()[1].action);
    }
    {  // Not found: two messages, conversation lane.
        AskVeskSnapshotStaging::prepare(C::askveskNotFound, {SnapshotDemo::fileRow()});
        AskVeskModel m(BrantelKit::ControlClient("127.0.0.1", 1));
        ASSERT_TRUE(AskVeskSnapshotStaging::stageNewWindowModel(m));
        ASSERT_EQ(m.messages().size(), 2u);
        EXPECT_EQ(m.messages()[1].text, "Not found in your backups.");
        EXPECT_TRUE(m.messages()[1].citations.empty());
    }
    {  // The find lane: no messages, the rows listed, the stronger model off.
        AskVeskSnapshotStaging::prepare(C::askveskFallback, {SnapshotDemo::fileRow()});
        AskVeskModel m(BrantelKit::ControlClient("127.0.0.1", 1));
        // Turned on first, so the check at the end shows that staging switches it off and not that
        // it was off by default.
        m.cloud.set(true);
        ASSERT_TRUE(AskVeskSnapshotStaging::stageNewWindowModel(m));
        EXPECT_TRUE(m.messages().empty());
        const auto* rows = std::get_if<AskVeskModel::AnswerState::Rows>(&m.fallbackState().value);
        ASSERT_NE(rows, nullptr);
        EXPECT_EQ(rows->rows, std::vector{SnapshotDemo::fileRow()});
        EXPECT_FALSE(rows->more);
        EXPECT_EQ(m.machine().lane, AskVeskSessionMachine::Lane::structuredFind);
        EXPECT_FALSE(m.cloud());
    }
    // Any other seed clears a prepared state.
    AskVeskSnapshotStaging::prepare(C::askveskAnswer, {});
    // Nothing has taken the state prepared just before, so only this call can have emptied it.
    AskVeskSnapshotStaging::prepare(C::statusRunning, {});
    EXPECT_FALSE(AskVeskSnapshotStaging::prepared().has_value());
}

}  // namespace
}  // namespace Brantel
