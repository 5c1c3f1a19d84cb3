// The production update framework: the signed HTTPS feed of the bundle's wired settings.
#pragma once

#include <string>

#include "app/shell/updates/updater.hpp"
#include "platform/desktop/feed_update_framework.hpp"
#include "platform/desktop/update_framework.hpp"

namespace Brantel {

// The framework's HTTPS requests: the release feed's client, trusting `caFile` (a PEM file) as
// well as the system's anchors when one is named.
brantel_platform::FeedUpdateFramework::Fetch feedFetch(std::string caFile);
brantel_platform::UpdateFrameworkFactory feedFrameworkFactory(const Updater::Settings& settings);

}  // namespace Brantel
