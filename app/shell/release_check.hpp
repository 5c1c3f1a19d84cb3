// The release-policy check of the launch: fetch the release feed off the GUI thread, then show
// the update-required alert (a critical floor) or the recall alert (a recalled build). Neither
// alert quits, blocks or disables the application. A build with no product site sends nothing.
#pragma once

#include <functional>

#include "app/kit/build_info.hpp"
#include "app/kit/release_policy.hpp"
#include "platform/desktop/alerts.hpp"
#include "platform/desktop/workspace.hpp"

namespace Brantel::ReleaseCheck {

struct Inputs {
    BrantelKit::BuildInfo::Values build;
    BrantelKit::ReleasePolicy::FeedFetch fetch;  // none: the HTTPS fetch
    brantel_platform::Alerts* alerts = nullptr;
    brantel_platform::Workspace* workspace = nullptr;
    std::function<void(const BrantelKit::ReleasePolicy&)> loaded;  // before any alert shows
    std::function<void()> finished;  // after the alert's answer (or at once with none)
};

// Returns at once; the fetch runs on the pool, the alert on the GUI thread.
void start(Inputs inputs);

brantel_platform::Question updateRequiredAlert(const BrantelKit::BuildInfo::Values& build,
                                               const BrantelKit::ReleasePolicy::Floor& floor);
brantel_platform::Question recallAlert(const BrantelKit::BuildInfo::Values& build,
                                       const std::string& reason);

// Shows what `presentation` asks for; `done` runs once the alert is answered (at once for none).
void present(const BrantelKit::ReleasePolicy::LaunchPresentation& presentation,
             const BrantelKit::BuildInfo::Values& build, brantel_platform::Alerts& alerts,
             brantel_platform::Workspace& workspace, std::function<void()> done);

}  // namespace Brantel::ReleaseCheck
