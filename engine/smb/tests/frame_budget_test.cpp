#include "engine/smb/frame_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

using namespace brantel_engine;
using server::FrameBudget;
using Use = FrameBudget::Use;

namespace {
// A connection of the tests: its holdings and one wait that counts its wake-ups.
struct Conn {
    FrameBudget::Holder holder;
    int woken = 0;
    std::shared_ptr<FrameBudget::Wait> wait = std::make_shared<FrameBudget::Wait>([this] { ++woken; });
    bool granted() const { return wait->granted.load(); }
    bool take(FrameBudget& budget, Use use, std::size_t bytes) {
        wait = std::make_shared<FrameBudget::Wait>([this] { ++woken; });
        return budget.take(use, holder, bytes, wait);
    }
};

// A bound of 400: requests 300 (100 kept for finishing a frame of up to 100, 40 more open only
// to holdings of up to 20), answers 100 (40 open only to holdings of up to 20).
FrameBudget small_budget() { return FrameBudget(400, 100, 20, 40); }

// Connections receiving frames of 100 bytes, `piece` bytes at a time, against a small budget, in
// turns: a connection whose wait is not granted yet skips its turn, and one that has its whole
// frame gives it back (the frame handled). Runs until each has `frames_each` frames or `rounds`
// rounds pass, or nobody moves.
struct PieceByPiece {
    std::vector<std::size_t> frames;  // frames each connection finished
    std::size_t most_passed = 0;      // the most grants to others any wait saw before its own
    std::size_t taken = 0;            // what the budget held at the end

    PieceByPiece(std::size_t connections, std::size_t piece, std::size_t frames_each, int rounds)
        : frames(connections, 0) {
        auto budget = small_budget();
        std::deque<Conn> conns(connections);
        std::vector<std::size_t> received(connections, 0), passed(connections, 0);
        std::vector<bool> waiting(connections, false);
        const auto granted_to = [&](std::size_t i) {
            for (std::size_t j = 0; j < connections; ++j)
                if (j != i && waiting[j]) most_passed = std::max(most_passed, ++passed[j]);
        };
        bool moved = true;
        for (int round = 0; moved && round < rounds; ++round) {
            moved = false;
            for (std::size_t i = 0; i < connections; ++i) {
                auto& c = conns[i];
                if (waiting[i] && !c.granted()) continue;
                if (waiting[i]) {
                    waiting[i] = false;
                    received[i] = budget.held(Use::Request, c.holder);
                    granted_to(i);
                }
                if (frames[i] == frames_each) continue;
                moved = true;
                if (received[i] == 100) {  // whole: handled, then given back
                    budget.give_back(Use::Request, c.holder, 100);
                    received[i] = 0;
                    ++frames[i];
                    continue;
                }
                const std::size_t bytes = std::min(piece, 100 - received[i]);
                if (c.take(budget, Use::Request, bytes)) {
                    received[i] += bytes;
                    granted_to(i);
                } else {
                    waiting[i] = true;
                    passed[i] = 0;
                }
            }
        }
        taken = budget.taken(Use::Request);
    }
};
}  // namespace

// Connections that take pieces of large frames stop where the room kept for small holdings
// starts; one of them may then take the rest of the share to finish its frame, while small
// holdings still find room beside them: nobody waiting holds up a take that fits.
TEST(FrameBudget, LargeHoldingsLeaveRoomForSmallOnesAndOneToFinish) {
    auto budget = small_budget();
    EXPECT_EQ(budget.share(Use::Request), 300u);
    EXPECT_EQ(budget.share(Use::Answer), 100u);
    Conn a, b, c, d, e, small;
    EXPECT_TRUE(a.take(budget, Use::Request, 80));
    EXPECT_TRUE(b.take(budget, Use::Request, 80));
    EXPECT_TRUE(c.take(budget, Use::Request, 10));  // a small holding, past the open 160
    EXPECT_TRUE(a.take(budget, Use::Request, 20)) << "one past the open part finishes its frame";
    EXPECT_TRUE(d.take(budget, Use::Request, 70)) << "the finisher's bytes leave the open part";
    EXPECT_FALSE(e.take(budget, Use::Request, 30)) << "a second one past the open part waits";
    EXPECT_TRUE(small.take(budget, Use::Request, 15)) << "a small holding is not held up by the wait";
    EXPECT_FALSE(c.take(budget, Use::Request, 20));
    budget.give_back(Use::Request, a.holder, 100);
    EXPECT_TRUE(e.granted()) << "the finishing room went to the one holding least";
    EXPECT_FALSE(c.granted());
    budget.give_back(Use::Request, d.holder, 70);
    EXPECT_TRUE(c.granted());
    EXPECT_EQ(budget.taken(Use::Request), 80u + 30u + 15u + 30u);

    // Answers: large answers left unread leave room for small ones.
    Conn r1, r2, r3, ls;
    EXPECT_TRUE(r1.take(budget, Use::Answer, 30));
    EXPECT_TRUE(r2.take(budget, Use::Answer, 30));
    EXPECT_FALSE(r3.take(budget, Use::Answer, 30));
    EXPECT_TRUE(ls.take(budget, Use::Answer, 20));
    EXPECT_EQ(budget.waiting(Use::Answer), 1u);
}

// Commands that may wait for the bucket take places of their own, granted in the order asked as
// others give theirs back, and room for their answers beside the bound: whatever that room
// holds, the answers of work that needs only the local disk find theirs as before.
TEST(FrameBudget, CommandsThatMayWaitForTheBucketHavePlacesAndRoomOfTheirOwn) {
    FrameBudget budget(400, 100, 20, 40, {50, 2});
    Conn a, b, c, d;
    EXPECT_TRUE(a.take(budget, Use::BucketCommand, 1));
    EXPECT_TRUE(b.take(budget, Use::BucketCommand, 1));
    EXPECT_FALSE(c.take(budget, Use::BucketCommand, 1));
    EXPECT_FALSE(d.take(budget, Use::BucketCommand, 1));
    budget.leave(a.holder);
    EXPECT_TRUE(c.granted());
    EXPECT_FALSE(d.granted());
    budget.give_back(Use::BucketCommand, b.holder, 1);
    EXPECT_TRUE(d.granted());

    Conn waiting, more, local;
    EXPECT_TRUE(waiting.take(budget, Use::BucketAnswer, 50));
    EXPECT_FALSE(more.take(budget, Use::BucketAnswer, 10));
    EXPECT_TRUE(local.take(budget, Use::Answer, 60)) << "all the open part of the answers' share";
    EXPECT_EQ(budget.taken(Use::Answer), 60u);
    budget.leave(waiting.holder);
    EXPECT_TRUE(more.granted());
}

// Large waits are granted in the order they came, whatever their holders hold: one that would fit
// does not pass an earlier one that does not, and a holder that holds much goes before a later
// one that holds nothing. A small wait passes any large one.
TEST(FrameBudget, LargeWaitsGoInTheOrderTheyCameAndSmallOnesPassThem) {
    auto budget = small_budget();  // answers: 100, of which 60 open to large holdings
    Conn filler, rich, first, fits, poor, small;
    EXPECT_TRUE(filler.take(budget, Use::Answer, 30));
    EXPECT_TRUE(rich.take(budget, Use::Answer, 5));
    EXPECT_FALSE(first.take(budget, Use::Answer, 40)) << "75 of the open 60";
    EXPECT_FALSE(fits.take(budget, Use::Answer, 25)) << "would fit, but waits behind the first";
    EXPECT_FALSE(rich.take(budget, Use::Answer, 20));
    EXPECT_FALSE(poor.take(budget, Use::Answer, 25));
    EXPECT_TRUE(small.take(budget, Use::Answer, 15)) << "a small take passes the large waits";
    budget.give_back(Use::Answer, filler.holder, 30);  // 20 taken
    EXPECT_TRUE(first.granted());
    EXPECT_FALSE(fits.granted());
    budget.give_back(Use::Answer, first.holder, 40);  // 20 taken
    EXPECT_TRUE(fits.granted());
    EXPECT_FALSE(rich.granted()) << "65 of the open 60";
    EXPECT_FALSE(poor.granted()) << "may not pass the wait before it";
    budget.give_back(Use::Answer, fits.holder, 25);  // 20 taken
    EXPECT_TRUE(rich.granted()) << "goes before the later one holding nothing";
    EXPECT_FALSE(poor.granted());
    budget.give_back(Use::Answer, rich.holder, 25);
    EXPECT_TRUE(poor.granted());
    EXPECT_EQ(budget.taken(Use::Answer), 15u + 25u);
    for (auto* c : {&first, &fits, &rich, &poor}) EXPECT_EQ(c->woken, 1);
}

// A frame larger than the share goes alone rather than never: it waits until nobody else holds
// any, and whoever comes after it waits until it is done.
TEST(FrameBudget, AFrameLargerThanTheShareGoesAlone) {
    auto budget = small_budget();
    Conn first, large, after;
    EXPECT_TRUE(first.take(budget, Use::Answer, 10));
    EXPECT_FALSE(large.take(budget, Use::Answer, 1000));
    budget.give_back(Use::Answer, first.holder, 10);
    EXPECT_TRUE(large.granted());
    EXPECT_FALSE(after.take(budget, Use::Answer, 1));
    budget.give_back(Use::Answer, large.holder, 1000);
    EXPECT_TRUE(after.granted());
}

// A connection that closes while it waits gives its place up: a withdrawn wait is never granted
// and the room goes to the others; a wait granted before its withdrawal says so, its bytes being
// the caller's to give back. One that leaves gives back everything, the room kept for finishing a
// frame too. Bytes taken anyway count like any others.
TEST(FrameBudget, AConnectionThatGoesGivesItsPlaceAndRoomUp) {
    auto budget = small_budget();
    Conn a, finisher, gone, next, late;
    EXPECT_TRUE(a.take(budget, Use::Request, 150));
    EXPECT_TRUE(finisher.take(budget, Use::Request, 20));
    EXPECT_TRUE(finisher.take(budget, Use::Request, 80));
    EXPECT_TRUE(gone.take(budget, Use::Request, 20));
    EXPECT_FALSE(gone.take(budget, Use::Request, 30));
    EXPECT_FALSE(next.take(budget, Use::Request, 30));
    EXPECT_FALSE(budget.withdraw(Use::Request, gone.holder, gone.wait));
    budget.leave(gone.holder);
    EXPECT_FALSE(next.granted()) << "still past the open part";
    budget.leave(finisher.holder);
    EXPECT_TRUE(next.granted()) << "the finishing room came back";
    EXPECT_EQ(gone.woken, 0);

    budget.take_anyway(Use::Request, late.holder, 200);  // 380 of 300
    EXPECT_FALSE(late.take(budget, Use::Request, 10));
    budget.leave(a.holder);
    EXPECT_FALSE(late.granted());
    budget.give_back(Use::Request, late.holder, 150);
    EXPECT_TRUE(late.granted());
    EXPECT_TRUE(budget.withdraw(Use::Request, late.holder, late.wait));
    budget.give_back(Use::Request, late.holder, 10);
    EXPECT_EQ(budget.taken(Use::Request), 50u + 30u);
    budget.leave(late.holder);
    budget.leave(next.holder);
    EXPECT_EQ(budget.taken(Use::Request), 0u);
}

// Connections receiving frames of the largest size a piece at a time never all wait for each
// other: however the pieces interleave, every frame is completed and handled.
TEST(FrameBudget, FramesTakenAPieceAtATimeAllFinish) {
    // Forty connections given room a byte at a time each hold too little to count as large.
    for (std::size_t connections : {2u, 5u, 16u, 40u}) {
        for (std::size_t piece : {1u, 7u, 33u}) {
            const PieceByPiece run(connections, piece, 3, 100000);
            for (std::size_t i = 0; i < connections; ++i)
                EXPECT_EQ(run.frames[i], 3u) << connections << " connections, pieces of " << piece;
            EXPECT_EQ(run.taken, 0u);
        }
    }
}

// However connections that take frames a piece at a time come and go, a wait for room is granted
// before any other connection has been granted much: none waits while others go on without it.
TEST(FrameBudget, NoConnectionWaitsWhileTheOthersGoOnWithoutIt) {
    // Frames taken a piece at a time, and whole.
    for (const std::size_t piece : {10u, 100u}) {
        for (std::size_t connections : {4u, 12u, 40u}) {
            const PieceByPiece run(connections, piece, SIZE_MAX, 2000);
            // Each of the others passes a wait with its small first pieces and the rest of the frame
            // it has begun: a few grants each, never frame after frame.
            EXPECT_LE(run.most_passed, 10 * connections) << connections << " connections, pieces of " << piece;
            for (std::size_t i = 0; i < connections; ++i)
                EXPECT_GE(run.frames[i], 3u) << connections << " connections, pieces of " << piece;
        }
    }
}
