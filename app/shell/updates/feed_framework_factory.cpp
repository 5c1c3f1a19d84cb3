/*
 * Builds the update framework on demand from the updater's settings and the running build's own
 * data. The factory copies the settings at once but reads the build data and assembles the
 * configuration when it is called, handing the framework its fetching, scheduling and quitting as
 * callbacks. One framework exists at a time, held by the factory's code and not by its caller.
 */
#include "app/shell/updates/feed_framework_factory.hpp"

#include <QCoreApplication>

#include "app/kit/build_info.hpp"
#include "app/kit/release_policy.hpp"
#include "app/runtime/clock.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/lifecycle.hpp"
#include "platform/app/bundle_info.hpp"
#include "platform/desktop/detached_start.hpp"
#include "platform/desktop/feed_update_framework.hpp"

namespace Brantel {

brantel_platform::FeedUpdateFramework::Fetch feedFetch(std::string caFile) {
    using Framework = brantel_platform::FeedUpdateFramework;
    // The CA path is captured by value because the fetch runs long after this function returns.
    // The stall bound fills the first two limits of the request, then come the whole-request limit
    // and the body cap.
    return [caFile](const std::string& url, const Framework::Bounds& bounds,
                    const Framework::Sink& sink) -> std::optional<Framework::Answer> {
        // The release feed's HTTPS client, within the update request's bounds.
        const BrantelKit::ReleasePolicy::Bounds get{bounds.stall, bounds.stall, bounds.whole,
                                                    bounds.bodyCap};
        const auto answer = BrantelKit::ReleasePolicy::httpsGet(url, caFile, get, sink);
        // No answer at all becomes nullopt; an answer is passed on with its HTTP status unjudged,
        // so the framework has to check it.
        if (!answer) return std::nullopt;
        return Framework::Answer{answer->status, answer->body};
    };
}

brantel_platform::UpdateFrameworkFactory feedFrameworkFactory(const Updater::Settings& settings) {
    return [settings](brantel_platform::UpdateUserDriver& driver,
                      brantel_platform::UpdateDelegate* delegate)
               -> brantel_platform::UpdateFramework* {
        using Framework = brantel_platform::FeedUpdateFramework;
        const auto& build = BrantelKit::BuildInfo::current();
        Framework::Config config;
        config.feedURL = settings.feed.value_or("");
        config.publicKey = QString::fromStdString(settings.edKey.value_or(""));
        config.runningBuild = BrantelKit::BuildInfo::buildNumber(build.build);
        config.updatesFolder = Lifecycle::directory() / "updates";
        config.fetch = feedFetch(build.caFile);
        config.schedule = [](std::chrono::milliseconds delay, std::function<void()> wake) {
            BrantelRuntime::BootClock::shared().schedule(delay, BrantelRuntime::CancelToken(),
                                                         std::move(wake));
        };
        config.quit = [] { QCoreApplication::quit(); };
        config.executable = brantel_platform::selfExecutable();
        config.bundleIdentifier =
            brantel_platform::BundleInfo::build().text("CFBundleIdentifier").value_or("");
        // This static is shared by all factories made here. A new call destroys the previous
        // framework before building the next, so a pointer returned earlier is dead from then on,
        // and callers must not delete the one they get.
        static Framework* framework = nullptr;
        delete framework;
        framework = new Framework(std::move(config), driver, delegate);
        return framework;
    };
}

}  // namespace Brantel
