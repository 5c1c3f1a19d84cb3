#include "app/shell/updates/update_hooks.hpp"

#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/updater.hpp"

namespace Brantel {

void registerUpdateHooks() {
    PopoverHooks::updateReady = [] {
        return UpdateVoice::shared().readiness().kind == UpdateVoice::Readiness::Kind::ready;
    };
    PopoverHooks::presentInstallAsk = [] { return UpdateVoice::shared().presentInstallAsk(); };
    PopoverHooks::feedWired = [] { return Updater::feedWired(); };
}

}  // namespace Brantel
