// The mounted band store seen through the control interface while it runs, against a real S3
// server that checks signatures (@20minutes/s3rver via scripts/s3rver-start): the usage figure is
// the store's live counter while writes are refused at the budget, and a file whose commit failed
// because the bucket was away reaches the bucket, byte for byte, once it is back, with no
// restart; the status says what still waits meanwhile.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>
#include <thread>

#include "daemon/control/tests/control_fixture.hpp"
#include "tests/support/s3rver_process.hpp"
#include "daemon/service/mount.hpp"
#include "engine/durability/durability_retry.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/share/fs_ops.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/tests/test_support.hpp"

namespace {

using namespace brantel_engine;
using brantel_control_test::ControlServer;
using brantel_daemon::control::ControlState;
using brantel_daemon::control::StorageSummary;
namespace cr = smb2::create;

constexpr const char* kAccess = "BRANTELLIVEKEY";
constexpr const char* kSecret = "live/secret+Key0123456789";
constexpr const char* kBucket = "brantel-live";
constexpr std::uint64_t MiB = 1024 * 1024;

class LiveStore : public ::testing::Test {
  protected:
    void SetUp() override {
        brantel_test::S3rverOptions options;
        options.dir = temp_.mkdir("s3").string();
        server_ = std::make_unique<brantel_test::S3rverProcess>(kBucket, kAccess, kSecret, options);
        ASSERT_TRUE(server_->running()) << "scripts/s3rver-start printed no port";
        prefix_ = "tm/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        share_ = temp_.mkdir("share");
        auto client = std::make_shared<r2::Client>(server_->endpoint(), kBucket, kAccess, kSecret,
                                                   std::make_unique<transport::HttpsTransport>());
        // Parts of 1 MiB, so that a file of a few MiB has parts in the upload before its CLOSE.
        durability::BandStore store(client, prefix_, temp_.path() / "r2" / "usage.txt",
                                    std::make_shared<durability::AckLog>(), MiB);
        EXPECT_TRUE(store.seed_usage().learned);
        bands_ = std::make_shared<durability::Bands>(std::move(store));
        ops_ = std::make_unique<fs_ops::FileOps>(
            fs_ops::FileOps::with_bands("BrantelTM", share_, bands_));
    }

    // The control interface over this store, as the daemon wires it.
    std::unique_ptr<ControlServer> start_control() {
        StorageSummary summary;
        summary.endpoint = server_->endpoint();
        summary.bucket = kBucket;
        summary.prefix = prefix_;
        summary.used = 0;  // the start-up figure, which must not be what is reported
        summary.connected = true;
        auto live = std::make_shared<brantel_daemon::BudgetOfBands>(bands_);
        return std::make_unique<ControlServer>(summary, [live](ControlState& s) { s.bands = live; });
    }

    fs_ops::FileId create(const std::string& name) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = cr::disposition::overwrite_if;
        req.desired_access = cr::access::maximum_allowed;
        auto a = ops_->create(req, table_);
        EXPECT_EQ(a.status, ntstatus::success) << name;
        return fs_ops::FileId{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
    }

    std::uint32_t write(const fs_ops::FileId& id, const wire::Bytes& data, std::uint64_t offset) {
        return ops_->write(wire::ByteView(data.data(), data.size()), offset, id, 0, table_).status;
    }

    static nlohmann::json body_of(const brantel_control_test::Reply& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    }

    brantel_test::TempDir temp_;
    std::unique_ptr<brantel_test::S3rverProcess> server_;
    std::string prefix_;
    std::filesystem::path share_;
    std::shared_ptr<durability::Bands> bands_;
    std::unique_ptr<fs_ops::FileOps> ops_;
    fs_ops::HandleTable table_;
};

TEST_F(LiveStore, UsedBytesAreTheStoresCounterWhileTheBudgetRefusesWrites) {
    auto control = start_control();
    bands_->store().set_quota(5 * MiB + MiB / 2);
    auto id = create("band-0");
    const wire::Bytes chunk = brantel_test::pattern(MiB, 7);
    std::uint64_t at = 0;
    std::uint32_t status = ntstatus::success;
    for (int i = 0; i < 8 && status == ntstatus::success; ++i) {
        status = write(id, chunk, at);
        if (status == ntstatus::success) at += chunk.size();
        // Every answer reads the counter as it stands, with no restart in between.
        auto list = body_of(control->request("GET", "/destinations"));
        ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
        EXPECT_EQ(list[0]["used_bytes"].get<std::uint64_t>(), bands_->store().used());
    }
    EXPECT_EQ(status, ntstatus::disk_full);
    EXPECT_EQ(at, 5 * MiB);
    EXPECT_EQ(bands_->store().used(), 5 * MiB);
    auto list = body_of(control->request("GET", "/destinations"));
    EXPECT_EQ(list[0]["used_bytes"].get<std::uint64_t>(), 5 * MiB);
    EXPECT_EQ(ops_->close(id, 0, table_).status, ntstatus::success);
}

TEST_F(LiveStore, AFileWhoseCommitFailedReachesTheBucketOnceItIsBack) {
    auto control = start_control();
    const int port = server_->port();
    const std::string dir = (temp_.path() / "s3").string();
    // A file with three parts in its upload already, a small one with none, and one of seven
    // parts whose CLOSE (completing the upload and checking the object) the kill interrupts.
    const std::vector<std::pair<std::string, wire::Bytes>> files = {
        {"Backups.backupdb/bands/0", brantel_test::pattern(3 * MiB + 12345, 21)},
        {"Backups.backupdb/bands/1", brantel_test::pattern(5000, 22)},
        {"Backups.backupdb/bands/2", brantel_test::pattern(7 * MiB + 1, 23)}};
    temp_.mkdir("share/Backups.backupdb/bands");
    std::vector<fs_ops::FileId> ids;
    for (const auto& [name, data] : files) {
        ids.push_back(create(name));
        ASSERT_EQ(write(ids.back(), data, 0), ntstatus::success);
    }

    // The bucket goes away during the last file's CLOSE, then the others close: each client is
    // told, and whatever did not reach the bucket stays whole locally. (Whether the interrupted
    // CLOSE failed depends on where the kill fell; either way the bucket gets the file.)
    std::thread killer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        server_->stop(SIGKILL);
    });
    const bool interrupted = ops_->close(ids[2], 0, table_).status != ntstatus::success;
    killer.join();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NE(ops_->close(ids[i], 0, table_).status, ntstatus::success);
    const std::uint64_t waiting = files[0].second.size() + files[1].second.size() +
                                  (interrupted ? files[2].second.size() : 0);
    const std::uint64_t waiting_files = interrupted ? 3 : 2;
    EXPECT_EQ(bands_->backlog().files, waiting_files);
    EXPECT_EQ(bands_->backlog().bytes, waiting);
    auto status = body_of(control->request("GET", "/status"));
    EXPECT_EQ(status["durability"]["waiting_files"], waiting_files);
    EXPECT_EQ(status["durability"]["waiting_bytes"], waiting);

    // The retry runs, and fails, while the bucket is away; then the bucket comes back on the
    // same port with what it had stored.
    const long references = bands_.use_count();
    {
        server::Runtime runtime(1, 1);
        durability::RetrySchedule schedule;
        schedule.first = std::chrono::milliseconds(100);
        schedule.most = std::chrono::milliseconds(800);
        schedule.look = std::chrono::milliseconds(50);
        auto bands = bands_;
        asio::co_spawn(runtime.io(),
                       durability::commit_retry_loop(bands, runtime.blocking(), schedule),
                       asio::detached);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(bands_->backlog().files, waiting_files);

        brantel_test::S3rverOptions again;
        again.port = port;
        again.dir = dir;
        server_ = std::make_unique<brantel_test::S3rverProcess>(kBucket, kAccess, kSecret, again);
        ASSERT_TRUE(server_->running());
        for (int i = 0; i < 600 && bands_->backlog().files != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(bands_->backlog().files, 0u);
        EXPECT_EQ(bands_->backlog().bytes, 0u);
        status = body_of(control->request("GET", "/status"));
        EXPECT_EQ(status["durability"]["waiting_files"], 0);
        runtime.stop();
    }
    // Every pass gave back what it held of the store.
    EXPECT_EQ(bands_.use_count(), references);

    // awscli reads the objects back; each is its file, byte for byte.
    ::setenv("AWS_ACCESS_KEY_ID", kAccess, 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    ::setenv("AWS_CONFIG_FILE", (temp_.path() / "aws-config").c_str(), 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (temp_.path() / "aws-credentials").c_str(), 1);
    for (const auto& [name, data] : files) {
        const auto original = temp_.write("original", std::string(data.begin(), data.end()));
        const auto fetched = temp_.path() / "fetched";
        const std::string cmd = "/usr/bin/aws --endpoint-url " + server_->endpoint() +
                                " s3 cp --quiet s3://" + kBucket + "/" + prefix_ + "/" + name +
                                " " + fetched.string() + " && /usr/bin/cmp " + original.string() +
                                " " + fetched.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // The local copy was emptied as after any commit (or, when the kill fell between the
        // commit and its check, kept whole and marked for the next start to commit again).
        if (interrupted || name != files[2].first) {
            EXPECT_EQ(durability::staging_state(share_ / name), durability::kStateBucket) << name;
        }
    }
}

}  // namespace
