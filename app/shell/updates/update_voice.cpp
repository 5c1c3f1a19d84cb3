/*
 * Keeps the update cycle's readiness and the person's update choices. Events enter through
 * apply(), which lets reduce() work out the next readiness and whether a pending framework reply
 * is due, then stores the one and sends the other. The install question feeds its answer back in
 * as another event. Separately, the automatic preference and two saved markers decide whether the
 * offer of automatic updates is shown. Writes to the preferences are skipped while the store is
 * overridden.
 */
#include "app/shell/updates/update_voice.hpp"

#include <coroutine>
#include <memory>

#include "app/runtime/preferences.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/updates/update_strings.hpp"
#include "app/shell/updates/voices.hpp"
#include "platform/desktop/alerts.hpp"

namespace Brantel {
namespace {

using Kind = UpdateVoice::Readiness::Kind;
using EventKind = UpdateVoice::Event::Kind;
using BrantelRuntime::Preferences;

constexpr const char* kAutomaticKey = "updates.automatic";
constexpr const char* kHandInstalledKey = "updates.handInstalled";
constexpr const char* kOfferAnsweredKey = "updates.offerAnswered";

// Awaits the index of the button the person chose in a question of the alerts port.
struct AskAwaiter {
    brantel_platform::Alerts* alerts;
    brantel_platform::Question question;
    struct State {
        std::optional<int> answer;
        std::coroutine_handle<> waiting;
    };
    // Shared with the alert's callback, so the state stays valid whichever of the callback and the
    // coroutine frame goes first.
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        auto s = state;
        alerts->ask(question, [s](int button) {
            s->answer = button;
            // The handle is taken out before resuming, so a second call cannot resume the same
            // coroutine twice. During ask() it is still empty and nothing is resumed.
            if (auto w = std::exchange(s->waiting, {})) w.resume();
        });
        // Returning false carries straight on without suspending, as the callback has already run
        // and would not come back to resume.
        if (s->answer) return false;  // answered at once
        s->waiting = h;
        return true;
    }
    int await_resume() const { return *state->answer; }
};

}  // namespace

UpdateVoice& UpdateVoice::shared() {
    static UpdateVoice voice(Preferences::standard());
    return voice;
}

UpdateVoice::UpdateVoice(Preferences& prefs, QObject* parent)
    : QObject(parent),
      prefs_(prefs),
      automatic_(prefs.boolean(kAutomaticKey).value_or(false)),
      handInstalled_(prefs.boolean(kHandInstalledKey).value_or(false)) {}

// Works out the next state without side effects. An empty settle means no reply is due; otherwise
// apply() must send that choice.
UpdateVoice::Transition UpdateVoice::reduce(const Readiness& current, const Event& event,
                                            const Reply& reply) {
    const bool ready = current.kind == Kind::ready;
    // Leaving ready, or replacing it with a newer ready, gives up the reply held there, so that
    // reply is dismissed.
    const std::optional<Choice> dismissIfReady =
        ready ? std::optional<Choice>(Choice::dismiss) : std::nullopt;
    switch (event.kind) {
        case EventKind::found:
            return {Readiness::of(Kind::found, event.version), dismissIfReady};
        case EventKind::userCheckStarted:
            return {Readiness::of(Kind::checking), dismissIfReady};
        case EventKind::downloadStarted:
            if (current.kind == Kind::found || ready)
                return {Readiness::of(Kind::downloading, current.version), dismissIfReady};
            return {current, std::nullopt};
        case EventKind::readyToInstall:
            // The version is carried over from the current state because this event has none:
            // found 1.2, downloading 1.2, ready 1.2.
            if (current.kind == Kind::found || current.kind == Kind::downloading || ready)
                return {Readiness::of(Kind::ready, current.version, reply), dismissIfReady};
            // No update was found beforehand, so the state stays and the incoming reply is turned
            // down at once.
            return {current, Choice::dismiss};
        case EventKind::installConfirmed:
            if (ready) return {Readiness::of(Kind::installing), Choice::install};
            return {current, std::nullopt};
        // Not Now keeps both the ready state and its reply, so the question can be asked again
        // later.
        case EventKind::installDeferred:
        case EventKind::installingStarted:
            return {current, std::nullopt};
        case EventKind::cycleEnded:
        case EventKind::reset:
            return {Readiness::idle(), dismissIfReady};
    }
    return {current, std::nullopt};
}

void UpdateVoice::apply(const Event& event, Reply reply) {
    // Copied before the state changes, since set() replaces the readiness that holds it.
    Reply stored = readiness_().kind == Kind::ready ? readiness_().reply : Reply{};
    Transition t = reduce(readiness_(), event, reply);
    readiness_.set(std::move(t.readiness));
    if (!t.settle) return;
    // Ready with reply A, then installConfirmed: A gets install. Ready with A, then readyToInstall
    // with B: A gets dismiss and B is held. Downloading, then readyToInstall with B: nothing is
    // sent yet. The second branch serves a readyToInstall that was refused, whose reply was not
    // stored. The new state is set first, so a callback made from within a reply already sees it.
    if (stored) {
        stored(*t.settle);
    } else if (event.kind == EventKind::readyToInstall && reply) {
        reply(*t.settle);
    }
}

void UpdateVoice::setAutomaticUpdates(bool on) {
    automatic_.set(on);
    // With no updater made yet, the choice is passed on by Updater::make() once one has started.
    if (AppRoot::updaterController != nullptr) AppRoot::updaterController->setAutomaticChecks(on);
    if (!BrantelRuntime::Store::isOverridden()) prefs_.setBoolean(kAutomaticKey, on);
}

bool UpdateVoice::offerAnswered() const {
    return offerAnsweredThisRun_ || prefs_.boolean(kOfferAnsweredKey).value_or(false);
}

void UpdateVoice::rememberOfferAnswered() {
    // A run over a scratch store keeps the answer for itself: the person's own offer stays open.
    offerAnsweredThisRun_ = true;
    if (!BrantelRuntime::Store::isOverridden()) prefs_.setBoolean(kOfferAnsweredKey, true);
}

// The offer needs an update installed earlier, no answer so far and automatic updates off. Turning
// them on elsewhere settles it without an answer.
UpdateVoice::OfferState UpdateVoice::offerState() const {
    if (!hasHandInstalled()) return OfferState::hidden;
    if (offerAnswered() || automaticUpdates()) return OfferState::settled;
    return OfferState::offered;
}

std::optional<QString> UpdateVoice::offerLine() const {
    if (offerState() != OfferState::offered) return std::nullopt;
    return updateText("about.update.offer");
}

QString UpdateVoice::aboutUpdateLine() const {
    const Readiness& r = readiness_();
    switch (r.kind) {
        case Kind::found:
        case Kind::ready:
            return updateText("update.ready", {r.version.toStdString()});
        case Kind::downloading:
            return updateText("update.downloading");
        case Kind::checking:
            return updateText("update.checking");
        case Kind::installing:
            return updateText("update.installing");
        case Kind::idle:
            break;
    }
    // Idle has no line; callers get an empty string.
    return {};
}

void UpdateVoice::acceptOffer() {
    rememberOfferAnswered();
    setAutomaticUpdates(true);
}

void UpdateVoice::declineOffer() {
    rememberOfferAnswered();
}

void UpdateVoice::markHandInstalled() {
    handInstalled_.set(true);
    if (!BrantelRuntime::Store::isOverridden()) prefs_.setBoolean(kHandInstalledKey, true);
}

BrantelRuntime::Task<void> UpdateVoice::presentInstallAsk() {
    // Without a pending update or an alerts port the task ends with nothing asked and nothing
    // changed.
    if (readiness_().kind != Kind::ready || AppRoot::alerts == nullptr) co_return;
    AskAwaiter ask{AppRoot::alerts,
                   {updateText("update.ask.title"), updateText("update.ask.body"),
                    {updateText("update.ask.install"), updateText("update.ask.notnow")}}};
    const int button = co_await ask;
    // Button 0 is Install and Restart, the first in the list; any other index defers. The state
    // may have moved on while the question was open, and a confirmation outside ready is then
    // ignored.
    apply(Event::of(button == 0 ? EventKind::installConfirmed : EventKind::installDeferred));
}

void UpdateVoice::stageDownloaded(const QString& version) {
    // Found must come first: it supplies the version, and readyToInstall would be refused from
    // idle.
    apply(Event::found(version));
    apply(Event::of(EventKind::readyToInstall), [](Choice) {});
    postUpdateReadyNotice(version);
}

void UpdateVoice::resetForSnapshots() {
    apply(Event::of(EventKind::reset));
}

void postUpdateReadyNotice(const QString& version) {
    if (Snapshot::requested() || Voices::suppressDeliveriesForTesting) return;
    // The version is captured by value because the caller's string may be gone when the posted
    // turn runs.
    BrantelRuntime::postToGui([version] { Voices::updateReady(version); });
}

}  // namespace Brantel
