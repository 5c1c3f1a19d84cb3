// Real SMB clients on several connections racing renames against commits, with the share backed
// by the tests' S3 server: a CLOSE and a rename of its folder, or of another file over it, come one
// after the other, so the share's files, the bucket's objects and the usage counter agree after
// each round, and every file reads back what was written.
#include "engine/smb/tests/bucket_listener_fixture.hpp"

using namespace brantel_test;

class NameOrderPeers : public BucketListener {
  protected:
    void SetUp() override {
        BucketListener::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The listener's pool has two threads of its own: a dozen renames waiting for the bucket
        // take far more.
        listen(bucket_config(std::chrono::milliseconds(3000)), 4);
    }
};

TEST_F(NameOrderPeers, ClosesAndRenamesOfTheirNamesComeOneAfterTheOther) {
    auto r = step("races");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}

TEST_F(NameOrderPeers, LocalWorkIsAnsweredWhileTheBucketIsStopped) {
    auto r = step("stalled");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}
