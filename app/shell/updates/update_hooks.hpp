// Registers the update state with the parts that show it: the popover menu's install row and its
// "Check for Updates…" row.
#pragma once

namespace Brantel {

void registerUpdateHooks();

}  // namespace Brantel
