// Real SMB clients on a listener whose share is backed by the tests' S3 server, stopped (SIGSTOP)
// while many commands wait for it: work that needs only the local disk (a logon, a tree connect,
// a listing, opens, reads of local bytes) keeps threads and room for its answers of its own.
#include "engine/smb/tests/bucket_listener_fixture.hpp"

using namespace brantel_test;

class LocalCapacityPeers : public BucketListener {};

TEST_F(LocalCapacityPeers, LocalWorkIsAnsweredWhateverNumberOfCommandsWaitsForTheBucket) {
    // Two I/O threads; a pool of two threads of its own and up to eight standing in for waiting
    // ones; room for 4 MiB of answers. A dozen commands waiting for the bucket are more than all
    // those threads, six READs of 1 MiB more than that room, six READs waiting for files a rename
    // keeps more than the pool's own threads. The wait for a name or a file outlasts the step's
    // bound on local work.
    auto cfg = bucket_config(std::chrono::seconds(20));
    cfg.max_logged_on_frame_bytes = 16u << 20;
    listen(std::move(cfg), 2, 8);
    auto r = step("capacity", "WAITERS=12 READERS=6 LIMIT=5");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}

// A command that waits for the stopped bucket on a file whose bytes are all on disk (the first
// WRITE since its commit, its truncation, the CLOSE of a file made new) holds nothing that READs
// of that file need: they are answered while it waits.
TEST_F(LocalCapacityPeers, ReadsOfLocalBytesAreAnsweredWhileTheirFilesCommandWaitsForTheBucket) {
    listen(bucket_config(std::chrono::seconds(30)), 4);
    auto r = step("reads-beside-openings", "LIMIT=20");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}

// A file the share makes has nothing in the bucket to ask about: with the bucket stopped it is
// written and read back, and its CLOSE sends it once the bucket is back.
TEST_F(LocalCapacityPeers, ANewFileIsWrittenWhileTheBucketIsStopped) {
    listen(bucket_config(std::chrono::seconds(30)), 4);
    auto r = step("new-file-stopped", "LIMIT=20");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server_->stop());
    expect_agreement();
}
