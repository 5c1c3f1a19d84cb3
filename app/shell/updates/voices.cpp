/*
 * Posts the notice that an update is ready and turns a click on it into the install question.
 * updateReady() asks for authorization and posts from the callback; a click comes back through the
 * handler set by install(), passes to didReceive() and is answered in a spawned task. Both
 * directions use the notifier that center() returns at that moment.
 */
#include "app/shell/updates/voices.hpp"

#include <utility>

#include "app/runtime/task.hpp"
#include "app/shell/updates/update_strings.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "platform/desktop/dbus_notifier.hpp"
#include "platform/desktop/notifier.hpp"

namespace Brantel {
namespace {

brantel_platform::Notifier* testCenter = nullptr;

// Parameters are taken by value because the coroutine can outlive the call that spawned it.
// `completion` runs after the install question returns, or directly for another action.
BrantelRuntime::Task<void> answerClick(QString action, std::function<void()> completion) {
    if (action == Voices::kInstallAction) {
        co_await UpdateVoice::shared().presentInstallAsk();
    }
    if (completion) completion();
}

}  // namespace

brantel_platform::Notifier& Voices::center() {
    if (testCenter != nullptr) return *testCenter;
    static brantel_platform::DBusNotifier notifier;
    return notifier;
}

brantel_platform::Notifier* Voices::setCenterForTesting(brantel_platform::Notifier* notifier) {
    return std::exchange(testCenter, notifier);
}

void Voices::armCategories() {
    center().registerCategory(kCategory, kInstallAction, updateText("notify.action.install"));
}

void Voices::ensureAuthorized(std::function<void(bool)> done) {
    center().requestAuthorization(std::move(done));
}

void Voices::updateReady(const QString& versionText) {
    if (suppressDeliveriesForTesting) return;
    const std::string version = versionText.toStdString();
    ensureAuthorized([version](bool granted) {
        if (!granted) return;
        center().post({kRequest, updateText("notify.update.title"),
                       updateText("notify.update.body", {version}), kCategory});
    });
}

VoiceDelegate& VoiceDelegate::shared() {
    static VoiceDelegate delegate;
    return delegate;
}

void VoiceDelegate::install() {
    // Clicks arriving here carry no completion, hence the empty function that answerClick() tests
    // for.
    Voices::center().setActionHandler([this](const QString&, const QString& action) {
        didReceive(action, {});
    });
}

void VoiceDelegate::didReceive(const QString& action, std::function<void()> completion) {
    BrantelRuntime::spawn(answerClick(action, std::move(completion)));
}

}  // namespace Brantel
