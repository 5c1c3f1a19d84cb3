/*
 * Builds the fixed daemon answers of each numbered demo state from the state's number alone. A raw
 * number is looked up in the shared seed list; the seed's case then picks the status branch and
 * decides whether the destination list is empty. Backup times are offsets from the "now" passed
 * in, so their ages stay the same whenever a screen is drawn, while byte counts and names are
 * constants.
 */
#include "app/shell/snapshot/snapshot_seed.hpp"

#include <algorithm>

namespace Brantel {

namespace {
using C = SnapshotSeed::Case;

constexpr int64_t kBackupBytes = 1236504320;

bool among(C c, std::initializer_list<C> cases) {
    return std::find(cases.begin(), cases.end(), c) != cases.end();
}
}  // namespace

std::optional<SnapshotSeed> SnapshotSeed::fromRaw(int raw) {
    for (const SnapshotSeed& s : all())
        if (s.raw() == raw) return s;
    return std::nullopt;
}

const std::vector<SnapshotSeed>& SnapshotSeed::all() {
    static const std::vector<SnapshotSeed> seeds = [] {
        std::vector<SnapshotSeed> v;
        for (int n = 0; n <= 33; ++n) {
            // Numbers 16, 17, 30, 31 and 32 have no case, so the 34 numbers give 29 seeds. A case
            // added in one of these gaps, or above 33, must be let through here too, or fromRaw
            // answers none for it.
            if ((n >= 16 && n <= 17) || (n >= 30 && n <= 32)) continue;
            v.push_back(SnapshotSeed(static_cast<C>(n)));
        }
        return v;
    }();
    return seeds;
}

ControlWire::Status SnapshotSeed::status() const {
    return status(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

ControlWire::Status SnapshotSeed::status(ControlWire::Instant now) const {
    ControlWire::Status s;
    s.version = "0.1.0";
    s.controlApi = 1;
    s.uptimeSecs = 3661;
    s.listener = {10445, {"BrantelTM"}};
    using std::chrono::seconds;
    // These states set no backup time, durability or backing. welcome and adoptionLinking share
    // this status but still list the demo destination, because destinations() does not name them
    // in its own check.
    if (among(c, {C::statusConnecting, C::connectKeys, C::connectSteps, C::welcome,
                  C::adoptionLinking, C::connectLedgerRetry})) {
        s.connection = ControlWire::Connection::unreachable;
    } else if (c == C::statusBackingUp) {
        s.connection = ControlWire::Connection::connected;
        s.lastBackup = ControlWire::LastBackup{now - seconds(7200), kBackupBytes};
        // The second figure is the durable count: 518283776 of 895221184 bytes, about 58 percent,
        // shows a copy under way.
        s.durability = {895221184, 518283776};
        s.r2Backing = true;
    } else if (c == C::statusFailed) {
        s.connection = ControlWire::Connection::unreachable;
        s.lastBackup = ControlWire::LastBackup{now - seconds(93600), kBackupBytes};
        s.durability = {kBackupBytes, kBackupBytes};
        s.r2Backing = false;
    } else if (c == C::daemonTrouble) {
        s.connection = ControlWire::Connection::unreachable;
        s.r2Backing = false;
    } else {
        s.connection = ControlWire::Connection::connected;
        s.lastBackup = ControlWire::LastBackup{now - seconds(7200), kBackupBytes};
        s.durability = {kBackupBytes, kBackupBytes};
        s.r2Backing = true;
    }
    return s;
}

std::vector<ControlWire::Destination> SnapshotSeed::destinations() const {
    if (among(c, {C::statusConnecting, C::connectKeys, C::connectSteps, C::connectLedgerRetry}))
        return {};
    ControlWire::Destination d;
    d.id = SnapshotDemo::kDestinationID;
    d.provider = ControlWire::Provider::r2;
    d.endpoint = SnapshotDemo::kEndpoint;
    d.bucket = "brantel-tm";
    d.prefix = "tm";
    d.quotaBytes = 200000000000;
    d.usedBytes = kBackupBytes;
    d.connected = true;
    return {d};
}

namespace SnapshotDemo {

BrantelKit::ControlWire::ToolAnswer::FileRow fileRow() {
    return {"2026-11-20-090000", "Documents/Invoice.pdf", "Invoice.pdf", 41203, 1763625600};
}

ControlWire::AdoptionCandidate candidate() { return {kCandidatePrefix, 218438272, kAdoptedAt}; }

ControlWire::AdoptionBinding binding() { return {kMachineID, kCandidatePrefix, kAdoptedAt}; }

}  // namespace SnapshotDemo

}  // namespace Brantel
