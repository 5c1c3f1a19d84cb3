// The popover's screen at launch. Every launch starts on the connect screen; once per launch, at
// the first successful read of the daemon that lists a destination, the popover switches to the
// running screen, unless the person chose the connect screen earlier in this run ("Change
// Storage…", the change-storage command, the welcome window's "Choose storage"). Later reads
// leave the screen alone.
#pragma once

namespace Brantel {

class AppModel;

namespace LaunchScreen {
// Watches the model's reads for the one switch of this launch.
void install(AppModel& model);
// The person asked for the connect screen: no switch happens any more in this run.
void personChoseConnect(AppModel& model);
// Whether the switch is still to come.
bool pending(const AppModel& model);
}  // namespace LaunchScreen

}  // namespace Brantel
