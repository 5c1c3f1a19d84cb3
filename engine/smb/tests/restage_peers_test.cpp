// Real SMB clients on many connections reading files of a share backed by the tests' S3 server
// while the bucket does not answer: reads of local bytes never wait for another file's restage,
// and the first READ of an emptied file waits only for its own bytes, the rest of the file
// coming back behind it.
#include "engine/smb/tests/bucket_listener_fixture.hpp"

using namespace brantel_test;

class RestagePeers : public BucketListener {
  protected:
    void SetUp() override {
        BucketListener::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The listener's pool has two threads of its own: commands waiting for the bucket take
        // far more.
        listen(bucket_config(std::chrono::milliseconds(3000)), 4);
    }
};

TEST_F(RestagePeers, ReadsOfLocalBytesNeverWaitForTheRestagesOfOtherFiles) {
    auto r = step("reads-beside-restages", "SESSIONS=64");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}

TEST_F(RestagePeers, FirstReadsOfEmptiedFilesWaitOnlyForTheirOwnBytes) {
    const std::string files = "FILES=4 SIZE_MIB=12";
    auto r = step("first-reads-put", files);
    ASSERT_EQ(r.status, 0) << r.output;
    gate_->close(1 << 20);
    r = step("first-reads", files);
    EXPECT_EQ(r.status, 0) << r.output;
    gate_->open();
    r = step("whole-reads", files);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}
