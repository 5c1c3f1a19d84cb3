// The step that must run before anything of a run is committed (the daemon's look for earlier
// backup histories), held while CLOSEs through the share arrive, against the tests' S3 server:
// nothing reaches the run's prefix before the step returns, a CLOSE that arrived during a run
// takes that run's failure, and one that waits past its bound is answered as owed and its bytes
// reach the bucket once the step has run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/blocking.hpp"
#include "engine/durability/durability.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/share/fs_ops.hpp"
#include "engine/tests/held_step.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_engine::fs_ops;
using durability::Bands;
using durability::BandStore;
namespace cr = smb2::create;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAccess = "BRANTELFIRSTSTEPKEY";
constexpr const char* kSecret = "first/step+Secret0123456789";
constexpr const char* kBucket = "brantel-first-step";

// The test's bucket traffic: requests that would put anything under the run's prefix (an upload's
// start, a part, a completion, an object), counted, and those among them that went out while the
// step was held.
class WatchingTransport : public r2::Transport {
  public:
    explicit WatchingTransport(std::string prefix) : prefix_(std::move(prefix)) {}
    std::atomic<int> writes{0}, writes_while_held{0};
    std::atomic<bool> held{false};

    std::string describe() const override { return "WatchingTransport"; }
    Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override {
        const bool writing = (request.method == "PUT" || request.method == "POST") &&
                             request.url.find("/" + prefix_ + "/") != std::string::npos &&
                             !request.url.ends_with("/_usage");
        if (writing) {
            ++writes;
            if (held) ++writes_while_held;
        }
        return inner_.exchange(std::move(request));
    }

  private:
    std::string prefix_;
    transport::HttpsTransport inner_;
};

// Tells when the thread it hosts begins a long wait (as the pool of blocking work is told).
class WaitSeen : public blocking::Host {
  public:
    void waiting() override {
        std::lock_guard lock(mutex_);
        seen_ = true;
        changed_.notify_all();
    }
    void done_waiting() override {}
    bool wait_seen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 1min, [&] { return seen_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
};

class FirstStepS3rver : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.start(kBucket, kAccess, kSecret);
        ASSERT_TRUE(server_.running()) << "scripts/s3rver-start printed no port";
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        prefix_ = "tm/" + name;
        share_ = temp_.mkdir("share");
        auto t = std::make_unique<WatchingTransport>(prefix_);
        watch_ = t.get();
        client_ = std::make_shared<r2::Client>(server_.endpoint(), kBucket, kAccess, kSecret,
                                               std::move(t));
        client_->set_wait_for_test([](std::chrono::milliseconds) {});
        BandStore store(client_, prefix_, temp_.path() / "usage.txt",
                        std::make_shared<durability::AckLog>());
        store.seed_local();
        bands_ = std::make_shared<Bands>(std::move(store));
        open_ = std::make_shared<handles::OpenFiles>();
        bands_->share_names(open_->names());
        ops_ = std::make_unique<FileOps>(FileOps::with_bands("BrantelTM", share_, bands_, open_));
        bands_->run_before_commits([this] {
            watch_->held = true;
            const bool ran = step_.run();
            watch_->held = false;
            return ran;
        });
    }

    // Whatever a test left, the step is let go and its runs end before the fixture goes.
    void TearDown() override {
        step_.let_go(false);
        if (look_.valid()) look_.get();
        if (bands_) bands_->abandon_all();
    }

    // Waits for a CLOSE that must be answered while the step is held; one that is not is let go
    // after a minute, so that the fault shows as a failure.
    std::uint32_t answered_while_held(std::future<std::uint32_t>& closing) {
        if (closing.wait_for(1min) != std::future_status::ready) {
            ADD_FAILURE() << "the CLOSE waited for the step past its bound";
            step_.let_go(true);
        }
        return closing.get();
    }

    // The start's own run of the step, on a thread of its own as the daemon's start has it.
    void start_the_look() {
        look_ = std::async(std::launch::async, [this] { return bands_->ready_to_commit(); });
        ASSERT_TRUE(step_.wait_running()) << "the step never ran";
    }

    // A new file written through the share, its handle.
    FileId written(const std::string& name, const wire::Bytes& bytes) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = cr::disposition::overwrite_if;
        req.desired_access = cr::access::maximum_allowed;
        auto a = ops_->create(req, table_);
        EXPECT_EQ(a.status, ntstatus::success);
        FileId id{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
        EXPECT_EQ(ops_->write(wire::ByteView(bytes.data(), bytes.size()), 0, id, 0, table_).status,
                  ntstatus::success);
        return id;
    }

    // The CLOSE of `id` on a thread of its own, once it waits for what comes before commits (or
    // has been answered).
    std::future<std::uint32_t> close_waiting(const FileId& id) {
        auto seen = std::make_shared<WaitSeen>();
        auto closing = std::async(std::launch::async, [this, id, seen] {
            blocking::BlockingRegion::set_host(seen.get());
            const auto status = ops_->close(id, 0, table_).status;
            blocking::BlockingRegion::set_host(nullptr);
            seen->waiting();
            return status;
        });
        EXPECT_TRUE(seen->wait_seen()) << "the CLOSE neither waited nor was answered";
        return closing;
    }

    std::optional<wire::Bytes> object(const std::string& name, std::uint64_t size) {
        auto got = client_->get_object(prefix_ + "/" + name, 0, size);
        EXPECT_TRUE(got.ok());
        return got.ok() ? *got : std::nullopt;
    }
    std::size_t objects() {
        auto listed = client_->list_objects(prefix_ + "/");
        EXPECT_TRUE(listed.ok());
        return listed.ok() ? listed->size() : 0;
    }

    brantel_test::S3rverProcess server_;
    brantel_test::TempDir temp_;
    std::string prefix_;
    std::filesystem::path share_;
    WatchingTransport* watch_ = nullptr;
    std::shared_ptr<r2::Client> client_;
    std::shared_ptr<Bands> bands_;
    std::shared_ptr<handles::OpenFiles> open_;
    std::unique_ptr<FileOps> ops_;
    HandleTable table_;
    brantel_test::HeldStep step_;
    std::future<bool> look_;
};

// A CLOSE that arrives while another connection's run of the step is under way commits nothing
// until it returns, and then takes its outcome: the commit when the step ran, the file owed (and
// no run of its own) when it did not.
class FirstStepOutcome : public FirstStepS3rver, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstStepOutcome, ACloseDuringTheStepWaitsForItAndTakesItsOutcome) {
    const bool outcome = GetParam();
    open_->set_wait_bound(10min);
    const wire::Bytes bytes = brantel_test::pattern(300000, 7);
    start_the_look();
    const FileId f = written("f", bytes);
    auto closing = close_waiting(f);
    EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout)
        << "the CLOSE was answered while the step ran";
    EXPECT_EQ(objects(), 0u);
    step_.let_go(outcome);
    EXPECT_EQ(look_.get(), outcome);
    EXPECT_EQ(closing.get(), outcome ? ntstatus::success : ntstatus::io_device_error);
    EXPECT_EQ(watch_->writes_while_held.load(), 0) << "a commit went out while the step ran";
    EXPECT_EQ(step_.runs(), 1) << "the CLOSE ran the step again";
    EXPECT_EQ(bands_->backlog().files, outcome ? 0u : 1u);
    if (outcome)
        EXPECT_EQ(object("f", bytes.size()), bytes);
    else
        EXPECT_EQ(objects(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FirstStepOutcome, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ran" : "Unanswered"; });

// A CLOSE that waits for the step past its own bound is answered as owed, its bytes kept; they
// reach the bucket once the step has run.
TEST_F(FirstStepS3rver, ACloseThatWaitsPastItsBoundIsOwedAndCommittedOnceTheStepRan) {
    open_->set_wait_bound(200ms);
    const wire::Bytes bytes = brantel_test::pattern(300000, 9);
    start_the_look();
    const FileId f = written("f", bytes);
    const FileId g = written("g", bytes);
    // Both answered while the step still runs.
    auto closing = std::async(std::launch::async, [&] {
        const auto first = ops_->close(f, 0, table_).status;
        const auto second = ops_->close(g, 0, table_).status;
        return first == second ? first : ntstatus::success;
    });
    EXPECT_EQ(answered_while_held(closing), ntstatus::io_device_error);
    EXPECT_EQ(bands_->backlog().files, 2u);
    EXPECT_EQ(watch_->writes.load(), 0);
    EXPECT_EQ(objects(), 0u);
    step_.let_go(true);
    EXPECT_TRUE(look_.get());
    EXPECT_EQ(bands_->retry_commits().committed, 2u);
    EXPECT_EQ(step_.runs(), 1);
    EXPECT_EQ(watch_->writes_while_held.load(), 0);
    EXPECT_EQ(object("f", bytes.size()), bytes);
    EXPECT_EQ(object("g", bytes.size()), bytes);
}

// A CLOSE that finds the step not yet run runs it itself, on a thread of its own: past the
// CLOSE's bound the run goes on, and later commits take its outcome.
TEST_F(FirstStepS3rver, ACloseThatRunsTheStepItselfAnswersAtItsBound) {
    open_->set_wait_bound(200ms);
    const wire::Bytes bytes = brantel_test::pattern(5000, 11);
    const FileId f = written("f", bytes);
    auto closing = std::async(std::launch::async, [&] { return ops_->close(f, 0, table_).status; });
    EXPECT_EQ(answered_while_held(closing), ntstatus::io_device_error);
    ASSERT_TRUE(step_.wait_running());
    EXPECT_EQ(objects(), 0u);
    step_.let_go(true);
    EXPECT_TRUE(bands_->ready_to_commit());
    EXPECT_EQ(step_.runs(), 1);
    EXPECT_EQ(bands_->retry_commits().committed, 1u);
    EXPECT_EQ(watch_->writes_while_held.load(), 0);
    EXPECT_EQ(object("f", bytes.size()), bytes);
}

// An owed file's retries ask for the step first: while it does not get through (the bucket the
// look reads does not answer), no retry renews the file's upload or sends anything else for it.
TEST_F(FirstStepS3rver, AnOwedFilesRetriesSendNothingBeforeTheStepHasRun) {
    open_->set_wait_bound(200ms);
    const wire::Bytes bytes = brantel_test::pattern(5000, 17);
    start_the_look();
    const FileId f = written("f", bytes);
    auto closing = std::async(std::launch::async, [&] { return ops_->close(f, 0, table_).status; });
    EXPECT_EQ(answered_while_held(closing), ntstatus::io_device_error);
    step_.let_go(false);
    EXPECT_FALSE(look_.get());
    for (int pass = 0; pass < 3; ++pass) {
        const auto retried = bands_->retry_commits();
        EXPECT_EQ(retried.committed, 0u);
        EXPECT_EQ(retried.left, 1u);
    }
    EXPECT_EQ(watch_->writes.load(), 0) << "a retry sent the file's upload before the step ran";
    EXPECT_EQ(bands_->backlog().files, 1u);
    EXPECT_EQ(step_.runs(), 4) << "each retry pass runs the step first";
}

// A CLOSE that waits for its file's name and then for the step waits for both together no longer
// than its one bound: what the name took is not given to the step again.
TEST_F(FirstStepS3rver, ACloseThatWaitedForItsNameWaitsForTheStepOnlyWhatIsLeftOfItsBound) {
    constexpr auto bound = 6s;
    open_->set_wait_bound(bound);
    const wire::Bytes bytes = brantel_test::pattern(5000, 13);
    start_the_look();
    const FileId f = written("f", bytes);
    // Another command changes the file's name meanwhile.
    auto renaming = open_->names()->acquire({"f"}, handles::NameLocks::Mode::Change,
                                            handles::NameLocks::Clock::now());
    ASSERT_TRUE(renaming);
    const auto began = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { return ops_->close(f, 0, table_).status; });
    // Half the bound goes to the name.
    std::this_thread::sleep_until(began + bound / 2);
    ASSERT_EQ(closing.wait_for(0s), std::future_status::timeout)
        << "the CLOSE was answered before it had its name";
    renaming.reset();
    const auto named = std::chrono::steady_clock::now();
    // A fresh bound for the step would answer a whole bound after the name came, and not before.
    const bool within_one_bound = closing.wait_until(named + bound) == std::future_status::ready;
    EXPECT_TRUE(within_one_bound) << "the CLOSE waited a fresh bound for the step once it had its name";
    if (!within_one_bound) closing.wait_for(1min);
    EXPECT_EQ(closing.get(), ntstatus::io_device_error);
    EXPECT_EQ(bands_->backlog().files, 1u);
    EXPECT_EQ(watch_->writes.load(), 0);
    step_.let_go(true);
    EXPECT_TRUE(look_.get());
    EXPECT_EQ(bands_->retry_commits().committed, 1u);
    EXPECT_EQ(object("f", bytes.size()), bytes);
}

}  // namespace
