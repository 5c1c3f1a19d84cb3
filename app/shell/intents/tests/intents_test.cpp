// The shortcut actions: the intent and shortcut tables, the catalogue tables shipped per
// language, the launcher entry's actions, and what each intent does to the running application
// (with the model, the settings opener, the status window and the desktop ports faked).
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <map>
#include <set>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/translations.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/intents/app_intents.hpp"
#include "app/shell/intents/intent_service.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/string_catalogue.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "platform/desktop/desktop_ports.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/update_framework.hpp"
#include "platform/desktop/workspace.hpp"

namespace brantel_shell_test {
namespace {

using namespace Brantel;

std::string s(std::string_view v) {
    return std::string(v);
}

// Collects a table's English keys as a set, so that tables can be compared without regard to
// order.
std::set<std::string> keysOf(BrantelKit::Strings::Table table) {
    std::set<std::string> keys;
    for (const auto& e : table) keys.insert(s(e.key));
    return keys;
}

// A shipped ".strings" table as key → value, as the application reads it.
std::map<QString, QString> readStrings(const QString& path) {
    QFile f(path);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a map. After a failure the map comes back empty or partial and the
    // caller's comparison fails too.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const auto sentences = BrantelRuntime::Translations::parse(f.readAll());
    EXPECT_TRUE(sentences.has_value()) << path.toStdString();
    std::map<QString, QString> out;
    if (sentences)
        for (const auto& [k, v] : *sentences)
            out[QString::fromStdString(k)] = QString::fromStdString(v);
    return out;
}

// Compares each shortcut row with a literal table, then checks the intents' ids and titles. The
// row at index 3, Open Time Machine Settings, is the one whose phrase has no application name.
TEST(ShortcutTable, NineRowsInOrderOnlyTimeMachineWithoutTheName) {
    struct Row {
        const char* id;
        const char* phrase;
        const char* shortTitle;
        const char* symbol;
    };
    const std::vector<Row> expected{
        {"ShowBrantel", "Show Brantel", "Show Brantel", "externaldrive"},
        {"OpenSettings", "Open Brantel Settings", "Open Brantel Settings", "gearshape"},
        {"ChangeStorage", "Change Brantel Storage", "Change Brantel Storage",
         "externaldrive.badge.exclamationmark"},
        {"OpenTimeMachine", "Open Time Machine Settings", "Open Time Machine Settings",
         "clock.arrow.circlepath"},
        {"CheckForUpdates", "Check for Brantel Updates", "Check for Brantel Updates",
         "arrow.down.circle"},
        {"OpenDestinations", "Open Brantel Destinations", "Open Brantel Destinations",
         "externaldrive"},
        {"OpenDurability", "Open Brantel Durability", "Open Brantel Durability", "checkmark.seal"},
        {"ToggleStatusWindow", "Show Brantel Status Window", "Show Brantel Status Window",
         "menubar.rectangle"},
        {"QuitBrantel", "Quit Brantel", "Quit Brantel", "power"},
    };
    const auto rows = BrantelShortcuts::appShortcuts();
    // Stops the test on a different count, since the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), expected.size());
    const auto table = keysOf(IntentTexts::appShortcutsTable());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(s(AppIntents::info(rows[i].intent).id), expected[i].id);
        EXPECT_EQ(rows[i].spokenPhrase("Brantel").toStdString(), expected[i].phrase);
        // A second name shows that the phrase is filled in from the argument: "Show Brantel"
        // becomes "Show Other", while row 3 stays as it is.
        EXPECT_EQ(rows[i].spokenPhrase("Other").contains("Other"), i != 3);
        EXPECT_EQ(rows[i].usesApplicationName(), i != 3);
        EXPECT_EQ(s(rows[i].shortTitle), expected[i].shortTitle);
        EXPECT_EQ(s(rows[i].systemImage), expected[i].symbol);
        EXPECT_TRUE(BrantelRuntime::Glyphs::has(QString::fromUtf8(expected[i].symbol)));
        // The catalogue key is the raw phrase with its token still in it, not the spoken one.
        EXPECT_TRUE(table.count(s(rows[i].phrase)));
        EXPECT_TRUE(table.count(s(rows[i].shortTitle)));
    }
    // Every intent's title is a catalogue key; ids read back; others are refused.
    for (const auto& intent : AppIntents::all()) {
        EXPECT_TRUE(table.count(s(intent.title))) << intent.title;
        EXPECT_EQ(AppIntents::from(intent.id), intent.kind);
    }
    // Ids are case sensitive: "ShowBrantel" is an id, the enumerator's spelling is not.
    EXPECT_FALSE(AppIntents::from("showBrantel"));
    EXPECT_FALSE(AppIntents::from(""));
    // The intents' own order differs from that of the shortcut rows: OpenDestinations is third
    // here but sixth among the rows.
    EXPECT_EQ(AppIntents::knownIds().toStdString(),
              "ShowBrantel, OpenSettings, OpenDestinations, OpenDurability, ToggleStatusWindow, "
              "ChangeStorage, OpenTimeMachine, CheckForUpdates, QuitBrantel");
}

// Checks each shipped language file against the keys the code uses, for both tables.
TEST(ShortcutTable, CatalogueTablesShipForFrenchSpanishAndGerman) {
    // The tables inside the executable, which are the bundle's.
    const QString root = QString(StringCatalogue::kLocalizations) + "/";
    const auto shortcuts = keysOf(IntentTexts::appShortcutsTable());
    const auto info = keysOf(IntentTexts::infoPlistTable());
    for (const QString lang : {"fr", "es", "de"}) {
        SCOPED_TRACE(lang.toStdString());
        for (const auto& [table, keys] :
             {std::pair{QString("AppShortcuts"), shortcuts}, std::pair{QString("InfoPlist"), info}}) {
            const auto strings = readStrings(root + lang + ".lproj/" + table + ".strings");
            std::set<std::string> got;
            for (const auto& [k, v] : strings) {
                got.insert(k.toStdString());
                EXPECT_FALSE(v.isEmpty()) << k.toStdString();
                // A translation that lost or doubled the token would drop or repeat the
                // application's name, so the count in the value must equal that in the key.
                EXPECT_EQ(v.count("${applicationName}"), k.count("${applicationName}"))
                    << k.toStdString();
            }
            // Set equality catches both a key without a translation and a translation whose key is
            // no longer used.
            EXPECT_EQ(got, keys) << table.toStdString();
        }
    }
    // The usage text is long enough to explain itself.
    for (const auto& e : IntentTexts::infoPlistTable()) {
        if (e.key == "NSUserNotificationsUsageDescription") {
            EXPECT_GE(e.english.size(), 21u);
        }
    }
}

// In German the shipped shortcut table speaks German; a text the application ships no German for
// stays English.
TEST(ShortcutTable, TheCurrentLanguageFirstEnglishOtherwise) {
    // The loaded language is shared by the whole process, so each step replaces the one before it.
    StringCatalogue::loadTranslations(QLocale("de_DE"));
    EXPECT_EQ(AppIntents::title(IntentKind::showBrantel), "Brantel anzeigen");
    EXPECT_EQ(IntentTexts::text(IntentTexts::kTimeMachineUnavailableDialog),
              "Die Time Machine-Einstellungen sind auf diesem System nicht verf\u00fcgbar.");
    // The workspace's own message for missing settings has to match the intent's dialog in
    // translation as well.
    EXPECT_EQ(desktopWorkspaceAnswers().noBackupSettings,
              "Die Time Machine-Einstellungen sind auf diesem System nicht verf\u00fcgbar.");
    EXPECT_EQ(entryText("cmd.show"), "Show Brantel");
    // There is no table for Canadian French, so the region has to fall back to plain French.
    StringCatalogue::loadTranslations(QLocale("fr_CA"));
    EXPECT_EQ(AppIntents::title(IntentKind::quitBrantel), "Quitter Brantel");
    // Goes back to English last, because later tests in this process compare English dialogs.
    StringCatalogue::loadTranslations(QLocale("en_US"));
    EXPECT_EQ(AppIntents::title(IntentKind::showBrantel), "Show Brantel");
}

// Reads the real launcher entry and ties each shortcut row to one action group: same order, same
// title, and the link of the intent's command.
TEST(ShortcutTable, LauncherEntryOffersOneActionPerShortcut) {
    QFile f(BRANTEL_DESKTOP_ENTRY);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(f.readAll());
    const auto rows = BrantelShortcuts::appShortcuts();
    QStringList ids;
    // Passing a bare pointer makes Qt read up to the terminating null, so this relies on each id
    // viewing a whole string literal.
    for (const auto& row : rows) ids << QString::fromUtf8(AppIntents::info(row.intent).id.data());
    // The launcher format ends a list with a semicolon too, so the expected line runs from
    // "Actions=ShowBrantel;OpenSettings;" to "QuitBrantel;". The newlines on both sides rule out a
    // match inside a longer line.
    EXPECT_TRUE(entry.contains("\nActions=" + ids.join(';') + ";\n"));
    for (const auto& row : rows) {
        const auto& info = AppIntents::info(row.intent);
        SCOPED_TRACE(info.id);
        const QString group = "[Desktop Action " + QString::fromUtf8(info.id.data()) + "]\n";
        const qsizetype at = entry.indexOf(group);
        // Fatal, because the offset is used to cut out the group; -1 would cut at the wrong place.
        ASSERT_GE(at, 0);
        // The group ends at the first blank line. Cutting there keeps a Name or Exec line of the
        // next action from satisfying the checks for this one.
        const QString body = entry.mid(at + group.size()).section("\n\n", 0, 0);
        EXPECT_TRUE(body.startsWith("Name=" + QString::fromUtf8(row.shortTitle.data()) + "\n"));
        const std::string_view host = rawValue(info.command);
        // Requires an absolute program path followed by the link as the sole argument. The closing
        // newline or end of text keeps a longer host that merely starts the same from matching.
        EXPECT_TRUE(body.contains(QRegularExpression(
            "\nExec=/\\S+ brantel://" + QString::fromUtf8(host.data(), host.size()) + "(\n|$)")))
            << body.toStdString();
    }
}

// Puts a test model and fake desktop ports into AppRoot's static pointers, through which the
// intents reach the application, and takes them out again afterwards. Tests call perform and then
// look at what the fakes recorded.
class Intents : public ShellFixture {
  protected:
    void SetUp() override {
        model = testModel(false);
        AppRoot::model = model;
        AppRoot::workspace = &workspace;
        AppRoot::desktop = &desktop;
        // No updater is the starting state; a test that needs one sets it and clears it itself.
        AppRoot::updaterController = nullptr;
        // Stands in for the settings window and records the tab at the moment of opening, so a tab
        // chosen only after opening would show up as the wrong one.
        SettingsWindow::registerOpener([this] { opened.push_back(model->settingsTab()); });
    }
    void TearDown() override {
        // The window is closed while the model and the fakes are still in place.
        if (StatusWindow::isVisible()) StatusWindow::close();
        // The opener captures this fixture and would outlive it, so it is replaced with an empty
        // one.
        SettingsWindow::registerOpener({});
        AppRoot::model.reset();
        AppRoot::workspace = nullptr;
        AppRoot::desktop = nullptr;
        ShellFixture::TearDown();
    }
    std::string perform(IntentKind kind) { return AppIntents::perform(kind).toStdString(); }

    std::shared_ptr<AppModel> model;
    brantel_platform::FakeWorkspace workspace;
    brantel_platform::FakeDesktopSettings desktop;
    std::vector<SettingsTab> opened;
};

// The two pane intents choose their tab before settings open, even when another tab was showing.
// The plain settings intent leaves the tab alone, so the fourth entry repeats durability from the
// call before it.
TEST_F(Intents, PanesOpenOnTheirTabWhateverSettingsShowedBefore) {
    model->setSettingsTab(SettingsTab::about);
    EXPECT_EQ(perform(IntentKind::openDurability), "Brantel's durability pane is open.");
    EXPECT_EQ(perform(IntentKind::openDestinations), "Brantel's destinations pane is open.");
    EXPECT_EQ(perform(IntentKind::openDurability), "Brantel's durability pane is open.");
    EXPECT_EQ(perform(IntentKind::openSettings), "Brantel Settings is open.");
    EXPECT_EQ(opened, (std::vector<SettingsTab>{SettingsTab::durability, SettingsTab::destinations,
                                                SettingsTab::durability, SettingsTab::durability}));
}

TEST_F(Intents, StatusWindowAlternatesItsTwoDialogs) {
    // The expectations follow from the state found here instead of assuming a closed window.
    // Starting closed, the three calls answer showing, closed, showing.
    const bool before = StatusWindow::isVisible();
    const std::string showing = "Brantel's status window is showing.";
    const std::string closed = "Brantel's status window is closed. The app keeps running.";
    const std::string first = perform(IntentKind::toggleStatusWindow);
    EXPECT_EQ(first, before ? closed : showing);
    EXPECT_EQ(perform(IntentKind::toggleStatusWindow), before ? showing : closed);
    EXPECT_EQ(perform(IntentKind::toggleStatusWindow), first);
}

// Runs the intents whose answer depends on what the desktop offers, each with and without the port
// that makes it possible, and ends with the popover intent while there is no status bar.
TEST_F(Intents, TimeMachineAndUpdatesSayWhatHappened) {
    EXPECT_EQ(perform(IntentKind::openTimeMachine), "Time Machine Settings is open.");
    {
        // This desktop has no such settings: the dialog says so, and so does the screen.
        ProductionWorkspace desktop;
        // The production workspace lives only in this block, so the fake is put back at its end
        // before the pointer could dangle.
        AppRoot::workspace = &desktop.workspace;
        EXPECT_EQ(perform(IntentKind::openTimeMachine),
                  "Time Machine Settings aren't available on this system.");
        EXPECT_TRUE(closesAlertSaying("Time Machine Settings aren't available on this system."));
        AppRoot::workspace = &workspace;
    }
    EXPECT_EQ(perform(IntentKind::checkForUpdates),
              "This build has no signed update feed wired, so it cannot check for updates.");
    // Unlike the menu command, no beep.
    EXPECT_EQ(workspace.calls, (std::vector<QString>{"backup-settings"}));
    // With an updater: the check is asked for.
    brantel_platform::FakeUpdateFramework updater;
    AppRoot::updaterController = &updater;
    EXPECT_EQ(perform(IntentKind::checkForUpdates), "Brantel is checking for updates.");
    // Cleared while the local updater still exists, so AppRoot is not left pointing at a destroyed
    // object.
    AppRoot::updaterController = nullptr;
    EXPECT_EQ(updater.calls, (std::vector<QString>{"check"}));
    // Without a status bar the popover is skipped and the dialog still given.
    EXPECT_EQ(perform(IntentKind::showBrantel), "Brantel is showing at the menu bar.");
}

// Runs the same intent with animations off and then on. The dialog and the final screen are the
// same both times; only the recorded transition differs.
TEST_F(Intents, ChangeStorageFollowsReduceMotion) {
    model->setPopover(PopoverScreen::running);
    desktop.setAnimationsEnabled(false);
    EXPECT_EQ(perform(IntentKind::changeStorage), "Brantel's Change Storage flow is open.");
    EXPECT_EQ(model->popover(), PopoverScreen::connect);
    EXPECT_FALSE(AppIntents::lastChangeStorageTransition());
    EXPECT_EQ(AppIntents::describe(std::nullopt).toStdString(), "instant");

    // The first half ended on the connect screen, so the popover is set back to make the second
    // move visible.
    model->setPopover(PopoverScreen::running);
    desktop.setAnimationsEnabled(true);
    EXPECT_EQ(perform(IntentKind::changeStorage), "Brantel's Change Storage flow is open.");
    EXPECT_EQ(model->popover(), PopoverScreen::connect);
    const auto t = AppIntents::lastChangeStorageTransition();
    ASSERT_TRUE(t);
    // The duration is kept in milliseconds but described in seconds, so 180 becomes "0.18 s". The
    // four numbers are the control points (0.2, 0) and (0, 1).
    EXPECT_EQ(*t, (AppIntents::Transition{180, 0.2, 0.0, 0.0, 1.0}));
    EXPECT_EQ(AppIntents::describe(t).toStdString(), "animated 0.18 s curve (0.2, 0)/(0, 1)");
}

// Calls the slots directly on a service that was never registered, so no bus is needed and Perform
// takes its path for calls from inside the program.
TEST_F(Intents, ServiceListsTheRowsWithTheDisplayName) {
    IntentService service;
    const auto rows = service.List();
    // Fatal on a different count, since the checks below index up to row 8.
    ASSERT_EQ(rows.size(), 9);
    EXPECT_EQ(rows[0].intent.toStdString(), "ShowBrantel");
    EXPECT_EQ(rows[3].phrase.toStdString(), "Open Time Machine Settings");
    EXPECT_EQ(rows[8].systemImage.toStdString(), "power");
    // Outside a bus call an unknown id answers nothing and does nothing.
    EXPECT_TRUE(service.Perform("NoSuchIntent").isEmpty());
    // The settings opener was not called, so the refused id did not fall through to a settings
    // intent.
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace brantel_shell_test
