/*
 * Reduces a daemon status, the failed-read flag and the active destination to one phase by tests
 * in a fixed order, so that the later ones can read the status and the destination without
 * checking again that they exist.
 */
#include "app/kit/running_phase.hpp"

namespace BrantelKit {

RunningPhase RunningPhase::from(const std::optional<ControlWire::Status>& status,
                                bool connectionFailed,
                                const std::optional<ControlWire::Destination>& active) {
    if (!status || connectionFailed || !active) return notConnected();
    // A connection of `unknown` counts as reachable.
    if (status->connection == ControlWire::Connection::unreachable || !active->connected)
        return unreachable(active->bucket);
    const int64_t acked = status->durability.ackedBytes;
    const int64_t durable = status->durability.durableBytes;
    // Equal counts, zero included, fall through to up to date. With 200 bytes acknowledged and 50
    // durable the fraction is 0.25; the guard keeps an acknowledged count of 0 out of the
    // division.
    if (acked > durable) return backingUp(acked < 1 ? 0.0 : double(durable) / double(acked));
    return upToDate(!status->lastBackup.has_value());
}

bool RunningPhase::operator==(const RunningPhase& o) const {
    if (c != o.c) return false;
    switch (c) {
        case Case::unreachable:
            return bucket == o.bucket;
        case Case::backingUp:
            return fraction == o.fraction;
        case Case::upToDate:
            return firstBackup == o.firstBackup;
        case Case::notConnected:
            return true;
    }
    return false;
}

}  // namespace BrantelKit
