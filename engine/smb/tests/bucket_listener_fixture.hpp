// The engine's listener with a share backed by the tests' S3 server, and the steps of
// tests/peer/lib/bucket_steps.py run against it with real SMB clients. The bucket's GETs pass a
// gate that a test may close, as a stalled bucket holds them. The usage counter is mirrored into
// the bucket, as the daemon's is once it learned the bucket's count.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "engine/durability/durability.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/tests/gated_transport.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace brantel_test {

class BucketListener : public ::testing::Test {
  protected:
    static constexpr const char* kBucket = "brantel-names";
    static constexpr const char* kAccess = "BRANTELNAMESKEY";
    static constexpr const char* kSecret = "names-secret-key-for-tests";

    void SetUp() override {
        if (!s3rver_installed()) GTEST_SKIP() << "no S3 test server (scripts/setup installs it)";
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
        s3_.start(kBucket, kAccess, kSecret);
        ASSERT_TRUE(s3_.running());
        share_ = temp_.mkdir("share");
        auto gated =
            std::make_unique<GatedTransport>(std::make_unique<transport::HttpsTransport>());
        gate_ = gated.get();
        client_ = std::make_shared<r2::Client>(s3_.endpoint(), kBucket, kAccess, kSecret,
                                               std::move(gated));
        durability::BandStore store(client_, "tm/names", std::nullopt,
                                    std::make_shared<durability::AckLog>());
        // As the daemon's once it learned the bucket's count: every change is mirrored.
        store.set_mirror_usage(true);
        bands_ = std::make_shared<durability::Bands>(std::move(store));
    }

    // The share on the bucket, waits for a name or a file bounded at `wait_bound`.
    brantel_engine::config::Config bucket_config(std::chrono::milliseconds wait_bound) const {
        auto cfg = test_config();
        cfg.shares[0].path = share_;
        cfg.bands = bands_;
        cfg.open_files->set_wait_bound(wait_bound);
        return cfg;
    }

    void listen(brantel_engine::config::Config cfg, unsigned io_threads,
                std::size_t stand_ins = brantel_engine::BlockingPool::kStandIns) {
        server_.emplace(std::move(cfg), io_threads, stand_ins);
    }

    // Runs the step `name` with `env` ("NAME=value ...") set.
    brantel_test::Run step(const std::string& name, const std::string& env = "ROUNDS=3") {
        return run(env + " PYTHONPATH=" BRANTEL_SOURCE_DIR "/tests/peer/lib /usr/bin/python3 " +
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
        EXPECT_EQ(objects, share_files());
        EXPECT_EQ(bands_->store().used(), held);
        // The bucket's copy of the counter follows it.
        EXPECT_TRUE(bands_->store().settle_usage());
        auto mirrored = bands_->store().read_usage_object();
        ASSERT_TRUE(mirrored.ok()) << mirrored.error().text();
        EXPECT_EQ(mirrored->value_or(UINT64_MAX), bands_->store().used());
    }

    std::map<std::string, std::uint64_t> share_files() const {
        std::map<std::string, std::uint64_t> out;
        namespace fs = std::filesystem;
        for (auto it = fs::recursive_directory_iterator(share_); it != fs::end(it); ++it) {
            if (it->path().filename() == std::string(brantel_engine::vfs::kSidecarFolder)) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                out[it->path().lexically_relative(share_).generic_string()] = it->file_size();
        }
        return out;
    }

    S3rverProcess s3_;
    TempDir temp_;
    std::filesystem::path share_;
    GatedTransport* gate_ = nullptr;
    std::shared_ptr<brantel_engine::r2::Client> client_;
    std::shared_ptr<brantel_engine::durability::Bands> bands_;
    std::optional<ListenerFixture> server_;
};

}  // namespace brantel_test
