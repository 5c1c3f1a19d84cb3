// The self-test's second stretch (bundle and build configuration, menus, the assistant's fixed
// surfaces, deep links, the refresh probe, the update wiring, the About pane's pins): the checks
// that judge what the build put into the bundle, as decisions over what they read.
#pragma once

#include <QString>
#include <memory>
#include <string>

namespace Brantel {
class AppModel;
}

namespace Brantel::SelfTestBundle {

// One recorded line: a check that holds or fails with its detail, or one that was skipped for
// the reason in `detail` (printed as SKIP, never as a pass).
struct Outcome {
    std::string name;
    bool holds = false;
    std::string detail;
    bool skipped = false;
    bool operator==(const Outcome&) const = default;
};

// The engine payload inside the bundle, with BRANTEL_SELFTEST_SKIP_DAEMON_PAYLOAD on or off.
Outcome enginePayload(bool skipSwitch, bool present);
// The Cloudflare one-click client id, with BRANTEL_SELFTEST_SKIP_CF_ID on or off.
Outcome cloudflareClientID(bool skipSwitch, const std::string& id);
// The notification usage text: at least 21 characters.
Outcome notificationUsage(const std::string& usage);
// The AppShortcuts and InfoPlist tables of fr, es and de in the bundle folder `bundle`.
Outcome localizedTables(const std::string& bundle);
// The About line under screenshot mode (`pinned`): the manual one. A build that wires no update
// feed has no manual line to show, so the check is skipped there.
Outcome pinnedManualLine(bool feedWired, const QString& pinned);

// The assistant's name where a person meets it: the popover's row (made over `model`) and the
// window that row opens (closed again after the reading).
Outcome assistantName(std::shared_ptr<AppModel> model);

// Records `outcome` with the self-test's recorder.
void record(const Outcome& outcome);

}  // namespace Brantel::SelfTestBundle
