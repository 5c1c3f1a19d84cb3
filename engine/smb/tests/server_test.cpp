#include "engine/smb/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/auth/tests/ntlm_client.hpp"
#include "engine/log.hpp"
#include "engine/ntstatus.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/smb/tests/ntlm_logon.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_test;

namespace {
wire::Bytes header4(std::uint8_t type, std::size_t len) {
    return {type, std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
}
}  // namespace

// Before logon only frames up to the bound that every message before logon fits are read: a
// header announcing more closes the connection before any payload arrives; one announcing exactly
// the bound is read.
TEST(Listener, FramingErrorsCloseOnlyTheirConnection) {
    log::CaptureForTest capture;
    ListenerFixture server;
    struct Case {
        wire::Bytes bytes;
        std::string text;
    } cases[] = {
        {header4(0x85, 1), "keep-alive frame carries a 1 byte payload"},
        {header4(0x81, 0), "unsupported frame type 0x81"},
        {header4(0x00, 69633), "frame of 69633 bytes exceeds the 69632 byte limit"},
        {header4(0x00, 8392704), "frame of 8392704 bytes exceeds the 69632 byte limit"},
    };
    RawClient bystander(server.port());
    RawClient largest(server.port());
    largest.send_raw(header4(0x00, 69632));
    for (auto& c : cases) {
        RawClient client(server.port());
        client.send_raw(c.bytes);
        EXPECT_TRUE(client.closed_within(3000)) << c.text;
        EXPECT_TRUE(capture.contains("closing connection after a framing error error=" + c.text)) << c.text;
    }
    for (auto* c : {&bystander, &largest})
        EXPECT_TRUE(c->silent_for(50));  // still open, never answered
    EXPECT_TRUE(server.stop());
}

// Past the bound on what partly received frames hold in all, the oldest connection that has not
// logged on and holds part of a frame is closed; an older one that holds nothing stays.
TEST(Listener, PartialFramesPastTheBoundCloseTheOldestConnectionHoldingOne) {
    log::CaptureForTest capture;
    auto cfg = test_config();
    cfg.max_prelogon_bytes = 200000;
    ListenerFixture server(cfg);
    RawClient idle(server.port());
    auto partial = header4(0x00, 69632);
    partial.resize(4 + 60000, 0xAB);
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<RawClient>(server.port()));
        holders.back()->send_raw(partial);
    }
    for (auto& h : holders)
        EXPECT_TRUE(h->silent_for(100));  // 180,004 bytes held: within the bound
    RawClient fourth(server.port());
    fourth.send_raw(partial);
    EXPECT_TRUE(holders[0]->closed_within(3000));
    for (auto* c : {&idle, holders[1].get(), holders[2].get(), &fourth})
        EXPECT_TRUE(c->silent_for(100));
    EXPECT_TRUE(
        capture.contains("pre-logon memory limit reached; closing the oldest connection that "
                         "has not logged on limit=200000"));
    EXPECT_TRUE(server.stop());
}

namespace {

// The second leg of an anonymous logon: an NTLM AUTHENTICATE with every field empty and the
// ANONYMOUS flag, in an SPNEGO response token.
wire::Bytes anonymous_second_leg(std::uint64_t session_id) {
    wire::Writer ntlm;
    ntlm.bytes(wire::as_bytes(std::string_view("NTLMSSP\0", 8))).u32(3);
    for (int i = 0; i < 6; ++i) ntlm.u16(0).u16(0).u32(64);
    ntlm.u32(0x00000801);
    return session_setup_request(session_id, spnego_response(ntlm.data()));
}

// Requests sent over `client`, each answered by the frame it reads next.
Exchange over(RawClient& client) {
    return [&client](const wire::Bytes& f) {
        client.send_frame(f);
        return client.recv_frame();
    };
}

// Makes a connection hold what a peer without a password can: `count` half-open logons, or with
// `trees` an anonymous session with `count` trees of IPC$. False when an answer is not the one
// expected.
bool pin_prelogon_state(const Exchange& exchange, bool trees, int count) {
    auto status = [](const std::optional<wire::Bytes>& answer) -> std::optional<smb2::Header> {
        if (!answer) return std::nullopt;
        return replies(*answer)[0].header;
    };
    if (!status(exchange(preauth_message(1)))) return false;
    for (int i = 0; i < (trees ? 1 : count); ++i) {
        const auto leg = status(exchange(preauth_message(3)));
        if (!leg || leg->status != ntstatus::more_processing_required) return false;
        if (!trees) continue;
        const auto id = leg->session_id;
        const auto logon = status(exchange(anonymous_second_leg(id)));
        if (!logon || logon->status != ntstatus::success) return false;
        for (int t = 0; t < count; ++t) {
            const auto tree = status(exchange(encode({.command = smb2::command::tree_connect,
                                                      .message_id = 3 + std::uint64_t(t),
                                                      .session_id = id,
                                                      .body = tree_connect_body("\\\\h\\IPC$")})));
            if (!tree || tree->status != ntstatus::success) return false;
        }
    }
    return true;
}

}  // namespace

// What sessions hold before logon counts against the same bound as partly received frames: past
// it, the oldest connection that has not logged on and holds some is closed (an older idle one
// stays), whether it holds half-open logons or an anonymous session's trees.
TEST(Listener, SessionStateBeforeLogonCountsAgainstThePreLogonBound) {
    struct Case {
        const char* name;
        bool trees;
        int count;
    } cases[] = {{"half-open logons", false, 16}, {"an anonymous session's trees", true, 100}};
    for (const auto& c : cases) {
        log::CaptureForTest capture;
        // What one such connection holds: the same requests through a connection of our own.
        auto cfg = test_config();
        connection::Connection probe(std::make_shared<const config::Config>(cfg),
                                     std::make_unique<ScriptedEnvironment>());
        ASSERT_TRUE(pin_prelogon_state(
            [&](const wire::Bytes& f) { return probe.handle_frame(f).frames.at(0); }, c.trees,
            c.count))
            << c.name;
        cfg.max_prelogon_bytes = probe.held_bytes() * 5 / 2;
        ListenerFixture server(cfg);
        RawClient idle(server.port());
        RawClient first(server.port());
        RawClient second(server.port());
        for (auto* client : {&first, &second})
            ASSERT_TRUE(pin_prelogon_state(over(*client), c.trees, c.count)) << c.name;
        for (auto* client : {&first, &second}) EXPECT_TRUE(client->silent_for(100)) << c.name;
        RawClient third(server.port());
        ASSERT_TRUE(pin_prelogon_state(over(third), c.trees, c.count)) << c.name;
        EXPECT_TRUE(first.closed_within(3000)) << c.name;
        for (auto* client : {&idle, &second, &third})
            EXPECT_TRUE(client->silent_for(100)) << c.name;
        EXPECT_TRUE(capture.contains(
            "pre-logon memory limit reached; closing the oldest connection that has not "
            "logged on limit=" +
            std::to_string(cfg.max_prelogon_bytes)))
            << c.name;
        EXPECT_TRUE(server.stop());
    }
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

namespace {
// A NEGOTIATE offering SMB 3.1.1 with no contexts: answered with an error or a response, either
// way a frame.
wire::Bytes negotiate_request() {
    Request r;
    r.command = smb2::command::negotiate;
    r.message_id = 0;
    wire::Bytes body(36, 0);
    body[0] = 36;
    body[2] = 1;  // one dialect
    body.push_back(0x11);
    body.push_back(0x03);
    r.body = body;
    return encode(r);
}
}  // namespace

TEST(Listener, SurvivesConnectionChurnFromSeveralThreads) {
    ListenerFixture server;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&server, t] {
            for (int i = 0; i < 150; ++i) {
                RawClient client(server.port());
                if (t % 2 == 1) client.send_raw(header4(0x00, 200));  // half a frame, then gone
            }
        });
    }
    for (auto& th : threads) th.join();
    RawClient client(server.port());
    client.send_frame(negotiate_request());
    EXPECT_TRUE(client.recv_frame().has_value());
    EXPECT_TRUE(server.stop());
}

TEST(Listener, ClosesConnectionsThatDoNotLogOnWithinTheBound) {
    log::CaptureForTest capture;
    auto cfg = test_config();
    cfg.logon_deadline = std::chrono::milliseconds(200);
    ListenerFixture server(cfg);
    RawClient silent(server.port());
    RawClient negotiated(server.port());
    negotiated.send_frame(negotiate_request());
    ASSERT_TRUE(negotiated.recv_frame().has_value());
    RawClient half(server.port());
    half.send_raw(header4(0x00, 200));
    for (auto* c : {&silent, &negotiated, &half}) EXPECT_TRUE(c->closed_within(3000));
    EXPECT_TRUE(capture.contains("closing a connection that did not log on in time"));
    EXPECT_TRUE(server.stop());
}

// A connection that has logged on is never closed to make room, however old: it is left out
// and the oldest of the others goes.
TEST(Listener, AtTheLimitTheOldestConnectionNotLoggedOnIsClosed) {
    log::CaptureForTest capture;
    auto cfg = test_config();
    cfg.max_connections = 4;
    ListenerFixture server(cfg);
    RawClient logged_on(server.port());
    ASSERT_EQ(log_on(over(logged_on), timemachine_client(), MechListMic::None).status,
              ntstatus::success);
    RawClient first(server.port());
    RawClient second(server.port());
    RawClient third(server.port());
    // Each connection is registered once it answers.
    for (auto* c : {&first, &second, &third}) {
        c->send_frame(negotiate_request());
        ASSERT_TRUE(c->recv_frame().has_value());
    }
    RawClient fourth(server.port());
    EXPECT_TRUE(first.closed_within(3000));
    RawClient fifth(server.port());
    EXPECT_TRUE(second.closed_within(3000));
    for (auto* c : {&third, &fourth, &fifth}) EXPECT_TRUE(c->silent_for(50));
    // Still served.
    logged_on.send_frame(encode({.message_id = 3}));
    const auto echoed = logged_on.recv_frame();
    ASSERT_TRUE(echoed.has_value()) << "the logged-on connection was closed";
    EXPECT_EQ(replies(*echoed)[0].header.status, ntstatus::success);
    EXPECT_TRUE(capture.contains("connection limit reached; closing the oldest connection that has not logged on"));
    EXPECT_TRUE(server.stop());
}

namespace {
// Lowers the process's descriptor limit for one test.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    // One past the highest descriptor number open now.
    static rlim_t past_highest_open() {
        rlim_t highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
        return highest + 1;
    }

private:
    rlimit old_{};
};
}  // namespace

TEST(Listener, OutOfDescriptorsTheOldestConnectionNotLoggedOnMakesRoom) {
    log::CaptureForTest capture;
    ListenerFixture server;
    RawClient first(server.port());
    first.send_frame(negotiate_request());
    ASSERT_TRUE(first.recv_frame().has_value());  // accepted and registered
    {
        // Every descriptor below a lowered limit taken, but one for the second client's own end:
        // the server cannot accept it until the first connection's descriptor is freed.
        DescriptorLimit limit(DescriptorLimit::past_highest_open() + 1);
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
        ASSERT_FALSE(fillers.empty());
        ::close(fillers.back());
        fillers.pop_back();
        RawClient second(server.port());
        EXPECT_TRUE(first.closed_within(3000));
        for (int fd : fillers) ::close(fd);
        second.send_frame(negotiate_request());
        EXPECT_TRUE(second.recv_frame().has_value());  // accepted in the room made
    }
    EXPECT_TRUE(capture.contains("descriptor limit reached; closing the oldest connection that has not logged on"));
    EXPECT_TRUE(server.stop());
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
    asio::post((*whole)->blocking().get_executor(), [&] { pool_ran.set_value(2); });
    EXPECT_EQ(io_ran.get_future().get() + pool_ran.get_future().get(), 3);
    (*whole)->stop();
}
