// The strip at the top of every settings pane that says the settings below cannot be trusted
// because the application cannot read its engine, with "Try again". With a fresh reading it
// takes no space. The decision is a pure function of the model's readings.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/kit/control_wire.hpp"
#include "app/shell/daemon_readings.hpp"
#include "app/shell/settings/settings_tab.hpp"

class QLabel;
class QPushButton;

namespace Brantel {

class AppModel;

class StatusBanner : public QWidget {
    Q_OBJECT
  public:
    // Why the banner shows.
    enum class Cause { daemon };
    static QString title(Cause c);
    static QString action(Cause c);

    // The cause for the model's readings (the same for every pane).
    static std::optional<Cause> cause(const AppModel& model, SettingsTab pane);
    static std::optional<Cause> cause(const std::optional<BrantelKit::ControlWire::Status>& status,
                                      const std::optional<std::string>& connectionError,
                                      SettingsTab pane);
    // The sentence under the title: the failed read's advice, or the generic sentence.
    static QString sentence(const DaemonReadings& readings);

    StatusBanner(std::shared_ptr<AppModel> model, SettingsTab pane, QWidget* parent = nullptr);

    // "Try again": one more read of the daemon, started at once.
    void act();
    bool showing() const { return cause_.has_value(); }
    QString titleText() const;
    QString sentenceText() const;
    QPushButton* actionButton() const { return action_; }

  private:
    void update();

    std::shared_ptr<AppModel> model_;
    SettingsTab pane_;
    std::optional<Cause> cause_;
    QWidget* box_;
    QLabel* title_;
    QLabel* sentence_;
    QPushButton* action_;
};

}  // namespace Brantel
