// The pages of the Appearance, Menu Bar and About panes, made for the settings window each time
// it shows one of them (the window owns the page). Each is defined in its pane's own file.
#pragma once

#include <memory>

class QWidget;

namespace Brantel {

class AppModel;

namespace SettingsPages {
QWidget* appearance(const std::shared_ptr<AppModel>& model, QWidget* parent);
QWidget* presence(const std::shared_ptr<AppModel>& model, QWidget* parent);
QWidget* about(const std::shared_ptr<AppModel>& model, QWidget* parent);
}  // namespace SettingsPages

}  // namespace Brantel
