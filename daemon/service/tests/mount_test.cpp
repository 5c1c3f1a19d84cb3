#include "daemon/service/mount.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "daemon/adoption/adoption.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/share/fs_ops.hpp"
#include "engine/smb/server.hpp"
#include "tests/support/listeners.hpp"
#include "tests/support/s3rver_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_daemon;

TEST(Mount, QuotaParsing) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        std::optional<std::string> error;
    } cases[] = {
        {"+1024", 1024, std::nullopt},
        {"0", 0, std::nullopt},
        {"18446744073709551615", 18446744073709551615ull, std::nullopt},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"1e9", std::nullopt, "invalid digit found in string"},
        {"-5", std::nullopt, "invalid digit found in string"},
        {" 5", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto q = parse_quota(c.text);
        EXPECT_EQ(q.value, c.value) << c.text;
        EXPECT_EQ(q.error, c.error) << c.text;
    }
}

namespace {

namespace fs = std::filesystem;
using namespace brantel_engine;
using durability::Bands;

constexpr const char* kAccess = "BRANTELMOUNTKEY";
constexpr const char* kSecret = "mount/secret+Key0123456789";
constexpr const char* kBucket = "brantel-mount";
const std::string kMachine = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";

// The daemon's start against a real S3 server (@20minutes/s3rver via scripts/s3rver-start), its
// settings in the environment as the service manager gives them: the share serves from the
// start, and the bucket's part follows it (`mount_in_bucket`).
class MountInBucket : public ::testing::Test {
  protected:
    void SetUp() override {
        bucket_back();
        ASSERT_TRUE(server_.running()) << "scripts/s3rver-start printed no port";
        port_ = server_.port();
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{
                 {"BRANTEL_R2_ENDPOINT", server_.endpoint()},
                 {"BRANTEL_R2_BUCKET", kBucket},
                 {"BRANTEL_R2_ACCESS_KEY", kAccess},
                 {"BRANTEL_R2_SECRET_KEY", kSecret},
                 {"BRANTEL_QUOTA_BYTES", ""}}) {
            const char* was = std::getenv(name.c_str());
            saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        client_ = std::make_shared<r2::Client>(server_.endpoint(), kBucket, kAccess, kSecret,
                                               std::make_unique<transport::HttpsTransport>());
        share_ = root_ / "volumes" / kMachine / "tm";
        fs::create_directories(share_);
        fs::create_directories(root_ / "r2");
    }

    void TearDown() override {
        if (runtime_) runtime_->stop();
        for (const auto& [name, was] : saved_) {
            if (was)
                ::setenv(name.c_str(), was->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // The S3 server ends (its folder kept), as a bucket that refuses connections.
    void bucket_away() { server_.stop(SIGKILL); }
    // The S3 server on its port again, with what it stored.
    void bucket_back() {
        brantel_test::S3rverOptions options;
        options.port = port_;
        options.dir = (temp_.path() / "s3").string();
        server_.start(kBucket, kAccess, kSecret, options);
    }

    void put(const std::string& key, const std::string& text) {
        ASSERT_TRUE(client_->put_object(key, wire::Bytes(text.begin(), text.end())).ok()) << key;
    }
    std::optional<std::uint64_t> object(const std::string& name) {
        auto head = client_->head_object("tm/" + kMachine + "/" + name);
        EXPECT_TRUE(head.ok());
        return head.ok() ? *head : std::nullopt;
    }

    // Another machine's history: a band and its counter.
    void seed_other_history() {
        put("tm/" + kOther + "/Mac.sparsebundle/bands/0", std::string(3000, 'o'));
        put("tm/" + kOther + "/_usage", "used_bytes=3000\n");
    }

    // A file an earlier run wrote and never committed.
    void leave_open(const std::string& name, std::size_t size) {
        std::ofstream(share_ / name) << std::string(size, 'l');
        durability::mark_new(share_ / name);
    }

    // What the control interface says of the bucket: the status's "connection" and the
    // destination's "connected".
    struct Said {
        std::string connection;
        bool connected = false;
    };
    Said said(const Mount& mount) {
        auto state = control::ControlState::make("127.0.0.1:4450", {"BrantelTM"}, mount.summary,
                                                 root_, "tm");
        state.bands = std::make_shared<BudgetOfBands>(mount.bands);
        const auto status = nlohmann::json::parse(control::status_json(state, 0, 0, std::nullopt));
        const auto destinations = nlohmann::json::parse(state.destinations_json());
        return {status["connection"].get<std::string>(), destinations[0]["connected"].get<bool>()};
    }

    Mount mount() { return mount_bands(root_, kMachine, share_, false, open_->names()); }

    // A client's whole file through the share: the status of its CLOSE.
    std::uint32_t put_file(const Mount& mount, const std::string& name, std::size_t size) {
        auto ops = fs_ops::FileOps::with_bands("BrantelTM", share_, mount.bands, open_);
        fs_ops::HandleTable table;
        smb2::create::CreateRequest req;
        req.name = name;
        req.create_disposition = smb2::create::disposition::overwrite_if;
        req.desired_access = smb2::create::access::maximum_allowed;
        auto made = ops.create(req, table);
        EXPECT_EQ(made.status, ntstatus::success) << name;
        const fs_ops::FileId id{wire::load_u64(made.body.data() + 64),
                                wire::load_u64(made.body.data() + 72)};
        const std::string bytes(size, 'c');
        EXPECT_EQ(ops.write(wire::as_bytes(std::string_view(bytes)), 0, id, 0, table).status,
                  ntstatus::success)
            << name;
        return ops.close(id, 0, table).status;
    }

    // The bucket's part of the start, behind the share.
    void run_in_bucket(const Mount& mount) {
        runtime_ = std::make_unique<server::Runtime>(2, 4);
        asio::co_spawn(runtime_->io(), mount_in_bucket(mount, runtime_->blocking()),
                       asio::detached);
    }

    // Waits until `done` holds; false after two minutes (a start that never gets there).
    template <class Done>
    static bool eventually(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    brantel_test::TempDir temp_;
    brantel_test::S3rverProcess server_;
    int port_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::shared_ptr<r2::Client> client_;
    fs::path root_ = temp_.path() / "root";
    fs::path share_;
    std::shared_ptr<handles::OpenFiles> open_ = std::make_shared<handles::OpenFiles>();
    std::unique_ptr<server::Runtime> runtime_;
};

TEST_F(MountInBucket, AFirstStartWithAFileLeftOpenStillOffersAnotherMachinesHistory) {
    // A crash of this machine's first run left a file open, and its prefix holds nothing yet: the
    // file's commit would make it a history of its own, so the look for earlier ones comes first.
    seed_other_history();
    leave_open("left", 5000);
    std::ofstream(root_ / "r2" / "serving") << "serving\n";
    const Mount m = mount();
    ASSERT_TRUE(m.bands);
    ASSERT_TRUE(m.recount);
    run_in_bucket(m);
    ASSERT_TRUE(eventually([&] { return m.bands->store().usage_learned(); }));
    const auto marker = adoption::PendingMarker::load(root_);
    ASSERT_TRUE(marker) << "no earlier history offered";
    ASSERT_EQ(marker->candidates.size(), 1u);
    EXPECT_EQ(marker->candidates[0].id, kOther);
    EXPECT_EQ(object("left"), 5000u);
    EXPECT_EQ(m.bands->store().used(), 5000u);
}

TEST_F(MountInBucket, ALookForEarlierHistoriesTheBucketDidNotAnswerIsTriedAgainBeforeTheFirstCommit) {
    seed_other_history();
    bucket_away();
    const Mount m = mount();
    ASSERT_TRUE(m.bands);
    // The start's look, with the bucket away: nothing of this run may be committed yet.
    EXPECT_FALSE(m.bands->ready_to_commit());
    EXPECT_FALSE(adoption::PendingMarker::load(root_));
    bucket_back();
    ASSERT_TRUE(server_.running());

    // A client's CLOSE is the first commit once the bucket answers.
    ASSERT_EQ(put_file(m, "early.bin", 4000), ntstatus::success);
    EXPECT_EQ(object("early.bin"), 4000u);
    const auto marker = adoption::PendingMarker::load(root_);
    ASSERT_TRUE(marker) << "the look was not tried again before the commit";
    ASSERT_EQ(marker->candidates.size(), 1u);
    EXPECT_EQ(marker->candidates[0].id, kOther);
}

TEST_F(MountInBucket, ACounterObjectWithoutACountIsAHistoryWithoutACount) {
    // An empty counter object (every range of it refused, as S3 refuses it), and one that is not
    // in the counter's form, under two earlier histories; this machine's own counter is empty.
    const std::string other2 = "00112233445566ff";
    put("tm/" + kOther + "/Mac.sparsebundle/bands/0", std::string(3000, 'o'));
    put("tm/" + kOther + "/_usage", "");
    put("tm/" + other2 + "/Mac.sparsebundle/bands/0", std::string(200, 'p'));
    put("tm/" + other2 + "/_usage", "<Error>not a count</Error>");
    put("tm/" + kMachine + "/_usage", "");
    const Mount m = mount();
    ASSERT_TRUE(m.bands);
    // The look for earlier histories succeeds, and a client's CLOSE commits.
    ASSERT_EQ(put_file(m, "first.bin", 4000), ntstatus::success);
    EXPECT_EQ(object("first.bin"), 4000u);
    const auto marker = adoption::PendingMarker::load(root_);
    ASSERT_TRUE(marker) << "no earlier history offered";
    ASSERT_EQ(marker->candidates.size(), 2u);
    for (const auto& c : marker->candidates) {
        EXPECT_FALSE(c.counter) << c.id;
        EXPECT_EQ(c.used_bytes, c.id == kOther ? 3000u : 200u) << c.id;
    }
    // This machine's own empty counter holds no count either: the bucket is measured instead.
    const auto seed = m.bands->store().learn_usage();
    EXPECT_TRUE(seed.learned);
    EXPECT_EQ(said(m).connection, "connected");
}

TEST_F(MountInBucket, AFirstStartCountsOnceTheFilesItsRetriesCommitBeforeItLearnsItsCount) {
    // The share serves before the bucket's part of the start: with the bucket away, clients'
    // files are counted and wait for it. It comes back before the bucket's part begins, whose
    // retries commit them before it learns the count of a prefix that had none.
    bucket_away();
    const Mount m = mount();
    ASSERT_TRUE(m.bands);
    ASSERT_FALSE(m.recount);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NE(put_file(m, "first_" + std::to_string(i), 256 * 1024 + i), ntstatus::success);
    EXPECT_EQ(m.bands->backlog().files, 3u);
    bucket_back();
    ASSERT_TRUE(server_.running());
    run_in_bucket(m);
    ASSERT_TRUE(eventually([&] { return m.bands->store().usage_learned(); }));
    EXPECT_EQ(m.bands->backlog().files, 0u);
    const std::uint64_t sum = 3 * 256 * 1024 + 3;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(object("first_" + std::to_string(i)), 256 * 1024 + i);
    EXPECT_EQ(m.bands->store().used(), sum);
    EXPECT_TRUE(m.bands->store().settle_usage());
    EXPECT_EQ(m.bands->store().read_usage_object()->value_or(0), sum);
}

TEST_F(MountInBucket, TheStatusFollowsTheBucketFromItsFirstAnswerThroughAWholeRecount) {
    // A crash left a rename for the bucket to finish and the counter to count again; a client
    // holds the rename's name, so the count waits as long as the test likes.
    std::ofstream(root_ / "r2" / "serving") << "serving\n";
    fs::create_directories(root_ / "r2" / "intents");
    std::ofstream(root_ / "r2" / "intents" / "1.intent")
        << "kind=move\nfrom=ghost\nto=ghost2\nfolder=0\n";
    auto held = open_->names()->acquire({"ghost"}, handles::NameLocks::Mode::Use,
                                        handles::NameLocks::Clock::now());
    ASSERT_TRUE(held);
    const Mount m = mount();
    ASSERT_TRUE(m.recount);
    // Nothing asked yet: not known, which is no failure.
    Said now = said(m);
    EXPECT_EQ(now.connection, "unknown");
    EXPECT_TRUE(now.connected);

    run_in_bucket(m);
    ASSERT_TRUE(eventually([&] { return said(m).connection != "unknown"; }));
    now = said(m);
    EXPECT_EQ(now.connection, "connected");
    EXPECT_TRUE(now.connected);
    EXPECT_FALSE(m.bands->store().usage_learned()) << "the count waits for the rename";

    held.reset();
    ASSERT_TRUE(eventually([&] { return m.bands->store().usage_learned(); }));
    EXPECT_EQ(said(m).connection, "connected");
}

// A bucket that takes connections and never answers: each of the start's calls gives up at the
// start's own bound (5 s without a byte; the ordinary calls' is 30 s), one attempt each, so the
// look for earlier histories follows the first call within seconds; the look that then takes the
// ordinary calls' time ends at once when serving ends, and no call is made after.
TEST_F(MountInBucket, AStartAgainstABucketThatNeverAnswersGivesUpItsCallsAtItsBoundAndEndsThemAtTheStop) {
    using namespace std::chrono_literals;
    brantel_test::SilentBucket silent;
    ::setenv("BRANTEL_R2_ENDPOINT", silent.endpoint().c_str(), 1);
    const Mount m = mount();
    ASSERT_TRUE(m.bands);
    server::ShutdownSignal shutdown;
    end_start_calls_at(shutdown, m);
    const auto began = std::chrono::steady_clock::now();
    run_in_bucket(m);
    // The first call (the usage object's HEAD), then the first look.
    ASSERT_TRUE(silent.wait_for_connections(2, 2min));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s)
        << "the start's first call waited past its bound";
    EXPECT_EQ(said(m).connection, "unreachable");
    // The pruning, then the look that takes the ordinary calls' time.
    ASSERT_TRUE(silent.wait_for_connections(4, 2min));
    shutdown.trigger();
    const std::size_t at_stop = silent.connections();
    auto looked = std::async(std::launch::async, [&] { return m.bands->ready_to_commit(); });
    const bool ended = looked.wait_for(20s) == std::future_status::ready;
    if (!ended) silent.drop_all();
    EXPECT_TRUE(ended) << "the stop did not end the look under way";
    EXPECT_FALSE(looked.get());
    EXPECT_FALSE(m.bands->ready_to_commit()) << "a look got through after the stop";
    EXPECT_EQ(silent.connections(), at_stop) << "a bucket call was made after the stop";
}

TEST_F(MountInBucket, ACleanStopLeavesTheNextStartToCountAgainUnlessTheBucketTookTheLastCount) {
    struct Row {
        const char* what;
        bool reached;       // the run learned the count from the bucket
        bool away_at_stop;  // the bucket is away from the last change on
        bool kept;          // the serving mark stays for the next start
    };
    const Row rows[] = {
        {"the bucket took the last count", true, false, false},
        {"the bucket away as the last count was taken", true, true, true},
        {"a run that never reached the bucket", false, true, true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        root_ = temp_.path() / ("root-" + std::to_string(i));
        share_ = root_ / "volumes" / kMachine / "tm";
        fs::create_directories(share_);
        if (!row.reached) bucket_away();
        const Mount m = mount();
        ASSERT_TRUE(m.bands) << row.what;
        if (row.reached) {
            ASSERT_EQ(m.bands->learn_usage(), Bands::Recount::Done) << row.what;
        }
        if (row.away_at_stop && server_.running()) bucket_away();
        ASSERT_TRUE(m.bands->store().grow(4096).ok()) << row.what;
        stopped_cleanly(root_, m);
        EXPECT_EQ(fs::exists(root_ / "r2" / "serving"), row.kept) << row.what;
        if (!server_.running()) bucket_back();
        ASSERT_TRUE(server_.running()) << row.what;
    }
}

}  // namespace
