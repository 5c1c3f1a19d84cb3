// Real SMB clients on several connections closing new files while the step that must come before
// any commit (the daemon's look for earlier histories in the bucket) waits for a bucket that does
// not answer: each CLOSE is answered as owed at its bound, nothing is committed meanwhile, and the
// files reach the bucket once the step has run.
#include <future>
#include <memory>

#include "engine/smb/tests/bucket_listener_fixture.hpp"
#include "engine/tests/held_step.hpp"

using namespace brantel_test;

namespace {

class FirstStepPeers : public BucketListener {};

TEST_F(FirstStepPeers, ClosesThatComeWhileTheStepWaitsAreOwedAndCommittedOnceItRan) {
    auto step_held = std::make_shared<HeldStep>();
    // Whatever the test does, the step is let go before the fixture goes.
    struct LetGo {
        std::shared_ptr<HeldStep> step;
        ~LetGo() { step->let_go(false); }
    } let_go{step_held};
    bands_->run_before_commits([step_held] { return step_held->run(); });
    listen(bucket_config(std::chrono::milliseconds(1000)), 4);
    // CLOSEs that wait for the step past their bound are let go after two minutes, so that the
    // fault shows as a failure (the step then expects them owed).
    std::promise<void> answered;
    auto watchdog = std::async(std::launch::async, [step_held, done = answered.get_future()] {
        if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
            step_held->let_go(true);
    });
    auto r = step("owed-closes");
    answered.set_value();
    watchdog.get();
    EXPECT_EQ(r.status, 0) << r.output;
    auto listed = client_->list_objects("tm/names/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    for (const auto& o : *listed)
        EXPECT_EQ(o.key, "tm/names/_usage") << "committed before the step ran";
    EXPECT_EQ(bands_->backlog().files, 3u);

    step_held->let_go(true);
    EXPECT_TRUE(bands_->ready_to_commit());
    EXPECT_EQ(bands_->retry_commits().committed, 3u);
    EXPECT_EQ(step_held->runs(), 1) << "the step ran again after it ran";
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}

}  // namespace
