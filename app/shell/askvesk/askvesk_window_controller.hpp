// AskVeskWindowController: opens the assistant window "Ask Vesk", or brings it forward when it is
// open. At most one window lives; closing it drops it, so the next present builds a fresh window
// with a fresh assistant model. The window's frame is kept under "BrantelAskVeskWindow".
#pragma once

#include <memory>

class QWidget;

namespace Brantel {

class AppModel;
class AskVeskWindow;

namespace AskVeskWindowController {

inline constexpr const char* kAutosaveName = "BrantelAskVeskWindow";
inline constexpr int kWidth = 460;
inline constexpr int kHeight = 520;

// Opens the window for `model` (its control client and, for the message bubbles, the model
// itself), or raises and activates the open one, which keeps its own assistant model.
void present(std::shared_ptr<AppModel> model);
// The open window and its content, if any.
QWidget* window();
AskVeskWindow* content();
// Makes "Ask Vesk…" of the popover open this window.
void registerInPopover();

}  // namespace AskVeskWindowController

}  // namespace Brantel
