#include "app/shell/settings/destinations_settings.hpp"

#include <QVBoxLayout>

#include "app/shell/app_model.hpp"

namespace Brantel {

DestinationsSettings::DestinationsSettings(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("destinationsSettings");
    new QVBoxLayout(this);
}

}  // namespace Brantel
