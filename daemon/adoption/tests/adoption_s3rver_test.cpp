// Adoption against a real S3 server: a second machine's history under "tm/<other id>/" is
// detected, offered, refused for each unsafe reason, confirmed, and after the restart the band
// store's prefix is the adopted one.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/adoption/adoption.hpp"
#include "daemon/adoption/adoption_confirm.hpp"
#include "daemon/adoption/adoption_routes.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "base/digest.hpp"
#include "engine/log.hpp"
#include "engine/objectstore/transport.hpp"
#include "base/wire.hpp"

namespace {

using namespace brantel_daemon::adoption;
using brantel_engine::r2::Client;
using brantel_index_test::TempDir;

constexpr const char* kBucket = "adoption";
constexpr const char* kAccess = "AKADOPTIONTEST";
const std::string kMe = "0123456789abcdef";
const std::string kOther = "a1b2c3d4e5f60718";
const std::string kUser = "tmuser";
// s3rver stamps objects with the time they were stored; the checks run "seven hours later" so
// the old history counts as retired.
constexpr std::uint64_t kLater = 7 * 3600;

brantel_engine::wire::Bytes bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

void put_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class AdoptionS3rver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!fs::exists(brantel_test::s3rver_script()) ||
            !brantel_test::s3rver_installed()) {
            return;
        }
        brantel_engine::wire::Bytes key(16);
        brantel_engine::crypto::random_bytes(key);
        secret_ = new std::string(brantel_engine::wire::to_hex(key));
        server_ = new brantel_test::S3rverProcess(kBucket, kAccess, *secret_);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete secret_;
        server_ = nullptr;
        secret_ = nullptr;
    }

    void SetUp() override {
        if (!server_) GTEST_SKIP() << "the S3 server package is not installed (scripts/setup)";
        ASSERT_TRUE(server_->running());
        client_ =
            std::make_shared<Client>(server_->endpoint(), kBucket, kAccess, *secret_,
                                     std::make_unique<brantel_engine::transport::HttpsTransport>());
        client_->set_wait_for_test([](std::chrono::milliseconds) {});
        // Every test starts from an empty bucket.
        auto listed = client_->list_objects("tm/");
        ASSERT_TRUE(listed.ok()) << listed.error().text();
        for (const auto& o : *listed) ASSERT_TRUE(client_->delete_object(o.key).ok());
        now_ = unix_now() + kLater;
    }

    void put(const std::string& key, const std::string& body) {
        auto r = client_->put_object(key, bytes_of(body));
        ASSERT_TRUE(r.ok()) << r.error().text();
    }

    // The other machine's history: two bands and its usage object.
    void seed_other_history(std::uint64_t counter = 30) {
        put("tm/" + kOther + "/Mac.sparsebundle/bands/0", std::string(10, 'a'));
        put("tm/" + kOther + "/Mac.sparsebundle/bands/1", std::string(20, 'b'));
        put("tm/" + kOther + "/_usage", "used_bytes=" + std::to_string(counter) + "\n");
    }

    RouteAnswer confirm_at(const fs::path& root, const std::string& prefix, std::uint64_t now,
                           bool serial = true, bool* fired = nullptr) {
        ConfirmContext context{root,
                               kMe,
                               kUser,
                               client_,
                               [serial] { return serial; },
                               [fired] {
                                   if (fired) *fired = true;
                               }};
        return confirm_answer(context, R"({"adopt_prefix":")" + prefix + R"("})", now);
    }

    static std::string refused(const Refusal& r) {
        return error_body("adoption_refused", r.text());
    }

    static brantel_test::S3rverProcess* server_;
    static std::string* secret_;
    std::shared_ptr<Client> client_;
    std::uint64_t now_ = 0;
};

brantel_test::S3rverProcess* AdoptionS3rver::server_ = nullptr;
std::string* AdoptionS3rver::secret_ = nullptr;

TEST_F(AdoptionS3rver, DetectionOffersAnotherMachinesHistory) {
    TempDir dir;
    seed_other_history(30);
    // A prefix holding only its usage object is not a history.
    put("tm/ffffffffffffffff/_usage", "used_bytes=0\n");
    EXPECT_FALSE(detect(dir.path(), kMe, *client_, now_));
    auto marker = PendingMarker::load(dir.path());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->new_id, kMe);
    EXPECT_EQ(marker->detected_at, now_);
    EXPECT_EQ(marker->expires_at, now_ + kPendingLifetime);
    ASSERT_EQ(marker->candidates.size(), 1u);
    EXPECT_EQ(marker->candidates[0].id, kOther);
    EXPECT_EQ(marker->candidates[0].used_bytes, 30u);  // the usage object is not counted
    EXPECT_EQ(marker->candidates[0].counter, 30u);
    ASSERT_TRUE(marker->candidates[0].last_write_at);

    // GET "/adoption" re-measures and offers it.
    put("tm/" + kOther + "/Mac.sparsebundle/bands/2", std::string(5, 'c'));
    const auto answer = state_answer(dir.path(), client_.get(), now_ + 10);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(R"({"state":"pending","candidates":[{"prefix":"tm/)" + kOther +
                               R"(","used_bytes":35,"last_write_at":)"),
              std::string::npos)
        << answer.body;
    EXPECT_EQ(PendingMarker::load(dir.path())->probed_at, now_ + 10);
    EXPECT_EQ(PendingMarker::load(dir.path())->candidates[0].counter, 30u);  // kept

    // A file named as the counter below the history's top is one of its files.
    put("tm/" + kOther + "/Mac.sparsebundle/_usage", std::string(7, 'd'));
    EXPECT_NE(state_answer(dir.path(), client_.get(), now_ + 20)
                  .body.find(R"(","used_bytes":42,"last_write_at":)"),
              std::string::npos);
}

TEST_F(AdoptionS3rver, AHistoryWhoseCounterHoldsNoCountIsOfferedWithoutOne) {
    TempDir dir;
    seed_other_history(30);
    // Counter objects that hold no count: an empty one (whose every range the bucket refuses),
    // and ones not in the counter's form.
    const std::vector<std::pair<std::string, std::string>> uncounted = {
        {"b0b0b0b0b0b0b0b0", ""},
        {"c0c0c0c0c0c0c0c0", "<Error><Code>NoSuchKey</Code></Error>"},
        {"d0d0d0d0d0d0d0d0", "used_bytes=-5\n"},
    };
    for (const auto& [id, body] : uncounted) {
        put("tm/" + id + "/Mac.sparsebundle/bands/0", std::string(12, 'e'));
        put("tm/" + id + "/_usage", body);
        auto counter = read_usage_counter(*client_, "tm/" + id);
        ASSERT_TRUE(counter.ok()) << id << ": " << counter.error().text();
        EXPECT_FALSE(*counter) << id;
    }
    EXPECT_FALSE(detect(dir.path(), kMe, *client_, now_));
    auto marker = PendingMarker::load(dir.path());
    ASSERT_TRUE(marker);
    ASSERT_EQ(marker->candidates.size(), 4u);
    for (const auto& c : marker->candidates) {
        EXPECT_EQ(c.counter, c.id == kOther ? std::optional<std::uint64_t>(30) : std::nullopt)
            << c.id;
        EXPECT_EQ(c.used_bytes, c.id == kOther ? 30u : 12u) << c.id;
    }
    // Without a recorded count there is no count to have changed: the link goes through.
    put("tm/" + uncounted[0].first + "/_usage", "used_bytes=99\n");
    EXPECT_EQ(confirm_at(dir.path(), "tm/" + uncounted[0].first, now_ + 300).body,
              R"({"state":"done","measured_bytes":12,"restart_requested":true})");
}

TEST_F(AdoptionS3rver, NothingIsOfferedOnceThisMacHasItsOwnHistory) {
    TempDir dir;
    seed_other_history();
    put("tm/" + kMe + "/_usage", "used_bytes=0\n");  // even a usage object alone
    EXPECT_FALSE(detect(dir.path(), kMe, *client_, now_));
    EXPECT_FALSE(fs::exists(dir / "adoption/pending.json"));
}

TEST_F(AdoptionS3rver, DetectionFailureIsLoggedAndHarmless) {
    TempDir dir;
    Client broken("http://127.0.0.1:1", kBucket, kAccess, "x",
                  std::make_unique<brantel_engine::transport::HttpsTransport>());
    broken.set_wait_for_test([](std::chrono::milliseconds) {});
    brantel_engine::log::CaptureForTest capture;
    auto refusal = detect(dir.path(), kMe, broken, now_);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, Refusal::Kind::StorageUnreadable);
    EXPECT_TRUE(
        capture.contains("brantel: adoption detection stopped: cloud storage could not be read ("));
    EXPECT_FALSE(fs::exists(dir / "adoption/pending.json"));
}

TEST_F(AdoptionS3rver, EachUnsafeConfirmationIsRefusedWithItsSentence) {
    TempDir dir;
    const auto root = dir.path();
    const std::string prefix = "tm/" + kOther;
    using K = Refusal::Kind;

    EXPECT_EQ(confirm_at(root, prefix, now_),
              (RouteAnswer{409, refused(Refusal::of(K::NothingPending))}));
    seed_other_history(30);
    ASSERT_FALSE(detect(root, kMe, *client_, now_));

    EXPECT_EQ(confirm_at(root, prefix, now_, false).body,
              refused(Refusal::of(K::SerialUnreadable)));
    EXPECT_EQ(confirm_at(root, "tm/0123", now_).body,
              refused(Refusal::with_text(K::NotHistoryPrefix, "tm/0123")));
    EXPECT_EQ(confirm_at(root, "tm/0123456789abcdeg", now_).body,
              refused(Refusal::with_text(K::NotHistoryPrefix, "tm/0123456789abcdeg")));
    EXPECT_EQ(confirm_at(root, "tm/bbbbbbbbbbbbbbbb", now_).body,
              refused(Refusal::of(K::NothingPending)));
    // The measurement is 301 seconds old.
    EXPECT_EQ(confirm_at(root, prefix, now_ + 301).body, refused(Refusal::of(K::CheckStale)));
    EXPECT_EQ(confirm_at(root, prefix, now_ + kPendingLifetime).body,
              refused(Refusal::of(K::NothingPending)));

    // The old Mac wrote a moment ago.
    const std::uint64_t real_now = unix_now();
    ASSERT_TRUE(refresh(root, *client_, real_now).ok());
    const auto last = PendingMarker::load(root)->candidates[0].last_write_at;
    ASSERT_TRUE(last);
    EXPECT_EQ(confirm_at(root, prefix, real_now).body,
              refused(Refusal::with_number(K::RecentlyWritten, *last)));
    // 21599 seconds of rest are not enough.
    ASSERT_TRUE(refresh(root, *client_, *last + kQuietPeriod - 1).ok());
    EXPECT_EQ(confirm_at(root, prefix, *last + kQuietPeriod - 1).body,
              refused(Refusal::with_number(K::RecentlyWritten, *last)));

    // Its usage counter moved while the user was deciding.
    ASSERT_TRUE(refresh(root, *client_, now_).ok());
    put(prefix + "/_usage", "used_bytes=31\n");
    EXPECT_EQ(confirm_at(root, prefix, now_ + 300).body, refused(Refusal::changed(30, 31)));
    put(prefix + "/_usage", "used_bytes=30\n");

    // This Mac wrote its own backup before the detection.
    put("tm/" + kMe + "/Mine.sparsebundle/bands/0", "mine");
    EXPECT_EQ(confirm_at(root, prefix, now_).body,
              refused(Refusal::with_number(K::OwnHistoryStarted, 4)));
    ASSERT_TRUE(client_->delete_object("tm/" + kMe + "/Mine.sparsebundle/bands/0").ok());

    // None of it linked anything.
    EXPECT_FALSE(BindingRecord::load(root));
    EXPECT_FALSE(restart_requested(root));
    EXPECT_TRUE(PendingMarker::load(root));
}

TEST_F(AdoptionS3rver, ConfirmedAdoptionBindsRestartsAndWritesUnderTheAdoptedPrefix) {
    TempDir dir;
    const auto root = dir.path();
    const std::string prefix = "tm/" + kOther;
    seed_other_history(30);
    // What the old identity left in this data root, and this identity's fresh share folder.
    put_text(share_folder(root, kOther, kUser) / "Mac.sparsebundle/Info.plist", "old plist");
    put_text(staging_folder(root, kOther) / "Mac.sparsebundle/7", "staged");
    put_text(share_folder(root, kMe, kUser) / ".fresh", "");

    ASSERT_FALSE(detect(root, kMe, *client_, now_));
    const std::uint64_t detected = PendingMarker::load(root)->detected_at;
    bool fired = false;
    const auto answer = confirm_at(root, prefix, now_ + 300, true, &fired);
    ASSERT_EQ(
        answer,
        (RouteAnswer{200, R"({"state":"done","measured_bytes":30,"restart_requested":true})"}));
    EXPECT_TRUE(fired);
    EXPECT_EQ(BindingRecord::load(root), (BindingRecord{kMe, prefix, now_ + 300}));
    EXPECT_TRUE(restart_requested(root));
    EXPECT_FALSE(PendingMarker::load(root));
    auto usage = client_->get_object(prefix + "/_usage", 0, 64);
    ASSERT_TRUE(usage.ok() && usage->has_value());
    EXPECT_EQ(std::string((*usage)->begin(), (*usage)->end()), "used_bytes=30\n");
    EXPECT_NE(state_answer(root, client_.get(), now_ + 301).body.find(R"("state":"running")"),
              std::string::npos);
    // While serving goes on, nothing of the share moved yet.
    EXPECT_TRUE(fs::exists(share_folder(root, kOther, kUser)));

    // A repeated confirmation before the restart answers the recorded figure, touching nothing.
    put(prefix + "/_usage", "used_bytes=999\n");
    fired = false;
    EXPECT_EQ(confirm_at(root, prefix, now_ + 5000, true, &fired).body,
              R"({"state":"done","measured_bytes":30,"restart_requested":true})");
    EXPECT_TRUE(fired);
    // Another prefix while bound.
    EXPECT_EQ(confirm_at(root, "tm/bbbbbbbbbbbbbbbb", now_ + 5000).body,
              refused(Refusal::with_text(Refusal::Kind::AlreadyBound, prefix)));

    // The restart: start-up clears the marker, moves the folders before serving, and the band
    // store's prefix is the adopted one.
    clear_restart_marker(root);
    auto moved = apply_pending_relink(root, kMe, kUser);
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_TRUE(*moved);
    EXPECT_TRUE(fs::exists(share_folder(root, kMe, kUser) / "Mac.sparsebundle/Info.plist"));
    EXPECT_TRUE(fs::exists(root / "volumes" / kMe /
                           (kUser + "-pre-adoption-" + std::to_string(detected)) / ".fresh"));
    EXPECT_TRUE(fs::exists(staging_folder(root, kMe) / "Mac.sparsebundle/7"));
    const std::string store_prefix = bound_prefix_or(root, kMe);
    EXPECT_EQ(store_prefix, prefix);
    put(store_prefix + "/Mac.sparsebundle/bands/2", "new band");
    auto listed = client_->list_objects(prefix + "/Mac.sparsebundle/bands/");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_TRUE(client_->list_objects("tm/" + kMe + "/")->empty());
    EXPECT_NE(state_answer(root, client_.get(), now_ + 6000).body.find(R"("state":"done")"),
              std::string::npos);

    // Unlinking returns this Mac to its own prefix from the next start on.
    EXPECT_EQ(unbind_answer(root).body, R"({"state":"none"})");
    EXPECT_EQ(bound_prefix_or(root, kMe), "tm/" + kMe);
}

TEST_F(AdoptionS3rver, AFailureAfterTheBindingRollsItBack) {
    TempDir dir;
    const auto root = dir.path();
    seed_other_history(30);
    ASSERT_FALSE(detect(root, kMe, *client_, now_));
    // The local usage file cannot be written: its place is a folder.
    fs::create_directories(usage_file(root) / "blocked");
    const auto answer = confirm_at(root, "tm/" + kOther, now_);
    EXPECT_EQ(answer.status, 409);
    EXPECT_NE(answer.body.find("the storage budget could not be re-measured ("), std::string::npos)
        << answer.body;
    EXPECT_FALSE(BindingRecord::load(root));
    EXPECT_FALSE(restart_requested(root));
    EXPECT_FALSE(fs::exists(root / "adoption/relink.json"));
    EXPECT_EQ(bound_prefix_or(root, kMe), "tm/" + kMe);
}

}  // namespace
