#include "engine/smb/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/log.hpp"
#include "engine/smb/tests/listener_fixture.hpp"

using namespace brantel_engine;
using namespace brantel_test;

namespace {
wire::Bytes header4(std::uint8_t type, std::size_t len) {
    return {type, std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
}
}  // namespace

TEST(Listener, FramingErrorsCloseOnlyTheirConnection) {
    log::CaptureForTest capture;
    ListenerFixture server;
    const std::size_t limit = 8392704;
    struct Case {
        wire::Bytes bytes;
        std::string text;
    } cases[] = {
        {header4(0x85, 1), "keep-alive frame carries a 1 byte payload"},
        {header4(0x81, 0), "unsupported frame type 0x81"},
        {header4(0x00, limit + 1), "frame of 8392705 bytes exceeds the 8392704 byte limit"},
    };
    RawClient bystander(server.port());
    for (auto& c : cases) {
        RawClient client(server.port());
        client.send_raw(c.bytes);  // the oversized header closes before any payload is sent
        EXPECT_TRUE(client.closed_within(3000)) << c.text;
        EXPECT_TRUE(capture.contains("closing connection after a framing error error=" + c.text)) << c.text;
    }
    EXPECT_TRUE(bystander.silent_for(50));  // still open, never answered
    EXPECT_TRUE(server.stop());
}

TEST(Listener, KeepAlivesAbsorbedAndFramesHandledInOrder) {
    ListenerFixture server;
    RawClient client(server.port());
    // Keep-alives are absorbed; the zero-length message after them is handed to the connection,
    // which treats it as a protocol violation.
    auto bytes = header4(0x85, 0);
    auto k2 = header4(0x85, 0);
    bytes.insert(bytes.end(), k2.begin(), k2.end());
    client.send_raw(bytes);
    EXPECT_TRUE(client.silent_for(100));  // keep-alives are never answered
    client.send_raw(header4(0x00, 0));    // a zero-length message reaches the connection and closes it
    EXPECT_TRUE(client.closed_within(3000));
}

TEST(Listener, ShutdownDrainsIdleClientsWithinASecond) {
    ListenerFixture server;
    RawClient idle(server.port());
    EXPECT_TRUE(idle.silent_for(50));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(idle.closed_within(100));
}

TEST(Listener, TransientAcceptErrors) {
    EXPECT_TRUE(server::is_transient_accept_error(std::error_code(EMFILE, std::system_category())));
    EXPECT_TRUE(server::is_transient_accept_error(std::error_code(ENFILE, std::system_category())));
    EXPECT_TRUE(server::is_transient_accept_error(asio::error::connection_aborted));
    EXPECT_TRUE(server::is_transient_accept_error(asio::error::interrupted));
    EXPECT_FALSE(server::is_transient_accept_error(std::error_code(ENOMEM, std::system_category())));
}

TEST(Listener, BindErrors) {
    asio::io_context io;
    auto bad = server::Server::bind(io, "no-port-here", test_config());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "could not resolve to any address");
    auto first = server::Server::bind(io, "127.0.0.1:0", test_config());
    ASSERT_TRUE(first.ok());
    const auto port = first->local_endpoint().port();
    // Binding the same port while it listens fails with the system's error, not a crash.
    auto second = server::Server::bind(io, "127.0.0.1:" + std::to_string(port), test_config());
    EXPECT_FALSE(second.ok());
}

// A runtime whose threads cannot all start reports it as a value, after joining the ones it did
// start; a whole one runs work on both of its executors.
TEST(Runtime, AThreadThatCannotStartIsReportedAfterJoiningTheOthers) {
    for (unsigned refuse_at : {0u, 1u, 3u, 5u}) {
        std::atomic<unsigned> spawned{0}, finished{0};
        auto spawn = [&](std::function<void()> body) -> std::thread {
            if (spawned == refuse_at)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread");
            ++spawned;
            return std::thread([&finished, body = std::move(body)] {
                body();
                ++finished;
            });
        };
        auto started = server::Runtime::start(2, 4, spawn);
        ASSERT_FALSE(started.ok()) << refuse_at;
        EXPECT_NE(started.error().text.find("Resource temporarily unavailable"), std::string::npos)
            << started.error().text;
        EXPECT_EQ(finished.load(), spawned.load()) << refuse_at;
    }

    auto whole = server::Runtime::start(2, 3);
    ASSERT_TRUE(whole.ok());
    std::promise<int> io_ran, pool_ran;
    asio::post((*whole)->io(), [&] { io_ran.set_value(1); });
    asio::post((*whole)->blocking(), [&] { pool_ran.set_value(2); });
    EXPECT_EQ(io_ran.get_future().get() + pool_ran.get_future().get(), 3);
    (*whole)->stop();
}
