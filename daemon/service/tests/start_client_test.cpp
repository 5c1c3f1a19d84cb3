// The client of the start's own bucket calls against a bucket that takes connections and never
// answers: one attempt, given up once nothing has moved for its stall bound, and at once when the
// daemon stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "daemon/service/storage_settings.hpp"
#include "tests/support/listeners.hpp"

namespace {

using namespace std::chrono_literals;
using brantel_test::SilentBucket;

brantel_daemon::storage::Settings settings_for(const SilentBucket& bucket) {
    return {bucket.endpoint(), "brantel-silent", {"AKSILENT", "silent-secret"}};
}

TEST(StartClient, GivesUpOnABucketThatNeverAnswersAfterOneAttempt) {
    SilentBucket bucket;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto client = brantel_daemon::storage::start_client_for(settings_for(bucket), 300ms, stop);
    const auto began = std::chrono::steady_clock::now();
    auto head = client->head_object("tm/0123456789abcdef/_usage");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().kind, brantel_engine::r2::StorageError::Kind::Transport);
    EXPECT_EQ(bucket.connections(), 1u) << "the call was tried again";
    // Given up at its own stall bound, not the ordinary calls' (30 s without a byte): however
    // busy the machine, far sooner than that.
    EXPECT_LT(took, 15s) << "the call waited "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms for a bucket that sent nothing";
}

TEST(StartClient, ACallUnderWayEndsAtOnceWhenTheDaemonStops) {
    SilentBucket bucket;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A stall bound far beyond the test: only the stop can end the call.
    auto client = brantel_daemon::storage::start_client_for(settings_for(bucket), 1h, stop);
    auto listing = std::async(std::launch::async,
                              [&] { return client->list_multipart_uploads("tm/0123456789abcdef"); });
    ASSERT_TRUE(bucket.wait_for_connections(1, 1min));
    stop->store(true);
    const bool ended = listing.wait_for(1min) == std::future_status::ready;
    if (!ended) bucket.drop_all();
    EXPECT_TRUE(ended) << "the stop did not end the call";
    EXPECT_FALSE(listing.get().ok());
    EXPECT_EQ(bucket.connections(), 1u);
}

}  // namespace
