// The model's derived values, its preferences and Store, the backup phase, the state folder.
#include <sys/stat.h>

#include <QFile>
#include <filesystem>
#include <fstream>

#include "app/shell/backup_phase.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::BackupPhase;
using Brantel::DaemonReadings;
using Brantel::SettingsTab;
using RP = BrantelKit::RunningPhase;

class Model : public ShellFixture {};

// testModel(false) leaves the model without any read of its own, so each value here comes from a
// setter or a recorded failure.
TEST_F(Model, DerivedValues) {
    auto m = testModel(false);
    EXPECT_EQ(m->phase().pillTitle(), "Not connected");  // nothing read yet
    const auto a = destination("a", "alpha"), b = destination("b", "beta");
    // An id that is in the list wins. An unknown id such as "c", or no id, falls back to the first
    // destination, and an empty list gives none even though an id is set.
    struct Row {
        std::vector<CW::Destination> list;
        std::optional<std::string> active;
        std::optional<std::string> expected;
    } rows[] = {
        {{a, b}, "b", "b"},          {{a, b}, "a", "a"},      {{a, b}, "c", "a"},
        {{a, b}, std::nullopt, "a"}, {{}, "a", std::nullopt},
    };
    // One model serves every row, so each row must set both the list and the id; otherwise the
    // choice of the row before would leak in.
    for (const auto& r : rows) {
        m->setDestinations(r.list);
        m->setActiveDestinationID(r.active);
        auto got = m->activeDestination();
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, r.expected);
    }

    // A failed action without any status: the offline advice, still no status.
    m->recordActionFailure(std::nullopt);
    // With no error passed in, the model fills in the offline advice itself. The failure must not
    // invent a status, so the status stays empty.
    EXPECT_EQ(m->connectionError(), BrantelKit::ControlError::offline().userAdvice());
    EXPECT_FALSE(m->status());
    // Setting the status on failing readings keeps the advice; clearing the advice makes them
    // fresh.
    m->setStatus(status());
    // A status set by hand does not count as a recovery: the advice stays until it is cleared, and
    // the pair reads as stale.
    EXPECT_EQ(m->readings()(), DaemonReadings::failingStale(status(), *m->connectionError()));
    m->setConnectionError(std::nullopt);
    EXPECT_EQ(m->readings()(), DaemonReadings::fresh(status()));
    // The destination is needed for the pill: fresh readings with an empty list still read "Not
    // connected".
    m->setDestinations({a});
    EXPECT_EQ(m->phase().pillTitle(), "Up to date");
    // A control error gives its own advice.
    m->recordActionFailure(BrantelKit::ControlError::starting());
    EXPECT_EQ(m->connectionError(), BrantelKit::ControlError::starting().userAdvice());
}

// Only a running backup carries a fraction, and only the other phases can carry a note. The
// failure note is built from the bucket name, and the flag of upToDate chooses between the first
// and the next backup.
TEST(BackupPhaseTest, EveryRow) {
    struct Row {
        RP running;
        BackupPhase::Case c;
        QString note;
        double fraction;
        QString title;
    } rows[] = {
        {RP::unreachable("team-backups"), BackupPhase::Case::failed,
         "Time Machine can't reach team-backups right now. Check the Mac's internet connection, "
         "then try again.",
         0, "Backup failed"},
        {RP::backingUp(0), BackupPhase::Case::backingUp, "", 0, "Backing up"},
        {RP::backingUp(0.25), BackupPhase::Case::backingUp, "", 0.25, "Backing up"},
        {RP::upToDate(true), BackupPhase::Case::upToDate, "Ready for the first backup", 0,
         "Up to date"},
        {RP::upToDate(false), BackupPhase::Case::upToDate, "Ready for the next backup", 0,
         "Up to date"},
        {RP::notConnected(), BackupPhase::Case::notConnected, "", 0, "Not connected"},
    };
    for (const auto& r : rows) {
        const auto p = BackupPhase::from(r.running);
        EXPECT_EQ(p.c, r.c);
        EXPECT_EQ(p.note, r.note);
        EXPECT_EQ(p.fraction, r.fraction);
        EXPECT_EQ(p.pillTitle(), r.title);
    }
}

// A file that cannot be opened reads as empty bytes, so a caller that compares two snapshots
// cannot tell a missing file from an empty one.
QByteArray slurp(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(Model, PreferencesAndStore) {
    // Reading and writing are judged apart: a non-empty APP_STORE still restores the stored tab
    // but keeps the model from writing the preferences. An unknown or absent tab falls back to
    // destinations.
    struct Row {
        const char* store;      // APP_STORE, or none
        const char* storedTab;  // "settings.tab" in the file, or none
        SettingsTab restored;
        bool writes;
    } rows[] = {
        {nullptr, "about", SettingsTab::about, true},
        {nullptr, "sideways", SettingsTab::destinations, true},
        {nullptr, nullptr, SettingsTab::destinations, true},
        {"", "presence", SettingsTab::presence, true},  // empty counts as not set
        {"/nonexistent/scratch", "about", SettingsTab::about, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.storedTab ? r.storedTab : "(none)");
        // The row before may have left "durability" under this key, which would spoil the row that
        // stores no tab.
        prefs->remove(Brantel::kSettingsTabKey);
        if (r.storedTab) prefs->setString(Brantel::kSettingsTabKey, r.storedTab);
        prefs->setString(Brantel::kActiveDestinationKey, "stored-id");
        // The guard lives to the end of the loop body, so the creation of both models and the
        // later assignments run under this row's APP_STORE.
        StoreOverride store(r.store);
        // The production initialiser restores both preferences; the test one only the tab.
        auto production = track(Brantel::AppModel::create(services()));
        // Polling is stopped at once, since only the restored values matter here.
        production->stopPolling();
        EXPECT_EQ(production->settingsTab(), r.restored);
        EXPECT_EQ(production->activeDestinationID(), std::optional<std::string>("stored-id"));
        auto m = testModel(false);
        EXPECT_EQ(m->settingsTab(), r.restored);
        EXPECT_EQ(m->activeDestinationID(), std::nullopt);
        // An unknown word stays in the file until the tab is assigned.
        if (r.storedTab) {
            // "sideways" is restored as destinations, yet the file must still say "sideways" after
            // two models were created from it: restoring never writes the fallback back.
            EXPECT_EQ(prefs->string(Brantel::kSettingsTabKey), r.storedTab);
        }

        // The snapshot is taken after both models exist, so a difference found below can only come
        // from the two assignments that follow.
        const QByteArray before = slurp(prefsPath());
        m->setSettingsTab(SettingsTab::durability);
        m->setActiveDestinationID(std::string("a"));
        if (!r.writes) {
            EXPECT_EQ(slurp(prefsPath()), before);
            EXPECT_EQ(m->settingsTab(), SettingsTab::durability);  // the model still changes
            continue;
        }
        EXPECT_EQ(fromFile().string(Brantel::kSettingsTabKey), "durability");
        EXPECT_EQ(fromFile().string(Brantel::kActiveDestinationKey), "a");
        m->setActiveDestinationID(std::nullopt);
        // Clearing the id leaves no value to read back, rather than a stored empty string.
        EXPECT_FALSE(fromFile().string(Brantel::kActiveDestinationKey));
    }
}

// The text must match exactly. "1", "TRUE" and the empty text read as no value, not as false, so a
// caller can apply its own default.
TEST(Typed, BooleanCountsOnlyTrueAndFalse) {
    QTemporaryDir dir;
    BrantelRuntime::Preferences p(dir.path() + "/p.ini");
    struct Row {
        const char* text;
        std::optional<bool> read;
    } rows[] = {{"true", true},
                {"false", false},
                {"1", std::nullopt},
                {"TRUE", std::nullopt},
                {"", std::nullopt}};
    for (const auto& r : rows) {
        p.setString("k", r.text);
        EXPECT_EQ(p.boolean("k"), r.read) << r.text;
    }
    // A key that was never written gives the same answer as an unreadable one.
    EXPECT_EQ(p.boolean("missing"), std::nullopt);
}

mode_t modeOf(const std::filesystem::path& p) {
    // The struct starts zeroed, so a failed stat yields mode 0, which can never equal the expected
    // 0700.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions for owner, group and others.
    return st.st_mode & 0777;
}

TEST(LifecycleTest, StateFolderAndMarker) {
    QTemporaryDir dir;
    // None of the levels a, b and state exists yet, so Lifecycle has to create the whole chain.
    const std::filesystem::path store = dir.path().toStdString() + "/a/b/state";
    {
        StoreOverride s(store.c_str());
        Brantel::Lifecycle::resetForTesting();  // without a marker: nothing happens
        EXPECT_FALSE(Brantel::Lifecycle::welcomeDismissed());
        EXPECT_EQ(Brantel::Lifecycle::directory(), store);
        EXPECT_EQ(modeOf(store), 0700u);
        // The folder above gets the owner-only mode too, not just the last one.
        EXPECT_EQ(modeOf(store.parent_path()), 0700u);
        Brantel::Lifecycle::recordWelcomeDismissed();
        // The second call must change nothing: the checks below still find one regular file,
        // empty, and nothing else in the folder. The presence of the marker is the whole record.
        Brantel::Lifecycle::recordWelcomeDismissed();
        EXPECT_TRUE(std::filesystem::is_regular_file(store / "welcome-dismissed"));
        EXPECT_EQ(std::filesystem::file_size(store / "welcome-dismissed"), 0u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store),
                                std::filesystem::directory_iterator()),
                  1);
        EXPECT_EQ(Brantel::Lifecycle::welcomeLatch(), Brantel::WelcomeLatch::dismissed);
        Brantel::Lifecycle::setWelcomeShowingProbe([] { return true; });
        // A probe that reports the welcome on screen outranks the marker, which is still on disk
        // at this point.
        EXPECT_EQ(Brantel::Lifecycle::welcomeLatch(), Brantel::WelcomeLatch::showing);
        // Without taking the probe away, the latch would go on answering "showing" and hide the
        // effect of the reset.
        Brantel::Lifecycle::setWelcomeShowingProbe(nullptr);
        Brantel::Lifecycle::resetForTesting();
        // The reset removed the marker, so the latch is back at its first state.
        EXPECT_EQ(Brantel::Lifecycle::welcomeLatch(), Brantel::WelcomeLatch::unseen);
    }
    // The default folder is "Brantel" in the XDG data folder (the test's own), also for an
    // empty APP_STORE.
    StoreOverride empty("");
    // The path is built straight from the variable, so XDG_DATA_HOME must be set before this test
    // runs.
    const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(Brantel::Lifecycle::directory(), data / "Brantel");
    EXPECT_EQ(modeOf(data / "Brantel"), 0700u);
}

}  // namespace
}  // namespace brantel_shell_test
