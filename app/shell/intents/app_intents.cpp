/*
 * Carries out the application's intents and supplies their titles, shortcut phrases and closing
 * dialogs. from() turns an identifier into a kind, and perform() acts on that kind, mostly through
 * AppCommands on the shared AppRoot objects, and returns the dialog in the current language. Texts
 * are looked up by their own English wording, so a title, phrase or dialog must match its entry in
 * the shortcuts table character for character. Changing the storage also records the transition it
 * used, which can be read back afterwards.
 */
#include "app/shell/intents/app_intents.hpp"

#include <QApplication>
#include <QPropertyAnimation>
#include <cstdio>
#include <cstdlib>

#include "app/runtime/strings.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/popover/motion.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace Brantel {
namespace {

using Entry = BrantelKit::Strings::Entry;
using namespace IntentTexts;

// An entry keyed by its own English text.
constexpr Entry same(std::string_view english) {
    // Rewording the English therefore changes the key as well: the places that look the text up,
    // and its translations, have to change with it.
    return {english, english};
}

// A wording is entered once even when it has several uses: "Open Time Machine Settings" is an
// intent's title, a short title and a phrase. The name token stays in the looked-up text until
// spokenPhrase() replaces it.
constexpr std::array<Entry, 32> kAppShortcuts{{
    // The intents' titles.
    same("Show Brantel"),
    same("Open Brantel Settings"),
    same("Open Destinations"),
    same("Open Durability"),
    same("Show Status Window"),
    same("Change Brantel Storage"),
    same("Open Time Machine Settings"),
    same("Check for Brantel Updates"),
    same("Quit Brantel"),
    // The short titles the intents' own titles do not already give.
    same("Open Brantel Destinations"),
    same("Open Brantel Durability"),
    same("Show Brantel Status Window"),
    // The phrases.
    same("Show ${applicationName}"),
    same("Open ${applicationName} Settings"),
    same("Change ${applicationName} Storage"),
    same("Check for ${applicationName} Updates"),
    same("Open ${applicationName} Destinations"),
    same("Open ${applicationName} Durability"),
    same("Show ${applicationName} Status Window"),
    same("Quit ${applicationName}"),
    // The dialogs.
    same("Brantel is showing at the menu bar."),
    same("Brantel Settings is open."),
    same("Brantel's destinations pane is open."),
    same("Brantel's durability pane is open."),
    same("Brantel's status window is showing."),
    same("Brantel's status window is closed. The app keeps running."),
    same("Brantel's Change Storage flow is open."),
    same("Time Machine Settings is open."),
    same("Time Machine Settings aren't available on this system."),
    same("Brantel is checking for updates."),
    same("This build has no signed update feed wired, so it cannot check for updates."),
    same("Brantel is quitting."),
}};

// Unlike the shortcuts table, these entries are keyed by property-list names, not by their English
// text.
constexpr std::array<Entry, 2> kInfoPlist{{
    {"CFBundleDisplayName", "Brantel"},
    {"NSUserNotificationsUsageDescription",
     "Brantel tells you when a backup needs your attention and when an update is ready to "
     "install."},
}};

// Serves the lookups by kind and by identifier. The titles must be keys of the shortcuts table,
// and the first row is what info() falls back on. perform() chooses its commands in its own
// switch, so a new or changed intent has to be edited in both places.
constexpr std::array<AppIntentInfo, 9> kIntents{{
    {IntentKind::showBrantel, "ShowBrantel", "Show Brantel", AppCommand::show},
    {IntentKind::openSettings, "OpenSettings", "Open Brantel Settings", AppCommand::settings},
    {IntentKind::openDestinations, "OpenDestinations", "Open Destinations",
     AppCommand::destinations},
    {IntentKind::openDurability, "OpenDurability", "Open Durability", AppCommand::durability},
    {IntentKind::toggleStatusWindow, "ToggleStatusWindow", "Show Status Window",
     AppCommand::statusWindow},
    {IntentKind::changeStorage, "ChangeStorage", "Change Brantel Storage",
     AppCommand::changeStorage},
    {IntentKind::openTimeMachine, "OpenTimeMachine", "Open Time Machine Settings",
     AppCommand::timeMachine},
    {IntentKind::checkForUpdates, "CheckForUpdates", "Check for Brantel Updates",
     AppCommand::checkUpdates},
    {IntentKind::quitBrantel, "QuitBrantel", "Quit Brantel", AppCommand::quit},
}};

// Empty before the first storage change and also after one that ran without animation; the two
// cannot be told apart.
std::optional<AppIntents::Transition> lastTransition;

// "Change Brantel Storage": the change-storage step of the application command, then the
// popover, fading in on the transition's curve when there is one.
void changeStorage() {
    // Without desktop settings to ask, animations count as enabled.
    const bool animations = AppRoot::desktop == nullptr || AppRoot::desktop->animationsEnabled();
    const auto transition = AppIntents::changeStorageTransition(animations);
    lastTransition = transition;
    // Runs before the popover is looked up and whether or not there will be a fade, so a missing
    // status bar or popover costs only the animation.
    AppCommands::perform(AppCommand::changeStorage, AppRoot::model);
    if (transition && AppRoot::statusBar != nullptr && AppRoot::statusBar->popover() != nullptr) {
        QWidget* popover = AppRoot::statusBar->popover();
        // Owned by the popover, so it cannot outlive the widget it changes; if it runs to its end
        // it deletes itself.
        auto* fade = new QPropertyAnimation(popover, "windowOpacity", popover);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->setDuration(transition->durationMs);
        fade->setEasingCurve(Motion::curve());
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // The variable's presence is enough, even with an empty value.
    if (std::getenv("BRANTEL_DEBUG") != nullptr) {
        std::printf("TRANSITION change-storage %s\n",
                    AppIntents::describe(transition).toUtf8().constData());
        std::fflush(stdout);
    }
}

}  // namespace

BrantelKit::Strings::Table IntentTexts::appShortcutsTable() {
    return kAppShortcuts;
}

BrantelKit::Strings::Table IntentTexts::infoPlistTable() {
    return kInfoPlist;
}

QString IntentTexts::text(std::string_view english) {
    return BrantelRuntime::localized(kAppShortcuts, english);
}

const std::array<AppIntentInfo, 9>& AppIntents::all() {
    return kIntents;
}

const AppIntentInfo& AppIntents::info(IntentKind kind) {
    for (const auto& i : kIntents)
        if (i.kind == kind) return i;
    // A kind without a row gets the first one, Show Brantel, so the returned reference is always
    // valid.
    return kIntents[0];
}

std::optional<IntentKind> AppIntents::from(std::string_view id) {
    // An exact, case-sensitive comparison: "QuitBrantel" is found, "quitbrantel" gives no kind.
    for (const auto& i : kIntents)
        if (i.id == id) return i.kind;
    return std::nullopt;
}

QString AppIntents::knownIds() {
    QStringList ids;
    // The length is passed along because a string view need not end in a terminator.
    for (const auto& i : kIntents) ids << QString::fromUtf8(i.id.data(), qsizetype(i.id.size()));
    return ids.join(", ");
}

QString AppIntents::title(IntentKind kind) {
    return text(info(kind).title);
}

QString AppIntents::perform(IntentKind kind) {
    const auto& model = AppRoot::model;
    switch (kind) {
        case IntentKind::showBrantel:
            AppCommands::perform(AppCommand::show, model);
            return text(kShowBrantelDialog);
        case IntentKind::openSettings:
            // Settings are opened directly through SettingsOpener, not by way of an application
            // command.
            SettingsOpener::open();
            return text(kOpenSettingsDialog);
        case IntentKind::openDestinations:
            AppCommands::perform(AppCommand::destinations, model);
            return text(kOpenDestinationsDialog);
        case IntentKind::openDurability:
            AppCommands::perform(AppCommand::durability, model);
            return text(kOpenDurabilityDialog);
        case IntentKind::toggleStatusWindow:
            AppCommands::perform(AppCommand::statusWindow, model);
            // Asked after the command has run, so the dialog tells the new state: toggling a
            // hidden window into view answers that it is showing.
            return text(StatusWindow::isVisible() ? kStatusWindowShowingDialog
                                                  : kStatusWindowClosedDialog);
        case IntentKind::changeStorage:
            changeStorage();
            return text(kChangeStorageDialog);
        case IntentKind::openTimeMachine:
            // The call in the condition is the action itself, and its result picks the dialog.
            return text(AppCommands::openTimeMachine() ? kTimeMachineOpenDialog
                                                       : kTimeMachineUnavailableDialog);
        case IntentKind::checkForUpdates:
            // Unlike the menu command, no beep without an updater: the dialog says why.
            if (AppRoot::updaterController == nullptr) return text(kNoUpdaterDialog);
            AppCommands::perform(AppCommand::checkUpdates, model);
            return text(kCheckingForUpdatesDialog);
        case IntentKind::quitBrantel:
            AppCommands::perform(AppCommand::quit, model);
            return text(kQuittingDialog);
    }
    // Every case above returns, so only a value outside the listed kinds gets here, and it yields
    // a null string.
    return {};
}

std::optional<AppIntents::Transition> AppIntents::changeStorageTransition(bool animationsEnabled) {
    if (!animationsEnabled) return std::nullopt;
    // The last four numbers are the curve's control points, (0.2, 0) and (0, 1). They serve the
    // description only: the fade takes its duration from here but its easing from Motion::curve(),
    // so the two must be kept in step.
    return Transition{Motion::kDurationMs, 0.2, 0.0, 0.0, 1.0};
}

std::optional<AppIntents::Transition> AppIntents::lastChangeStorageTransition() {
    return lastTransition;
}

QString AppIntents::describe(const std::optional<Transition>& t) {
    if (!t) return "instant";
    // A duration of 250 ms, for example, reads "animated 0.25 s curve (0.2, 0)/(0, 1)":
    // milliseconds become seconds with two decimals.
    return QString("animated %1 s curve (%2, %3)/(%4, %5)")
        .arg(t->durationMs / 1000.0, 0, 'f', 2)
        .arg(t->x1)
        .arg(t->y1)
        .arg(t->x2)
        .arg(t->y2);
}

bool ShortcutRow::usesApplicationName() const {
    // False for "Open Time Machine Settings", the one phrase in the shortcuts that does not name
    // the application.
    return phrase.find(BrantelShortcuts::kApplicationNameToken) != std::string_view::npos;
}

QString ShortcutRow::spokenPhrase(const QString& displayName) const {
    // Looked up first and filled in second, because the key contains the token itself. With the
    // display name "Brantel", "Quit ${applicationName}" becomes "Quit Brantel"; a translation may
    // put the token elsewhere in the sentence.
    QString p = IntentTexts::text(phrase);
    p.replace(QString::fromUtf8(BrantelShortcuts::kApplicationNameToken.data(),
                                qsizetype(BrantelShortcuts::kApplicationNameToken.size())),
              displayName);
    return p;
}

std::vector<ShortcutRow> BrantelShortcuts::appShortcuts() {
    // Each row gives the kind, the phrase, the short title and the symbol. Phrases and short
    // titles must be keys of the shortcuts table, and the symbol must be a name the glyph table
    // knows. The short title may differ from the intent's own: "Open Brantel Durability" here,
    // "Open Durability" there.
    return {
        {IntentKind::showBrantel, "Show ${applicationName}", "Show Brantel", "externaldrive"},
        {IntentKind::openSettings, "Open ${applicationName} Settings", "Open Brantel Settings",
         "gearshape"},
        {IntentKind::changeStorage, "Change ${applicationName} Storage", "Change Brantel Storage",
         "externaldrive.badge.exclamationmark"},
        {IntentKind::openTimeMachine, "Open Time Machine Settings", "Open Time Machine Settings",
         "clock.arrow.circlepath"},
        {IntentKind::checkForUpdates, "Check for ${applicationName} Updates",
         "Check for Brantel Updates", "arrow.down.circle"},
        {IntentKind::openDestinations, "Open ${applicationName} Destinations",
         "Open Brantel Destinations", "externaldrive"},
        {IntentKind::openDurability, "Open ${applicationName} Durability",
         "Open Brantel Durability", "checkmark.seal"},
        {IntentKind::toggleStatusWindow, "Show ${applicationName} Status Window",
         "Show Brantel Status Window", "menubar.rectangle"},
        {IntentKind::quitBrantel, "Quit ${applicationName}", "Quit Brantel", "power"},
    };
}

}  // namespace Brantel
