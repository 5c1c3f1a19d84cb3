/*
 * Keeps the launch switch as a named child object of the model, so its state lives and dies with
 * the model and the functions here find it by name. The switch waits on the model's signal; before
 * install there is none, so pending is false and a person's choice is not recorded.
 */
#include "app/shell/popover/launch_screen.hpp"

#include <QObject>

#include "app/shell/app_model.hpp"

namespace Brantel {
namespace {

constexpr const char* kName = "launchScreenSwitch";

class Switch : public QObject {
  public:
    explicit Switch(AppModel& model) : QObject(&model) {
        setObjectName(kName);
        connect(&model, &AppModel::phaseInputsChanged, this, [this, &model] { check(model); });
    }
    void check(AppModel& model) {
        if (done_) return;
        if (model.readings()().c != DaemonReadings::Case::fresh) return;
        if (model.destinations().empty()) return;
        // Spent even if the popover is already on another screen, and set first so that signals
        // from setPopover cannot switch again.
        done_ = true;
        if (model.popover() == PopoverScreen::connect) model.setPopover(PopoverScreen::running);
    }
    bool done_ = false;
};

Switch* find(const AppModel& model) {
    return model.findChild<Switch*>(kName, Qt::FindDirectChildrenOnly);
}

}  // namespace

void LaunchScreen::install(AppModel& model) {
    if (find(model) == nullptr) new Switch(model);
}

void LaunchScreen::personChoseConnect(AppModel& model) {
    if (Switch* s = find(model)) s->done_ = true;
}

bool LaunchScreen::pending(const AppModel& model) {
    const Switch* s = find(model);
    return s != nullptr && !s->done_;
}

}  // namespace Brantel
