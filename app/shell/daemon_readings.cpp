#include "app/shell/daemon_readings.hpp"

namespace Brantel {

DaemonReadings DaemonReadings::make(std::optional<ControlWire::Status> status,
                                    std::optional<std::string> advice) {
    if (!status) return advice ? failedBeforeFirstRead(std::move(*advice)) : unread();
    return advice ? failingStale(std::move(*status), std::move(*advice))
                  : fresh(std::move(*status));
}

std::optional<std::string> DaemonReadings::adviceIfAny() const {
    if (c == Case::failingStale || c == Case::failedBeforeFirstRead) return advice;
    return std::nullopt;
}

DaemonReadings DaemonReadings::next(const Event& e) const {
    if (e.c == Event::Case::readLanded) return fresh(*e.status);
    // A failed read and a failed action move the readings alike: the status read last stays.
    if (status) return failingStale(*status, e.advice);
    return failedBeforeFirstRead(e.advice);
}

}  // namespace Brantel
