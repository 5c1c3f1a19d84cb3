// The client of the start's own bucket calls against a bucket that takes connections and never
// answers: one attempt, given up once nothing has moved for its stall bound, and at once when the
// daemon stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/service/storage_settings.hpp"

namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that takes every connection and never sends a byte.
class SilentBucket {
  public:
    SilentBucket() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        taker_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard lock(mutex_);
                if (dropping_) ::shutdown(c, SHUT_RDWR);
                taken_.push_back(c);
                changed_.notify_all();
            }
        });
    }
    ~SilentBucket() {
        stop_ = true;
        if (taker_.joinable()) taker_.join();
        for (int c : taken_) ::close(c);
        ::close(fd_);
    }
    // Every connection taken, and every one taken from now on, is closed at once (so a call
    // that still waits ends, and so do its further attempts).
    void drop_all() {
        std::lock_guard lock(mutex_);
        dropping_ = true;
        for (int c : taken_) ::shutdown(c, SHUT_RDWR);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return taken_.size();
    }
    bool wait_for_connection() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 1min, [&] { return !taken_.empty(); });
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread taker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> taken_;
    bool dropping_ = false;
};

brantel_daemon::storage::Settings settings_for(const SilentBucket& bucket) {
    return {bucket.endpoint(), "brantel-silent", {"AKSILENT", "silent-secret"}};
}

TEST(StartClient, GivesUpOnABucketThatNeverAnswersAfterOneAttempt) {
    SilentBucket bucket;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto client = brantel_daemon::storage::start_client_for(settings_for(bucket), 300ms, stop);
    auto head = client->head_object("tm/0123456789abcdef/_usage");
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().kind, brantel_engine::r2::StorageError::Kind::Transport);
    EXPECT_EQ(bucket.connections(), 1u) << "the call was tried again";
}

TEST(StartClient, ACallUnderWayEndsAtOnceWhenTheDaemonStops) {
    SilentBucket bucket;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A stall bound far beyond the test: only the stop can end the call.
    auto client = brantel_daemon::storage::start_client_for(settings_for(bucket), 1h, stop);
    auto listing = std::async(std::launch::async,
                              [&] { return client->list_multipart_uploads("tm/0123456789abcdef"); });
    ASSERT_TRUE(bucket.wait_for_connection());
    stop->store(true);
    const bool ended = listing.wait_for(1min) == std::future_status::ready;
    if (!ended) bucket.drop_all();
    EXPECT_TRUE(ended) << "the stop did not end the call";
    EXPECT_FALSE(listing.get().ok());
    EXPECT_EQ(bucket.connections(), 1u);
}

}  // namespace
