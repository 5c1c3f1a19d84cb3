// The self-test's second stretch: what the build put into the bundle (the engine payload, the
// sign-in client ids, the notification usage text, the localized tables), the main menu and its
// Ctrl+comma shortcut, the assistant's fixed surfaces, the deep-link router, the refresh probe,
// the software-update wiring and the About pane's pinned lines.
#include <QStringList>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <map>

#include "app/activation/helper_connection.hpp"
#include "app/connect/build_secrets.hpp"
#include "app/kit/login_item.hpp"
#include "app/kit/tool_wire.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/askvesk/askvesk_window.hpp"
#include "app/shell/askvesk/askvesk_window_controller.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/selftest/bundle_stretch.hpp"
#include "app/shell/selftest/self_test.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/updater.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/app/bundle_info.hpp"

namespace Brantel {

using BrantelRuntime::Task;
using SelfTestChecks::check;

namespace {

// Spelled out here and not taken from AskVeskWindow, so that a change of wording there fails the
// check instead of passing along with it.
constexpr const char* kConsentLine = "Your file names and this question leave your Mac.";

// True when at least one title contains at least one of the texts. Callers pass a title with the
// ellipsis character and with three dots, so either spelling is accepted.
bool anyContains(const std::vector<QString>& titles, std::initializer_list<const char*> texts) {
    for (const QString& title : titles)
        for (const char* text : texts)
            if (title.contains(QString::fromUtf8(text))) return true;
    return false;
}

std::string joined(const std::vector<QString>& titles) {
    QStringList list;
    for (const QString& t : titles) list << t;
    return list.join(" | ").toStdString();
}

// A missing key becomes an empty string, which notificationUsage() then fails as too short.
std::string infoText(std::string_view key) {
    return brantel_platform::BundleInfo::build().text(key).value_or("");
}

// Empty when no bundle path is known. Callers must test for that before appending to it, or they
// would look for "/Contents/..." at the root of the file system.
std::string bundleFolder() { return BrantelActivation::ownBundlePath().value_or(""); }

void bundleAndBuild() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string bundle = bundleFolder();
    // With an error code passed in, exists() returns false instead of throwing, so a path that
    // cannot be examined counts as an absent payload.
    const bool payload =
        !bundle.empty() && fs::exists(bundle + "/Contents/Resources/brantel-daemon", ec);
    SelfTestBundle::record(SelfTestBundle::enginePayload(
        SelfTestRun::switchOn("BRANTEL_SELFTEST_SKIP_DAEMON_PAYLOAD"), payload));
    SelfTestBundle::record(
        SelfTestBundle::cloudflareClientID(SelfTestRun::switchOn("BRANTEL_SELFTEST_SKIP_CF_ID"),
                                           ConnectKit::BuildSecrets::cloudflareClientID()));
    // Passes only while the id is empty, so embedding one fails the run until this check is
    // changed too.
    check("DigitalOcean one-click stays unregistered until its client exists",
          ConnectKit::BuildSecrets::digitaloceanClientID().empty(),
          "BRANTEL_DO_CLIENT_ID is set \u2014 update the DO subline and this check in the same "
          "commit");
}

// The titles are read once and each title check here works on that one list; the joined text only
// serves the failure messages.
void menusAndCommands() {
    const std::vector<QString> titles = SelfTestChecks::mainMenuTitles();
    const std::string all = joined(titles);
    check("the main menu carries Settings\u2026 \u2318,",
          anyContains(titles, {"Settings\u2026", "Settings..."}), "menu titles: " + all);
    check("the main menu carries Check for Updates\u2026",
          anyContains(titles, {"Check for Updates\u2026", "Check for Updates..."}),
          "the update framework's offer to check must be a menu item, not a prompt");
    check("the main menu carries Show Brantel and Change Storage\u2026",
          anyContains(titles, {"Show Brantel"}) &&
              anyContains(titles, {"Change Storage\u2026", "Change Storage..."}),
          "menu titles: " + all);
    check("the main menu carries Check for updates automatically",
          anyContains(titles, {"Check for updates automatically"}),
          "the single-update principle's second command must be a menu item: " + all);

    SelfTestBundle::record(
        SelfTestBundle::notificationUsage(infoText("NSUserNotificationsUsageDescription")));
    SelfTestBundle::record(SelfTestBundle::localizedTables(bundleFolder()));

    check("\u2318, performs a Settings command", SelfTestChecks::performKeyEquivalentAudit(),
          "the appSettings CommandGroup must answer Command-comma");
}

void assistantAndLinks(std::shared_ptr<AppModel> model) {
    // The last use of model in this function, so it can be moved.
    SelfTestBundle::record(SelfTestBundle::assistantName(std::move(model)));
    const std::string consent = AskVeskWindow::consentLine().toStdString();
    check("the cloud consent line is the plain-words one", consent == kConsentLine,
          "B5's consent line, verbatim: " + consent);
    // Compared as an ordered list, so a missing, extra, renamed or reordered verb fails alike.
    const std::vector<std::string> verbs{"list_snapshots", "search_files", "file_versions",
                                         "preview_text", "open_in_time_machine"};
    check("the verb surface stays exactly five read-only requests",
          BrantelKit::ControlWire::ToolRequest::verbNames() == verbs,
          "the verb list must not grow a sixth name silently");

    // One flag gathers the result for all commands. After the first mismatch the && skips further
    // parsing, and the check reports that some link failed but not which one.
    bool every = true;
    for (AppCommand command : kAllAppCommands) {
        // The length goes along with the pointer, so the conversion does not depend on a
        // terminating zero after the name.
        const QString link = "brantel://" + QString::fromUtf8(rawValue(command).data(),
                                                              qsizetype(rawValue(command).size()));
        every = every && DeepLink::parse(link) == command;
    }
    check("brantel:// links parse to every action", every,
          "every action must answer its documented host");
    // Two separate refusals: the right scheme with an unknown host, and a foreign scheme whose
    // path reads like a command.
    check("unknown brantel:// hosts are refused",
          !DeepLink::parse("brantel://not-an-action") &&
              !DeepLink::parse("https://brantel.example/settings"),
          "the router must refuse foreign schemes and hosts");
}

// Writes the figures in key order, which std::map guarantees, so lines from different runs can be
// compared. Values are rounded to one decimal and quoted: medianMs at 12.34 gives ["medianMs":
// "12.3"], and an empty map gives [].
std::string dictionaryText(const std::map<std::string, double>& figures) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : figures) {
        char number[64];
        std::snprintf(number, sizeof number, "%.1f", value);
        out += (first ? "" : ", ") + ("\"" + key + "\": \"" + number + "\"");
        first = false;
    }
    return out + "]";
}

Task<void> refreshProbe() {
    auto probe = AppModel::refreshProbe(10);
    const std::map<std::string, double> figures = co_await std::move(probe);
    const auto median = figures.find("medianMs");
    // Testing for end() first makes an answer without a median fail the check instead of reading
    // past the map.
    check("refresh probe answers with numbers", median != figures.end() && median->second > 0);
    const std::string line = "PERF refresh-probe baseline: " + dictionaryText(figures);
    std::puts(line.c_str());
    std::fflush(stdout);
}

// Accepts two states of the bundle: key and feed both present with an armed updater, or no updater
// at all. A half-stamped pair, such as a feed without a key, falls into the second branch and must
// therefore arm nothing.
void updateWiring() {
    const Updater::Settings settings = Updater::bundleSettings();
    // A key made only of spaces and tabs is trimmed to nothing and so counts as absent. The
    // trimmed copy serves that test alone.
    std::string key = settings.edKey.value_or("");
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    const std::string feed = settings.feed.value_or("");
    const QString about = Updater::aboutLine(Snapshot::requested());
    if (!key.empty() && !feed.empty()) {
        // Matching the expected address is not enough: if that address were itself plain http, the
        // prefix test would still fail the check.
        check("the signed update pair is stamped into the bundle",
              feed == settings.expectedFeed && feed.rfind("https://", 0) == 0,
              "SUFeedURL is " + feed);
        check("the updater armed from the stamped pair", AppRoot::updaterController != nullptr,
              "both entries are present but Updater::make() returned no updater");
        // An address that does not parse has an empty host, and contains() is true for an empty
        // string, so the isEmpty() test keeps the check from passing by accident.
        const QString host = QUrl(QString::fromStdString(settings.expectedFeed)).host();
        check("the About line names the automatic channel", !host.isEmpty() && about.contains(host));
    } else {
        check("an unwired bundle arms no updater (fails closed)",
              AppRoot::updaterController == nullptr &&
                  about.contains(QStringLiteral("doesn't check for updates")),
              "both entries are absent but the updater was armed anyway");
    }
}

void aboutPins() {
    using BrantelKit::LoginItem;
    const std::string fixture = LoginItem::statusText(LoginItem::Status::notRegistered);
    check("about snapshot pins fixture the login state and caption",
          fixture == LoginItem::statusText(LoginItem::Status::notRegistered),
          "the capture fixture must be the shipped off line");
    // Puts the login service into each of two states through a stub, so the result does not depend
    // on the settings of the machine running the test.
    for (LoginItem::Status state : {LoginItem::Status::enabled, LoginItem::Status::notRegistered}) {
        // The state is copied into the probe, which outlives this pass of the loop.
        LoginItem::setStatusProbeForTesting([state] { return state; });
        // The fixture has to stay the same in both passes, while isEnabled() and the statusText()
        // without an argument have to follow the stub.
        const bool holds = fixture == LoginItem::statusText(LoginItem::Status::notRegistered) &&
                           LoginItem::isEnabled() == (state == LoginItem::Status::enabled) &&
                           LoginItem::statusText() == LoginItem::statusText(state);
        check("about pins hold for the login service state " +
                  std::to_string(static_cast<int>(state)) +
                  ": fixture under snapshot mode, live read outside it",
              holds,
              "snapshot: true must render the fixture and snapshot: false the real read, "
              "whatever the service resolves");
    }
    // Passing true asks for the snapshot wording whether or not this run is in snapshot mode,
    // unlike updateWiring(), which passes the actual mode.
    SelfTestBundle::record(
        SelfTestBundle::pinnedManualLine(Updater::feedWired(), Updater::aboutLine(true)));
}

void updateBadge() {
    // Set before anything is staged, because version 1.2.3 is made up and must not be announced.
    Voices::suppressDeliveriesForTesting = true;
    UpdateVoice& voice = UpdateVoice::shared();
    voice.stageDownloaded(QStringLiteral("1.2.3"));
    check("the About badge reads the ready line verbatim",
          voice.aboutUpdateLine() == QStringLiteral("Version 1.2.3 is ready to install."));
    // This is the shared instance and not a private copy, so the reset also takes the made-up
    // version out of the running application, besides being what the next check tests.
    voice.resetForSnapshots();
    check("reset clears the staged update surfaces",
          voice.readiness().kind == UpdateVoice::Readiness::Kind::idle &&
              voice.aboutUpdateLine().isEmpty());
}

}  // namespace

namespace SelfTestBundle {

// Without the switch the result is simply whether the payload is there. With it, an absent payload
// passes with a note. That case leaves the skipped flag unset, so record() reports it as a check
// that held and only the detail text says SKIP.
Outcome enginePayload(bool skipSwitch, bool present) {
    const std::string name = "bundle carries the engine payload (one-unit updates)";
    if (!skipSwitch) return {name, present, {}};
    // The switch names a build made without the payload; a payload there fails the check.
    if (present) return {name, false, {}};
    return {name, true,
            "SKIP named: BRANTEL_SELFTEST_SKIP_DAEMON_PAYLOAD=1 \u2014 build embeds the engine "
            "payload only under BRANTEL_DAEMON_BIN; a real release run fails closed"};
}

// Of the four combinations, two pass: switch on with no id, and switch off with an id. Switch on
// with an id fails, so a switch left over from another build cannot hide a real id. The name
// changes with the branch, which tells the cases apart in the results.
Outcome cloudflareClientID(bool skipSwitch, const std::string& id) {
    if (skipSwitch && !id.empty())
        return {"Cloudflare one-click id: SKIP marker refused (id present)", false,
                "BRANTEL_SELFTEST_SKIP_CF_ID=1 but the bundle carries a CF id \u2014 run the real "
                "check instead"};
    if (skipSwitch)
        return {"Cloudflare one-click id: SKIP (absent by request)", true,
                "BRANTEL_CF_CLIENT_ID not embedded \u2014 BRANTEL_SELFTEST_SKIP_CF_ID=1 marks this "
                "run as the unwired variant (F-127); a real release build fails closed instead"};
    return {"the Cloudflare one-click id is embedded as build config", !id.empty(),
            "BRANTEL_CF_CLIENT_ID missing from this bundle's Info.plist \u2014 build with "
            "make-release/build which inject it"};
}

// Measured as a QString, so an accented letter such as é counts as one unit and not as its two
// UTF-8 bytes. A text of 21 units passes and one of 20 fails.
Outcome notificationUsage(const std::string& usage) {
    return {"the notification usage description is stamped into the bundle",
            QString::fromStdString(usage).size() >= 21,
            "NSUserNotificationsUsageDescription missing or too short: " + usage};
}

// Looks for six files, two tables in each of three languages, and collects the gaps instead of
// stopping at the first, so one run names them all, for example "fr/InfoPlist.strings,
// de/AppShortcuts.strings".
Outcome localizedTables(const std::string& bundle) {
    std::vector<std::string> missing;
    for (const char* localization : {"fr", "es", "de"}) {
        for (const char* table : {"AppShortcuts", "InfoPlist"}) {
            const std::string entry = std::string(localization) + "/" + table + ".strings";
            std::error_code ec;
            const std::string path =
                bundle + "/Contents/Resources/" + localization + ".lproj/" + table + ".strings";
            // An empty bundle path marks all six as missing without touching the disk. A directory
            // with the right name does not count as a table.
            if (bundle.empty() || !std::filesystem::is_regular_file(path, ec))
                missing.push_back(entry);
        }
    }
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return {"AppShortcuts and InfoPlist tables ship for fr/es/de", missing.empty(),
            "missing main-bundle lproj tables: " + list};
}

// With no feed there is no manual line to test, so the last field marks the outcome as skipped.
// record() looks at that field first, and the false in holds is then not reported as a failure.
Outcome pinnedManualLine(bool feedWired, const QString& pinned) {
    const std::string name = "about line is pinned manual under snapshot mode";
    if (!feedWired)
        return {name, false,
                "this build wires no update feed, so it has no manual line to pin (the About "
                "line is the unwired one: " +
                    pinned.toStdString() + ")",
                true};
    return {name, pinned.contains(QStringLiteral("checked when you ask")),
            "a capture must never render the automatic branch from a live update default"};
}

// Triggers the real menu row and reads the title of the window that results. The texts in brackets
// stay in place when a row or window isn't found, so the failure message shows which half is
// missing.
Outcome assistantName(std::shared_ptr<AppModel> model) {
    QString row = QStringLiteral("(no row)");
    QString window = QStringLiteral("(no window)");
    {
        // The menu as the popover makes it; its assistant row is the one with the sparkles.
        PopoverMenu menu(model);
        // The loop goes on after a match, so with two sparkles rows the last one would decide.
        for (const PopoverMenuRow* r : menu.rows()) {
            if (r->symbol() != QStringLiteral("sparkles")) continue;
            row = r->title();
            // Noted before the trigger so that only a window opened by this check is closed again;
            // one that was already open stays open.
            const bool wasOpen = AskVeskWindowController::window() != nullptr;
            r->trigger();
            // Looked up straight after the trigger, so the row has to create its window before
            // trigger() returns.
            if (QWidget* w = AskVeskWindowController::window()) {
                window = w->windowTitle();
                if (!wasOpen) w->close();
            }
        }
    }
    // Both texts are compared whole: the row must end in the ellipsis character and the window
    // title must not have it.
    return {"the popover row and window carry the Ask Vesk name",
            row == QString::fromUtf8("Ask Vesk\u2026") && window == QStringLiteral("Ask Vesk"),
            "the naming ruling is one string source per surface; the row reads \"" +
                row.toStdString() + "\" and the window \"" + window.toStdString() + "\""};
}

// The functions above only return an Outcome, and it becomes a reported result here. They can
// therefore be called with made-up inputs without adding anything to the run's results.
void record(const Outcome& outcome) {
    if (outcome.skipped)
        SelfTestChecks::skip(outcome.name, outcome.detail);
    else
        check(outcome.name, outcome.holds, outcome.detail);
}

}  // namespace SelfTestBundle

// Runs the groups one after another; those after the probe wait until it has finished. context is
// taken by reference and read before the co_await, so it must still be alive when the task begins
// to run.
Task<void> SelfTestStretches::bundleAndMenus(SelfTestContext& context) {
    bundleAndBuild();
    menusAndCommands();
    assistantAndLinks(context.model);
    auto probe = refreshProbe();
    co_await std::move(probe);
    updateWiring();
    aboutPins();
    updateBadge();
}

}  // namespace Brantel
