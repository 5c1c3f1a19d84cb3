#include "engine/smb/frame_budget.hpp"

#include <gtest/gtest.h>

using namespace brantel_engine;
using server::FrameBudget;
using Use = FrameBudget::Use;

namespace {
// A wait that counts its wake-ups.
struct Counted {
    int woken = 0;
    std::shared_ptr<FrameBudget::Wait> wait =
        std::make_shared<FrameBudget::Wait>([this] { ++woken; });
    bool granted() const { return wait->granted.load(); }
};
}  // namespace

// Requests take three quarters of the bound and answers the rest, each share apart: past its
// share a request waits, and the waits are granted in the order they came, a smaller one never
// passing a larger one ahead of it.
TEST(FrameBudget, PastItsShareAWaitIsGrantedInTurn) {
    FrameBudget budget(400);
    EXPECT_EQ(budget.share(Use::Request), 300u);
    EXPECT_EQ(budget.share(Use::Answer), 100u);
    Counted a, b, big, small;
    EXPECT_TRUE(budget.take(Use::Request, 200, a.wait));
    EXPECT_TRUE(budget.take(Use::Request, 100, b.wait));  // exactly the share
    EXPECT_FALSE(budget.take(Use::Request, 60, big.wait));
    EXPECT_FALSE(budget.take(Use::Request, 10, small.wait));
    EXPECT_EQ(budget.waiting(Use::Request), 2u);
    // The answers' share is untouched by the requests'.
    Counted answer;
    EXPECT_TRUE(budget.take(Use::Answer, 100, answer.wait));

    budget.give_back(Use::Request, 50);  // 250 taken: the 10 would fit, but the 60 came first
    EXPECT_FALSE(big.granted());
    EXPECT_FALSE(small.granted());
    budget.give_back(Use::Request, 10);  // 240 + 60 fits
    EXPECT_TRUE(big.granted());
    EXPECT_EQ(big.woken, 1);
    EXPECT_FALSE(small.granted());
    budget.give_back(Use::Request, 100);
    EXPECT_TRUE(small.granted());
    EXPECT_EQ(small.woken, 1);
    EXPECT_EQ(budget.taken(Use::Request), 210u);
    EXPECT_EQ(budget.waiting(Use::Request), 0u);
}

// A frame larger than its share goes alone (when nothing else is taken) rather than never; one
// queued behind others is granted once they have all given back.
TEST(FrameBudget, AFrameLargerThanTheShareGoesAlone) {
    FrameBudget budget(400);
    Counted first, second, third;
    EXPECT_TRUE(budget.take(Use::Answer, 1000, first.wait));
    EXPECT_FALSE(budget.take(Use::Answer, 1, second.wait));
    budget.give_back(Use::Answer, 1000);
    EXPECT_TRUE(second.granted());
    EXPECT_FALSE(budget.take(Use::Answer, 1000, third.wait));
    budget.give_back(Use::Answer, 1);
    EXPECT_TRUE(third.granted());
    EXPECT_EQ(budget.taken(Use::Answer), 1000u);
}

// A connection that closes while it waits withdraws: the waits behind it that now fit are
// granted; a wait granted before its withdrawal says so, and its bytes are the caller's to give
// back. Bytes taken anyway count like any others.
TEST(FrameBudget, AWithdrawnWaitLetsTheOnesBehindItThrough) {
    FrameBudget budget(400);
    Counted holder, large, next, late;
    EXPECT_TRUE(budget.take(Use::Request, 250, holder.wait));
    EXPECT_FALSE(budget.take(Use::Request, 200, large.wait));
    EXPECT_FALSE(budget.take(Use::Request, 40, next.wait));
    EXPECT_FALSE(budget.withdraw(Use::Request, large.wait));
    EXPECT_TRUE(next.granted());
    EXPECT_EQ(large.woken, 0);

    budget.take_anyway(Use::Request, 100);  // 390 of 300
    EXPECT_FALSE(budget.take(Use::Request, 10, late.wait));
    budget.give_back(Use::Request, 100);
    EXPECT_TRUE(late.granted());
    EXPECT_TRUE(budget.withdraw(Use::Request, late.wait));
    budget.give_back(Use::Request, 10);
    EXPECT_EQ(budget.taken(Use::Request), 290u);
}
