// Empty pages for the panes whose views are made elsewhere; each definition goes once its pane's
// own file defines it.
#include "app/shell/settings/pane_pages.hpp"

#include <QWidget>

namespace Brantel::SettingsPages {

QWidget* appearance(const std::shared_ptr<AppModel>&, QWidget* parent) {
    return new QWidget(parent);
}

QWidget* presence(const std::shared_ptr<AppModel>&, QWidget* parent) {
    return new QWidget(parent);
}

QWidget* about(const std::shared_ptr<AppModel>&, QWidget* parent) { return new QWidget(parent); }

}  // namespace Brantel::SettingsPages
