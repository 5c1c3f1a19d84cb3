/*
 * Makes the updater when the feed settings pass the wiring check, words the About line from the
 * same check, and runs the command-line probe of the feed. The driver and framework are joined in
 * make(), which also passes in the probe's delegate if one exists. The probe must therefore create
 * its delegate before the updater is made and start its check afterwards. It ends the process with
 * 0 for no update, 1 for no updater, 2 for an update found, 3 for an error and 4 for no answer in
 * time.
 */
#include "app/shell/updates/updater.hpp"

#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "app/kit/build_info.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/updates/feed_framework_factory.hpp"
#include "app/shell/updates/update_driver.hpp"
#include "app/shell/updates/update_strings.hpp"
#include "app/shell/updates/update_voice.hpp"

namespace Brantel {
namespace {

brantel_platform::UpdateFrameworkFactory& factoryOverride() {
    // A function-local static is built on first use, so it does not depend on the order in which
    // other files' globals are set up.
    static brantel_platform::UpdateFrameworkFactory factory;
    return factory;
}

// Ends the probe: the line, flushed, then the status.
[[noreturn]] void finish(const QString& line, int status) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace

Updater::Settings Updater::settingsOf(const BrantelKit::BuildInfo::Values& values) {
    Settings s;
    // An empty feed stays unset, so the wiring check sees a missing feed rather than an empty
    // address.
    if (!values.updateFeed.empty()) s.feed = values.updateFeed;
    s.edKey = values.updateKey;
    // What the bundle names is checked against the build's own constant, never against itself.
    s.expectedFeed = values.expectedUpdateFeed;
    return s;
}

Updater::Settings Updater::bundleSettings() {
    return settingsOf(BrantelKit::BuildInfo::current());
}

void Updater::setFactoryForTesting(brantel_platform::UpdateFrameworkFactory factory) {
    factoryOverride() = std::move(factory);
}

bool Updater::feedWired(const Settings& s) {
    return BrantelKit::UpdateConfig::wired(s.feed, s.edKey, s.expectedFeed).has_value();
}

bool Updater::feedWired() {
    return feedWired(bundleSettings());
}

// Returns null when the settings are not wired, the factory is empty or makes nothing, or the
// framework does not start. Callers must expect that.
brantel_platform::UpdateFramework* Updater::make(
    const Settings& settings, UpdateVoice& voice,
    const brantel_platform::UpdateFrameworkFactory& factory) {
    if (!feedWired(settings) || !factory) return nullptr;
    // Static because the framework works with the driver long after this call. A further call
    // replaces the driver and destroys the earlier one.
    static std::unique_ptr<UpdateDriver> driver;
    driver = std::make_unique<UpdateDriver>(voice);
    AppRoot::driver = driver.get();
    // The delegate is null in an ordinary run and set only for the probe.
    brantel_platform::UpdateFramework* updater = factory(*driver, UpdateCheck::retained.get());
    if (updater == nullptr || !updater->start()) return nullptr;
    updater->setAutomaticChecks(voice.automaticUpdates());
    return updater;
}

brantel_platform::UpdateFramework* Updater::make() {
    const Settings settings = bundleSettings();
    // A factory set for testing wins; otherwise the feed framework is built from these settings.
    const auto factory = factoryOverride() ? factoryOverride() : feedFrameworkFactory(settings);
    return make(settings, UpdateVoice::shared(), factory);
}

QString Updater::aboutLine(bool snapshot, const Settings& settings, const UpdateVoice& voice) {
    if (!feedWired(settings)) return updateText("updates.about.unwired");
    // Only the host name is shown, taken from the feed the build expects.
    const std::string host = QUrl(QString::fromStdString(settings.expectedFeed)).host().toStdString();
    // A snapshot takes the manual wording even with automatic updates on, so its text does not
    // vary with the preference.
    if (voice.automaticUpdates() && !snapshot) return updateText("updates.about.automatic", {host});
    return updateText("updates.about.manual", {host});
}

QString Updater::aboutLine(bool snapshot) {
    return aboutLine(snapshot, bundleSettings(), UpdateVoice::shared());
}

void UpdateCheck::makeProbeDelegate() {
    retained = std::make_unique<ProbeDelegate>();
}

void UpdateCheck::run() {
    // Line buffering lets each finished line out at once, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (AppRoot::updaterController == nullptr)
        finish("UPDATECHECK fail: updater not armed \u2014 SUFeedURL/SUPublicEDKey missing or "
               "unwired (fail closed)",
               1);
    std::printf("UPDATECHECK probing %s \u2026\n", Updater::bundleSettings().expectedFeed.c_str());
    std::fflush(stdout);
    AppRoot::updaterController->checkForUpdateInformation();
    // The check answers through the delegate, which ends the process. This timer matters only if
    // no answer does so within 30 seconds, and it needs a running event loop to fire.
    QTimer::singleShot(std::chrono::seconds(30), [] {
        finish("UPDATECHECK fail: no delegate answer within 30 s", 4);
    });
}

void UpdateCheck::ProbeDelegate::foundValidUpdate(const brantel_platform::UpdateItem& item) {
    const QString title = item.title.isEmpty() ? QStringLiteral("untitled") : item.title;
    finish("UPDATECHECK found-update: " + title +
               " \u2014 investigate: a placeholder feed must not offer an update",
           2);
}

void UpdateCheck::ProbeDelegate::didNotFindUpdate() {
    finish("UPDATECHECK pass: live appcast fetched and parsed, no update offered (placeholder "
           "build == live appcast; enclosure signature is verified at download time)",
           0);
}

void UpdateCheck::ProbeDelegate::cycleFinished(
    const std::optional<brantel_platform::UpdateError>& error) {
    // A cycle that ends without an error decides nothing here; the verdict is left to the found
    // and not-found callbacks, or to the timeout.
    if (!error) return;
    finish(QString("UPDATECHECK fail: domain=%1 code=%2 %3")
               .arg(error->domain)
               .arg(error->code)
               .arg(error->description),
           3);
}

}  // namespace Brantel
