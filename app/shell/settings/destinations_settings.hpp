// The Destinations pane: the daemon's destinations in a table whose columns the user arranges
// (kept under "destinations.table.columns"), each row with its budget, durability check and
// removal; the previous-history section; the last check's sentence; "Advanced"; the footer.
#pragma once

#include <QWidget>
#include <memory>

namespace Brantel {

class AppModel;

class DestinationsSettings : public QWidget {
    Q_OBJECT
  public:
    explicit DestinationsSettings(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

  private:
    std::shared_ptr<AppModel> model_;
};

}  // namespace Brantel
