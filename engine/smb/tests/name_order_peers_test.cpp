// Real SMB clients on several connections racing renames against commits, with the share backed
// by the tests' S3 server: a CLOSE and a rename of its folder, or of another file over it, come one
// after the other, so the share's files, the bucket's objects and the usage counter agree after
// each round, and every file reads back what was written.
#include "engine/smb/tests/bucket_listener_fixture.hpp"

using namespace brantel_test;

class NameOrderPeers : public BucketListener {
  protected:
    // The listener's pool has two threads of its own: a dozen renames waiting for the bucket
    // take far more. `wait_bound`: how long a command waits for a name.
    void listen_with(std::chrono::milliseconds wait_bound) {
        listen(bucket_config(wait_bound), 4);
    }
};

TEST_F(NameOrderPeers, ClosesAndRenamesOfTheirNamesComeOneAfterTheOther) {
    // A rename waits for a 7 MiB commit, however slow a loaded machine makes it: the bound is
    // the daemon's own, not the one the stalled-bucket steps are about.
    listen_with(std::chrono::milliseconds(30000));
    auto r = step("races");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}

TEST_F(NameOrderPeers, NewFilesMadeBesideADeleteThatWaitsForTheBucketAreTheirOwn) {
    // The delete's removal waits for the stopped bucket at the daemon's own bound, well past the
    // new files' CREATEs.
    listen_with(std::chrono::milliseconds(30000));
    auto r = step("reused-numbers", "ROUNDS=2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
    EXPECT_EQ(bands_->backlog().files, 0u);
}

TEST_F(NameOrderPeers, TheFirstCommitsOfSeveralConnectionsComeAfterTheStepBeforeThem) {
    // A step that must run before anything is committed (the daemon's look for earlier histories
    // in the bucket): its first run does not reach the bucket, so the CLOSEs waiting for it fail
    // and the next ones wait for its second run; it sees the prefix empty each time, and runs no
    // more once it ran.
    std::atomic<int> runs{0};
    std::atomic<bool> empty{true};
    bands_->run_before_commits([&] {
        // (The fixture mirrors the counter from the start, as the daemon does once it learned it.)
        auto listed = client_->list_objects("tm/names/");
        if (!listed.ok()) empty = false;
        for (const auto& o : listed.ok() ? *listed : std::vector<r2::ListedObject>{})
            if (o.key != "tm/names/_usage") empty = false;
        return ++runs > 1;
    });
    listen_with(std::chrono::milliseconds(30000));
    auto r = step("first-commits");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(empty.load()) << "something was committed before the step ran";
    expect_agreement();
}

TEST_F(NameOrderPeers, LocalWorkIsAnsweredWhileTheBucketIsStopped) {
    // The step expects a rename below a waiting folder to give up at this bound.
    listen_with(std::chrono::milliseconds(3000));
    auto r = step("stalled");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}
