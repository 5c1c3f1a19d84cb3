#include "engine/smb/takers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace brantel_engine;
using server::Takers;
using Use = server::FrameBudget::Use;

namespace {

constexpr std::uint64_t MiB = 1u << 20;

struct Taker {
    std::uint64_t id;
    bool judged;
    std::uint64_t pace;
    std::uint64_t in_memory;
    std::uint64_t on_disk = 0;
    Use share = Use::Answer;
};

// Takers holding `takers`, each closing by noting its id in `closed`.
void enter(Takers& takers, const std::vector<Taker>& all, std::vector<std::uint64_t>& closed) {
    for (const auto& t : all) {
        takers.hold(t.id, [&closed, id = t.id] { closed.push_back(id); });
        takers.update(t.id, {t.pace, t.judged, t.in_memory, t.on_disk, t.share});
    }
}

}  // namespace

// Whom the server closes when answers find no place on disk while others wait for room: the
// slowest of those whose room would serve the asker, never a peer that takes faster than it.
TEST(Takers, TheSlowestOfThoseHoldingTheRoomIsPicked) {
    struct Case {
        const char* name;
        std::vector<Taker> takers;  // the first one asks
        std::optional<std::uint64_t> picked;
    } cases[] = {
        {"a reader beside peers that take nothing: the one holding the most memory",
         {{1, true, 2 * MiB, 8 * MiB}, {2, true, 0, 4 * MiB}, {3, true, 0, 6 * MiB}, {4, true, 0, 0, 8 * MiB}},
         3},
        {"among equals memory before a file",
         {{1, true, MiB, 8 * MiB}, {2, true, 0, 0, 8 * MiB}, {3, true, 0, 2 * MiB}},
         3},
        {"a file's holder whose peer takes the least",
         {{1, true, MiB, 8 * MiB}, {2, true, 6400, 0, 4 * MiB}, {3, true, 64000, 8 * MiB}},
         2},
        {"the asker, which took nothing", {{1, true, 0, 8 * MiB}, {2, true, 1000, 8 * MiB}}, 1},
        {"no peer faster than the asker, nor the asker that takes its answers",
         {{1, true, 1000, 8 * MiB}, {2, true, 2000, 8 * MiB}},
         std::nullopt},
        {"while the asker's pace is not known, no peer that took some",
         {{1, false, 0, 8 * MiB}, {2, true, 10, 8 * MiB}},
         std::nullopt},
        {"while the asker's pace is not known, a peer that took nothing",
         {{1, false, 0, 8 * MiB}, {2, true, 10, 8 * MiB}, {3, true, 0, 0, MiB}},
         3},
        {"no peer not judged yet", {{1, true, 1000, 8 * MiB}, {2, false, 0, 8 * MiB}}, std::nullopt},
        {"no peer whose answers are on their way to a file (they hold neither)",
         {{1, true, 1000, 8 * MiB}, {2, true, 0, 0}},
         std::nullopt},
        {"no peer whose memory is of another share",
         {{1, true, 1000, 8 * MiB}, {2, true, 0, 8 * MiB, 0, Use::BucketAnswer}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Takers takers;
        std::vector<std::uint64_t> closed;
        enter(takers, c.takers, closed);
        auto picked = takers.pick(c.takers.front().id);
        ASSERT_EQ(picked.has_value(), c.picked.has_value()) << c.name;
        if (!picked) continue;
        EXPECT_EQ(picked->id, *c.picked) << c.name;
        picked->close();
        EXPECT_EQ(closed, std::vector<std::uint64_t>{*c.picked}) << c.name;
    }
}

// One at a time: once a connection is picked nobody else is until its room is back (it is gone),
// however its answers end meanwhile, so that no more connections are closed than room needs.
TEST(Takers, NobodyElseIsPickedUntilThePickedOneIsGone) {
    Takers takers;
    std::vector<std::uint64_t> closed;
    enter(takers, {{1, true, 0, 8 * MiB}, {2, true, 0, 8 * MiB}, {3, true, 0, 4 * MiB}}, closed);
    ASSERT_EQ(takers.pick(3).value().id, 1u);
    EXPECT_FALSE(takers.pick(3).has_value());
    takers.let_go(1);  // its answers end as it is closed
    EXPECT_FALSE(takers.pick(2).has_value());
    takers.gone(1);
    EXPECT_EQ(takers.pick(3).value().id, 2u);
    takers.gone(2);
    takers.let_go(3);  // its answers all went out
    EXPECT_EQ(takers.size(), 0u);
}
