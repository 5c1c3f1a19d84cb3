// The Durability pane: what the daemon last reported about itself (version, listener, uptime) and
// about this run's bytes (durable, acknowledged, waiting), with a note that explains them. Only
// while the last read succeeded; otherwise "No engine readings yet" with the read's advice.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>

#include "app/kit/control_wire.hpp"

class QLabel;
class QVBoxLayout;

namespace Brantel {

class AppModel;

// The explanation under the figures: settled, pending with the waiting bytes, or no bucket.
namespace DurabilityNote {
QString text(const std::optional<BrantelKit::ControlWire::Durability>& durability,
             std::optional<bool> r2Backing);
}  // namespace DurabilityNote

class DurabilitySettings : public QWidget {
    Q_OBJECT
  public:
    explicit DurabilitySettings(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    // The uptime in days, hours and minutes (abbreviated, the user's locale); the seconds and
    // "s" when the formatter gives nothing.
    static QString uptimeText(int64_t seconds);
    // The bytes acknowledged but not yet durable, at least 0.
    static int64_t waitingBytes(const BrantelKit::ControlWire::Durability& d);

  private:
    void rebuild();

    std::shared_ptr<AppModel> model_;
    QVBoxLayout* column_;
};

}  // namespace Brantel
