// RunningPhase, ByteFormat and OneShot as tables.
#include <gtest/gtest.h>

#include "app/kit/byte_format.hpp"
#include "app/kit/one_shot.hpp"
#include "app/kit/running_phase.hpp"

namespace BrantelKit {
namespace {

using ControlWire::Connection;

// The defaults describe a connected daemon that has not finished a backup, so a case names just
// what differs. The first two numbers become the acked and durable byte counts that progress is
// worked out from.
ControlWire::Status status(int64_t acked, int64_t durable, Connection c = Connection::connected,
                           bool finished = false) {
    ControlWire::Status s;
    s.controlApi = 1;
    s.connection = c;
    s.durability = {acked, durable};
    // The cases differ in whether a last backup is present, so its time stays at the default and
    // its size is a token 1.
    if (finished) s.lastBackup = ControlWire::LastBackup{{}, 1};
    return s;
}

ControlWire::Destination destination(bool connected = true) {
    return {"b-tm", ControlWire::Provider::r2, "https://e", "b", "tm/x", {}, {}, connected};
}

TEST(RunningPhase, Derivation) {
    struct Case {
        const char* name;
        std::optional<ControlWire::Status> status;
        bool failed;
        std::optional<ControlWire::Destination> active;
        RunningPhase expected;
    };
    // The rows show the order of the checks: a missing status, failed read or missing destination
    // wins first, then reachability, and progress last. So 4 durable of 10 acked bytes gives 0.4
    // when connected but unreachable when the bucket is away. With 0 acked and -1 durable the
    // fraction must be 0, not the result of dividing by zero.
    const std::vector<Case> cases = {
        {"no status", std::nullopt, false, destination(), RunningPhase::notConnected()},
        {"failed read", status(10, 4), true, destination(), RunningPhase::notConnected()},
        {"no destination", status(10, 4), false, std::nullopt, RunningPhase::notConnected()},
        {"bucket unreachable", status(10, 4, Connection::unreachable), false, destination(),
         RunningPhase::unreachable("b")},
        {"destination not connected", status(10, 10), false, destination(false),
         RunningPhase::unreachable("b")},
        {"unknown counts as reachable", status(10, 10, Connection::unknown), false, destination(),
         RunningPhase::upToDate(true)},
        {"backing up", status(10, 4), false, destination(), RunningPhase::backingUp(0.4)},
        {"nothing acked yet", status(0, -1), false, destination(), RunningPhase::backingUp(0)},
        {"first backup pending", status(10, 10), false, destination(),
         RunningPhase::upToDate(true)},
        {"up to date", status(10, 10, Connection::connected, true), false, destination(),
         RunningPhase::upToDate(false)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunningPhase::from(c.status, c.failed, c.active), c.expected) << c.name;
    // The table relies on equality looking at the carried value and not just the kind of phase;
    // these two lines prove that it does.
    EXPECT_NE(RunningPhase::backingUp(0.4), RunningPhase::backingUp(0.5));
    EXPECT_NE(RunningPhase::upToDate(true), RunningPhase::upToDate(false));
}

TEST(ByteFormat, Text) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // The unit is chosen before rounding: 1048575 is below 1 MiB, so it is shown in KiB, where
    // 1023.999 rounds to 1024.0. TiB is the largest unit, so INT64_MAX, about 2^63, becomes 2^23 =
    // 8388608.0 TiB. Negative counts are shown as zero.
    const std::vector<Case> cases = {
        {0, "0 bytes"},
        {-5, "0 bytes"},
        {1, "1 byte"},
        {30, "30 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {int64_t(1) << 30, "1.0 GiB"},
        {(int64_t(1) << 40) * 3 / 2, "1.5 TiB"},
        {int64_t(1) << 50, "1024.0 TiB"},
        {INT64_MAX, "8388608.0 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteFormat::text(c.bytes), c.text) << c.bytes;
}

TEST(OneShot, RisingEdges) {
    OneShot latch;
    std::vector<bool> seen;
    // The latch answers true when the level goes from false to true. The third level is still true
    // and gives false; the fall after it arms the latch again for the last one.
    for (bool level : {false, true, true, false, true}) seen.push_back(latch.observe(level));
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, false, true}));
}

}  // namespace
}  // namespace BrantelKit
