/*
 * Turns the update framework's callbacks into events of the shared update state and answers the
 * framework's questions without showing any window. A cycle runs from a check through found,
 * download and ready to install. The ready reply is handed on to the state, which holds it until
 * the person decides. One flag, set when the person starts a check, carries that fact forward to
 * the moment an update is found.
 */
#include "app/shell/updates/update_driver.hpp"

#include <cstdio>

#include "app/shell/updates/update_voice.hpp"

namespace Brantel {

using brantel_platform::UpdateChoice;
using Kind = UpdateVoice::Event::Kind;

void UpdateDriver::permissionRequest(std::function<void(bool, bool)> reply) {
    if (reply) reply(false, false);
}

void UpdateDriver::userCheckStarted(std::function<void()>) {
    personAsked_ = true;
    voice_.apply(UpdateVoice::Event::of(Kind::userCheckStarted));
}

void UpdateDriver::updateFound(const brantel_platform::UpdateItem& item,
                               brantel_platform::UpdateReply reply) {
    // The event goes in before the reply: downloadStarted is accepted only from found or ready, so
    // a download begun inside the reply would otherwise leave the state unchanged.
    voice_.apply(UpdateVoice::Event::found(item.displayVersion));
    // The download goes ahead for a check the person started, and for one of the framework's own
    // only while automatic updates are on; the notice waits until the update is ready.
    const bool download = personAsked_ || voice_.automaticUpdates();
    if (reply) reply(download ? UpdateChoice::install : UpdateChoice::dismiss);
}

void UpdateDriver::noUpdateFound(const brantel_platform::UpdateError&,
                                 std::function<void()> acknowledge) {
    // Cleared so that the framework's next check of its own is judged by the automatic-updates
    // preference alone.
    personAsked_ = false;
    voice_.apply(UpdateVoice::Event::of(Kind::cycleEnded));
    if (acknowledge) acknowledge();
}

void UpdateDriver::updaterFailed(const brantel_platform::UpdateError& error,
                                 std::function<void()> acknowledge) {
    // Nothing is shown; the reason goes to the log.
    std::fprintf(stderr, "brantel: update: %s\n", error.description.toUtf8().constData());
    personAsked_ = false;
    voice_.apply(UpdateVoice::Event::of(Kind::cycleEnded));
    if (acknowledge) acknowledge();
}

void UpdateDriver::downloadStarted(std::function<void()>) {
    voice_.apply(UpdateVoice::Event::of(Kind::downloadStarted));
}

void UpdateDriver::readyToInstall(brantel_platform::UpdateReply reply) {
    personAsked_ = false;
    voice_.apply(UpdateVoice::Event::of(Kind::readyToInstall), std::move(reply));
    // From idle, checking or installing the state refuses the event and dismisses the reply, and
    // then no notice may go out.
    if (voice_.readiness().kind == UpdateVoice::Readiness::Kind::ready)
        postUpdateReadyNotice(voice_.readiness().version);
}

void UpdateDriver::installing(bool, std::function<void()>) {
    voice_.apply(UpdateVoice::Event::of(Kind::installingStarted));
}

void UpdateDriver::installedAndRelaunched(bool, std::function<void()> acknowledge) {
    voice_.markHandInstalled();
    voice_.apply(UpdateVoice::Event::of(Kind::cycleEnded));
    if (acknowledge) acknowledge();
}

}  // namespace Brantel
