// RunningPhase: the service's phase, derived from the last daemon status, whether the last read
// failed, and the destination the user has chosen as active. The application turns it into the
// backup phase it shows.
#pragma once

#include <optional>
#include <string>

#include "app/kit/control_wire.hpp"

namespace BrantelKit {

struct RunningPhase {
    enum class Case {
        unreachable,   // payload bucket: the daemon runs but cannot reach the bucket
        backingUp,     // payload fraction: durable over acknowledged bytes
        upToDate,      // payload firstBackup: no backup has finished yet
        notConnected,  // no usable reading or no active destination
    };
    Case c = Case::notConnected;
    std::string bucket;
    double fraction = 0;
    bool firstBackup = false;

    static RunningPhase unreachable(std::string bucket) {
        return {Case::unreachable, std::move(bucket), 0, false};
    }
    static RunningPhase backingUp(double fraction) {
        return {Case::backingUp, {}, fraction, false};
    }
    static RunningPhase upToDate(bool firstBackup) { return {Case::upToDate, {}, 0, firstBackup}; }
    static RunningPhase notConnected() { return {Case::notConnected, {}, 0, false}; }

    // First match wins: no status, a failed read or no active destination give notConnected; an
    // unreachable bucket (or a destination not connected) gives unreachable; pending bytes give
    // backingUp; otherwise upToDate.
    static RunningPhase from(const std::optional<ControlWire::Status>& status,
                             bool connectionFailed,
                             const std::optional<ControlWire::Destination>& activeDestination);

    // Same case and equal payload; the payloads of other cases do not count.
    bool operator==(const RunningPhase& o) const;
};

}  // namespace BrantelKit
