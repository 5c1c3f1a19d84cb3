// Updater: the one updater of the application, made at launch only when the bundle's update
// settings are wired to the signed feed this build expects; and the About pane's update line.
// UpdateCheck: the "--check-updates" probe of the live update feed through that updater.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/kit/build_info.hpp"
#include "app/kit/release_policy.hpp"
#include "platform/desktop/update_framework.hpp"

namespace Brantel {

class UpdateVoice;
class UpdateDriver;

namespace Updater {

// What the bundle information says of the update feed, and the feed the build expects.
struct Settings {
    std::optional<std::string> feed;
    std::optional<std::string> edKey;
    std::string expectedFeed;
};

// The settings of bundle information `values`: the feed and key the bundle names, and the feed
// the build expects.
Settings settingsOf(const BrantelKit::BuildInfo::Values& values);
// The running build's settings (the loopback override included).
Settings bundleSettings();
// Makes the production updater over the wired settings (the HTTPS feed framework by default).
void setFactoryForTesting(brantel_platform::UpdateFrameworkFactory factory);

brantel_platform::UpdateFramework* make();
brantel_platform::UpdateFramework* make(const Settings& settings, UpdateVoice& voice,
                                        const brantel_platform::UpdateFrameworkFactory& factory);
bool feedWired();
bool feedWired(const Settings& settings);
QString aboutLine(bool snapshot);
QString aboutLine(bool snapshot, const Settings& settings, const UpdateVoice& voice);

}  // namespace Updater

namespace UpdateCheck {

// The probe's delegate: prints the updater's answer and ends the process with its status.
class ProbeDelegate final : public brantel_platform::UpdateDelegate {
  public:
    void foundValidUpdate(const brantel_platform::UpdateItem& item) override;
    void didNotFindUpdate() override;
    void cycleFinished(const std::optional<brantel_platform::UpdateError>& error) override;
};

// Set only when the probe was asked for, before the updater is made.
inline std::unique_ptr<ProbeDelegate> retained;

}  // namespace UpdateCheck

}  // namespace Brantel
