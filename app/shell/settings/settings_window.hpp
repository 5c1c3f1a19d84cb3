// The settings window: a top-level window sized to its content holding SettingsView, with the
// application menu as its menu bar. One per process; closing hides it. While it shows, the model
// reads the daemon as it does for an open popover (once when it opens, then every 2 seconds).
#pragma once

#include <QMainWindow>
#include <memory>

namespace Brantel {

class AppModel;
class SettingsView;

class SettingsWindowFrame : public QMainWindow {
    Q_OBJECT
  public:
    explicit SettingsWindowFrame(std::shared_ptr<AppModel> model);
    ~SettingsWindowFrame() override;
    SettingsView* view() const { return view_; }

  protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

  private:
    std::shared_ptr<AppModel> model_;
    SettingsView* view_;
    bool holding_ = false;
};

namespace SettingsScene {
// Registers the window as the application's settings opener, over `model`.
void install(std::shared_ptr<AppModel> model);
// Shows the window (made on first use), or brings the open one forward.
void present(std::shared_ptr<AppModel> model);
// The window, once made.
SettingsWindowFrame* window();
}  // namespace SettingsScene

}  // namespace Brantel
