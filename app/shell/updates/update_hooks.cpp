/*
 * Connects the update state to the popover's hooks and, on request, prints its changes for
 * scripts. Each hook is a small function that asks the shared state or the updater at the moment
 * it is called, so nothing is cached at registration. The debug lines hang on the state's change
 * signals instead and appear only as those fire.
 */
#include "app/shell/updates/update_hooks.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/updater.hpp"

namespace Brantel {
namespace {

const char* readinessWord(UpdateVoice::Readiness::Kind k) {
    using K = UpdateVoice::Readiness::Kind;
    switch (k) {
        case K::found: return "found";
        case K::downloading: return "downloading";
        case K::ready: return "ready";
        case K::idle: return "idle";
        case K::checking: return "checking";
        case K::installing: return "installing";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new kind is not handled.
    return "idle";
}

// What a person sees of the update state, as lines for scripts.
void printDebugLines() {
    UpdateVoice& voice = UpdateVoice::shared();
    const auto print = [&voice] {
        std::printf("UPDATE %s%s%s | ABOUT %s\n", readinessWord(voice.readiness().kind),
                    voice.readiness().version.isEmpty() ? "" : " ",
                    voice.readiness().version.toUtf8().constData(),
                    voice.aboutUpdateLine().toUtf8().constData());
        // A script usually reads through a pipe, where stdout is fully buffered; without the flush
        // a line could sit unseen until exit.
        std::fflush(stdout);
    };
    const auto offer = [&voice] {
        const auto s = voice.offerState();
        std::printf("OFFER %s\n", s == UpdateVoice::OfferState::offered   ? "offered"
                                  : s == UpdateVoice::OfferState::settled ? "settled"
                                                                          : "hidden");
        std::fflush(stdout);
    };
    // The voice is also the context object, so the connection ends with it. Connecting prints
    // nothing by itself: the starting state is not reported.
    QObject::connect(&voice.readinessSignal(), &BrantelRuntime::ObservableSignal::changed, &voice,
                     print);
    QObject::connect(&voice.handInstalledSignal(), &BrantelRuntime::ObservableSignal::changed,
                     &voice, offer);
}

}  // namespace

void registerUpdateHooks() {
    PopoverHooks::updateReady = [] {
        return UpdateVoice::shared().readiness().kind == UpdateVoice::Readiness::Kind::ready;
    };
    PopoverHooks::updateReadinessChanges = [] { return &UpdateVoice::shared().readinessSignal(); };
    PopoverHooks::presentInstallAsk = [] { return UpdateVoice::shared().presentInstallAsk(); };
    PopoverHooks::feedWired = [] { return Updater::feedWired(); };
    // Only the variable's presence counts, so even an empty value turns the lines on.
    if (std::getenv("BRANTEL_DEBUG") != nullptr) printDebugLines();
}

}  // namespace Brantel
