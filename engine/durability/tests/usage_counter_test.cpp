// The usage counter against the budget and the bucket: growths racing for the last room, and
// bytes that reach the bucket by a commit after their write failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/durability/durability.hpp"
#include "engine/objectstore/transport.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_engine::durability;
using brantel_test::Action;
using brantel_test::ScriptedHttp;
using brantel_test::TempDir;

namespace {

std::shared_ptr<r2::Client> client_for(const ScriptedHttp& server) {
    auto c = std::make_shared<r2::Client>(server.endpoint(), "b", "AK", "SK",
                                          std::make_unique<transport::HttpsTransport>());
    c->set_wait_for_test([](std::chrono::milliseconds) {});
    return c;
}

// Holds each thread's first growth once its budget test passed, until two are held (or a bound
// passes, for a counter that lets only one through at a time).
std::atomic<int> g_held{0};

void hold_until_both_passed() {
    thread_local bool held = false;
    if (held) return;
    held = true;
    g_held.fetch_add(1);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_held.load() < 2 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
}

}  // namespace

TEST(UsageCounter, TwoGrowthsCannotBothTakeTheLastRoom) {
    ScriptedHttp server(std::vector<Action>{});
    BandStore store(client_for(server), "tm/p", std::nullopt, nullptr);
    store.set_quota(10);
    g_held.store(0);
    set_grow_seam_for_test(hold_until_both_passed);
    std::atomic<int> passed{0};
    auto grow = [&] {
        if (store.grow(6).ok()) passed.fetch_add(1);
    };
    std::thread a(grow), b(grow);
    a.join();
    b.join();
    set_grow_seam_for_test(nullptr);
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(store.used(), 6u);
}

// A write whose part upload fails gives its growth back, but its bytes stay in the staging file
// and go up with the commit: once committed, the counter holds every byte of the object.
TEST(UsageCounter, BytesOfAFailedWriteThatACommitSendsAreCounted) {
    TempDir t;
    ScriptedHttp server({
        Action::reply(404),  // HEAD: a new file
        Action::reply(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
                           "</InitiateMultipartUploadResult>"),
        Action::reply(500, "<Error><Code>InternalError</Code></Error>"),  // the part
        Action::reply(200, "", {{"ETag", "\"e1\""}}),
        Action::reply(200, "", {{"ETag", "\"e2\""}}),
        Action::reply(200, "<CompleteMultipartUploadResult><ETag>\"x\"</ETag>"
                           "</CompleteMultipartUploadResult>"),
        Action::reply(200, "", {{"Content-Length", "20"}}),  // HEAD after the commit
    });
    BandStore store(client_for(server), "tm/p", std::nullopt, nullptr, 16);
    auto h = store.open("f", t.write("f", ""));
    ASSERT_TRUE(h.ok()) << h.error().text();
    auto wrote = store.write(**h, 0, wire::as_bytes(std::string_view("0123456789abcdefWXYZ")));
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(store.used(), 0u) << "the failed write gives its growth back";
    bool verified = false;
    auto committed = store.finish(**h, verified);
    ASSERT_TRUE(committed.ok()) << committed.error().text();
    EXPECT_EQ(committed->length, 20u);
    EXPECT_EQ(store.used(), 20u);
}
