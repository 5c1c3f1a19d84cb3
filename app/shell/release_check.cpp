/*
 * Loads the release policy on a pool thread and shows its result as an alert on the GUI thread.
 * start() carries its inputs through both hops and hands the policy's presentation to present(),
 * which picks an alert or none and then runs the completion callback. The alerts and workspace
 * objects travel as raw pointers, so they must outlive the whole round trip.
 */
#include "app/shell/release_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/runtime/task.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/entry_strings.hpp"

namespace Brantel::ReleaseCheck {

using BrantelKit::ReleasePolicy;
namespace BuildInfo = BrantelKit::BuildInfo;

brantel_platform::Question updateRequiredAlert(const BuildInfo::Values& build,
                                               const ReleasePolicy::Floor& floor) {
    const std::string version = BuildInfo::versionText(build.version);
    const std::string number = std::to_string(BuildInfo::buildNumber(build.build));
    const std::string minimum = std::to_string(floor.minimumBuild);
    const std::string domain = BuildInfo::siteDomain(build);
    return {entryText("app.update-required.title"),
            entryText("app.update-required.body",
                      {version, number, floor.minimumVersion, minimum, domain}),
            {}};
}

// The order of the buttons matters: present() takes index 0, the download, as the one that opens
// the page.
brantel_platform::Question recallAlert(const BuildInfo::Values& build,
                                       const std::string& reason) {
    return {entryText("app.recalled.title"),
            entryText("app.recalled.body", {reason, BuildInfo::siteDomain(build)}),
            {entryText("app.recalled.download"), entryText("app.recalled.later")}};
}

void present(const ReleasePolicy::LaunchPresentation& presentation,
             const BuildInfo::Values& build, brantel_platform::Alerts& alerts,
             brantel_platform::Workspace& workspace, std::function<void()> done) {
    using Kind = ReleasePolicy::LaunchPresentation::Kind;
    switch (presentation.kind) {
        case Kind::none:
            if (done) done();
            return;
        case Kind::updateRequired:
            alerts.ask(updateRequiredAlert(build, presentation.floor), [done](int) {
                if (done) done();
            });
            return;
        case Kind::revoked:
            // The download address is copied out now because build may be gone when the answer
            // comes. workspace is held by reference and must still be alive then.
            alerts.ask(recallAlert(build, presentation.reason),
                       [&workspace, download = BuildInfo::downloadURL(build), done](int button) {
                           if (button == 0)
                               (void)workspace.openURL(QString::fromStdString(download));
                           if (done) done();
                       });
            return;
    }
}

void start(Inputs inputs) {
    const std::string feed = BuildInfo::feedURL(inputs.build);
    // With nothing to fetch from or no way to show a result, finished still runs, here on the
    // caller's thread, but loaded does not.
    if (feed.empty() || inputs.alerts == nullptr || inputs.workspace == nullptr) {
        if (inputs.finished) inputs.finished();
        return;
    }
    // Mutable, so that inputs can be moved on into the GUI step. Each thread owns them in turn,
    // and the pool step must not touch them after posting.
    BrantelRuntime::runOnPool([inputs = std::move(inputs), feed]() mutable {
        const auto policy = ReleasePolicy::load(
            BuildInfo::versionText(inputs.build.version), BuildInfo::buildNumber(inputs.build.build),
            feed, inputs.fetch);
        BrantelRuntime::postToGui([inputs = std::move(inputs), policy]() mutable {
            if (inputs.loaded) inputs.loaded(policy);
            present(policy.launchPresentation(), inputs.build, *inputs.alerts,
                    *inputs.workspace, inputs.finished);
        });
    });
}

}  // namespace Brantel::ReleaseCheck

namespace Brantel {

void AppRoot::checkReleasePolicy() {
    using BrantelKit::ReleasePolicy;
    const auto& build = BrantelKit::BuildInfo::current();
    std::function<void(const ReleasePolicy&)> loaded;
    if (std::getenv("BRANTEL_DEBUG") != nullptr) {
        // For scripts: the verdict, once the feed has been read.
        loaded = [](const ReleasePolicy& policy) {
            // Indexed by the numeric value of the verdict's kind, so the names must keep the order
            // of that enum and a new kind needs an entry here.
            static constexpr const char* kNames[] = {"update-required", "revoked", "unchecked",
                                                     "allowed"};
            std::printf("RELEASE %s\n", kNames[static_cast<int>(policy.verdict().kind)]);
            // Standard output is fully buffered when piped, so a waiting script would not see the
            // line without this.
            std::fflush(stdout);
        };
    }
    ReleaseCheck::start({build, ReleasePolicy::httpsFetch(build.caFile), AppRoot::alerts,
                         AppRoot::workspace, std::move(loaded), {}});
}

}  // namespace Brantel
