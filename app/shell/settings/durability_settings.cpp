#include "app/shell/settings/durability_settings.hpp"

#include <QVBoxLayout>

#include "app/shell/app_model.hpp"

namespace Brantel {

DurabilitySettings::DurabilitySettings(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("durabilitySettings");
    column_ = new QVBoxLayout(this);
}

}  // namespace Brantel
