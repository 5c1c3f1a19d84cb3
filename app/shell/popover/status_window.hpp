// The floating status window: a small utility panel above ordinary windows that keeps the backup
// phase and the main readings in view without the popover, and does not take the keyboard from
// the application in front. One at a time; its frame kept under "BrantelStatusWindow".
// StatusGlanceView is its content: a read-only view of the model with "Try again" and two links.
#pragma once

#include <QWidget>
#include <memory>

namespace Brantel {

class AppModel;

class StatusGlanceView : public QWidget {
    Q_OBJECT
  public:
    explicit StatusGlanceView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

  private:
    void rebuild();

    std::shared_ptr<AppModel> model_;
    QWidget* body_;
};

namespace StatusWindow {
inline constexpr const char* kAutosaveName = "BrantelStatusWindow";
// The panel that is open, if any.
QWidget* window();
}  // namespace StatusWindow

}  // namespace Brantel
