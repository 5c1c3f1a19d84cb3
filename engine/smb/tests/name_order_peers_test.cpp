// Real SMB clients on several connections racing renames against commits, with the share backed
// by the tests' S3 server: a CLOSE and a rename of its folder, or of another file over it, come one
// after the other, so the share's files, the bucket's objects and the usage counter agree after
// each round, and every file reads back what was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "engine/durability/durability.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBucket = "brantel-names";
constexpr const char* kAccess = "BRANTELNAMESKEY";
constexpr const char* kSecret = "names-secret-key-for-tests";

std::map<std::string, std::uint64_t> share_files(const fs::path& root) {
    std::map<std::string, std::uint64_t> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        if (it->path().filename() == std::string(vfs::kSidecarFolder)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = it->file_size();
    }
    return out;
}

}  // namespace

// The engine's listener with a share backed by the tests' S3 server, and the steps of
// tests/peer/lib/bucket_steps.py run against it.
class NameOrderPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!s3rver_installed()) GTEST_SKIP() << "no S3 test server (scripts/setup installs it)";
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
        s3_.start(kBucket, kAccess, kSecret);
        ASSERT_TRUE(s3_.running());
        share_ = temp_.mkdir("share");
        client_ = std::make_shared<r2::Client>(s3_.endpoint(), kBucket, kAccess, kSecret,
                                               std::make_unique<transport::HttpsTransport>());
        durability::BandStore store(client_, "tm/names", std::nullopt,
                                    std::make_shared<durability::AckLog>());
        bands_ = std::make_shared<durability::Bands>(std::move(store));
        auto cfg = test_config();
        cfg.shares[0].path = share_;
        cfg.bands = bands_;
        cfg.open_files->set_wait_bound(std::chrono::milliseconds(3000));
        // The listener's pool has two threads of its own: a dozen renames waiting for the bucket
        // take far more.
        server_.emplace(cfg, 4);
    }

    brantel_test::Run step(const std::string& name, const std::string& rounds = "3") {
        return run("ROUNDS=" + rounds + " PYTHONPATH=" BRANTEL_SOURCE_DIR "/tests/peer/lib /usr/bin/python3 " +
                   BRANTEL_SOURCE_DIR "/tests/peer/lib/bucket_steps.py " + name + " " +
                   std::to_string(server_->port()) + " timemachine secret " + std::to_string(s3_.port()) +
                   " " + kAccess + " " + kSecret + " " + kBucket + " tm/names " + share_.string() +
                   " 0 '' " + std::to_string(s3_.pid()));
    }

    // The share's files against the bucket's objects, and the usage counter against their sum.
    void expect_agreement() {
        auto listed = client_->list_objects("tm/names/");
        ASSERT_TRUE(listed.ok()) << listed.error().text();
        std::map<std::string, std::uint64_t> objects;
        std::uint64_t held = 0;
        for (const auto& o : *listed) {
            if (o.key == "tm/names/_usage") continue;
            objects[o.key.substr(std::string("tm/names/").size())] = o.size;
            held += o.size;
        }
        EXPECT_EQ(objects, share_files(share_));
        EXPECT_EQ(bands_->store().used(), held);
    }

    S3rverProcess s3_;
    TempDir temp_;
    fs::path share_;
    std::shared_ptr<r2::Client> client_;
    std::shared_ptr<durability::Bands> bands_;
    std::optional<ListenerFixture> server_;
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
