// The production update framework: the signed HTTPS feed of the bundle's wired settings.
#pragma once

#include "app/shell/updates/updater.hpp"
#include "platform/desktop/update_framework.hpp"

namespace Brantel {

brantel_platform::UpdateFrameworkFactory feedFrameworkFactory(const Updater::Settings& settings);

}  // namespace Brantel
