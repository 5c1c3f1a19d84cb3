// The control server on a real socket: framing, the token check, limits, routes and shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/control/http.hpp"
#include "daemon/control/tests/control_fixture.hpp"
#include "engine/log.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/smb/tests/ntlm_logon.hpp"

namespace brantel_control_test {
namespace {

// Drives the control API over loopback connections and compares statuses, heads and bodies, byte
// for byte where the reply is fixed. Tests built on the ControlServer fixture use raw() to send
// bytes exactly as written, while request() and curl() build a whole request and supply the token
// unless told not to. Other tests call bind_on, control_addr and start directly, and the last one
// runs an SMB server on the same runtime. The address variable belongs to the whole process, so
// each test that sets it also unsets it. The last test shares held, release and a hook on
// Connection with the SMB threads.
constexpr std::string_view kNotFoundBody =
    R"({"error":"not_found","detail":"the control API v1 serves GET /health, /status, /destinations, /adoption and POST /rotate-password, /adoption/confirm, /adoption/dismiss, /adoption/unbind, /tools, /index/refresh"})";

TEST(ControlServer, HealthNeedsNoTokenAndAnswersNoContent) {
    ControlServer server;
    ASSERT_NE(server.port(), 0);
    // The whole reply is compared, so an added header, a changed order or a stray body byte fails
    // the test. The same text is expected with a query string, which must not affect the route
    // match.
    const std::string expected =
        "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    EXPECT_EQ(server.raw("GET /health HTTP/1.1\r\n\r\n"), expected);
    EXPECT_EQ(server.raw("GET /health?probe=1 HTTP/1.1\r\n\r\n"), expected);
    EXPECT_EQ(server.request("GET", "/health").status, 204);
    auto c = server.curl("GET", "/health", {}, false);
    EXPECT_EQ(c.status, 204);
    EXPECT_EQ(c.body, "");
}

TEST(ControlServer, StatusNeedsTheToken) {
    ControlServer server;
    brantel_engine::log::CaptureForTest logs;
    auto refused = server.request("GET", "/status", {}, "");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.head.find("HTTP/1.1 403 Status\r\n"), std::string::npos);
    EXPECT_EQ(refused.body, brantel_daemon::control::http::kForbiddenBody);
    // Comparing with the constant alone would follow any edit made to it; the length pins the text
    // itself.
    EXPECT_EQ(refused.body.size(), 86u);
    // The expected text stops at the colon because the peer's port differs from run to run.
    EXPECT_TRUE(logs.contains("brantel: refusing mutating control call from 127.0.0.1:"));
    EXPECT_EQ(server.curl("GET", "/status", {}, false).status, 403);

    auto ok = server.curl("GET", "/status");
    ASSERT_EQ(ok.status, 200);
    // The uptime changes between runs, so the body is matched on both sides of that number and the
    // number itself is left unchecked.
    EXPECT_TRUE(ok.body.starts_with(
        R"({"version":"1.0.0","smb_user":"timemachine","control_api":1,"uptime_secs":)"))
        << ok.body;
    EXPECT_TRUE(ok.body.ends_with(
        R"(,"listener":{"port":4450,"shares":["BrantelTM"]},"connection":"unreachable","last_backup":null,"durability":{"acked_bytes":0,"durable_bytes":0,"waiting_files":0,"waiting_bytes":0},"r2_backing":false})"))
        << ok.body;
}

TEST(ControlServer, OnlyTheExactTokenIsAdmitted) {
    ControlServer server;
    const std::string token(kToken);
    // The header name matches in any letter case and blanks around the value are dropped, but the
    // value must match in full. The last case has the right length and wrong characters, so a
    // check of the length alone would not pass.
    struct Case {
        std::string header;
        int status;
    } cases[] = {
        {"X-Brantel-Token: " + token, 200},
        {"x-brantel-token:   " + token + "  ", 200},
        {"X-BRANTEL-TOKEN: " + token, 200},
        {"X-Brantel-Token: " + token.substr(0, token.size() - 1), 403},  // a prefix
        {"X-Brantel-Token: " + token + "0", 403},                        // one character more
        {"X-Brantel-Token: " + token.substr(0, 16), 403},
        {"X-Brantel-Token: ", 403},
        {"X-Brantel-Token: " + std::string(token.size(), 'f'), 403},
    };
    for (const auto& c : cases) {
        // Sent with raw() so that the case and spacing of each header line reach the server
        // unchanged.
        auto r = parse_reply(server.raw("GET /destinations HTTP/1.1\r\n" + c.header + "\r\n\r\n"));
        EXPECT_EQ(r.status, c.status) << c.header;
    }
    // Only the first occurrence counts.
    auto twice =
        parse_reply(server.raw("GET /destinations HTTP/1.1\r\nX-Brantel-Token: wrong\r\n"
                               "X-Brantel-Token: " +
                               token + "\r\n\r\n"));
    // The correct token on the second line does not rescue the request, so a server that took the
    // last line or any matching one would fail here.
    EXPECT_EQ(twice.status, 403);
}

TEST(ControlServer, NoExpectedTokenRefusesEverythingButHealth) {
    ControlServer server(StorageSummary{}, [](ControlState& s) { s.token_cache.reset(); });
    // This call sends the usual token and the next sends none. Both are refused, so an absent
    // expected token never counts as a match, not even for an empty one.
    EXPECT_EQ(server.request("GET", "/status").status, 403);
    EXPECT_EQ(server.request("GET", "/status", {}, "").status, 403);
    EXPECT_EQ(server.request("GET", "/health", {}, "").status, 204);
}

TEST(ControlServer, UnknownRoutesAndMethods) {
    ControlServer server;
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"POST", "/health", 404},
        {"PUT", "/status", 404},
        {"HEAD", "/health", 404},
        {"GET", "/Health", 404},
        {"GET", "/status/", 404},
        {"GET", "/destinations/", 404},
        {"get", "/status", 404},
        {"PATCH", "/index/refresh", 404},
        {"PUT", "/tools", 404},
        {"DELETE", "/tools", 404},
        {"POST", "/destinations//verify", 404},
        {"POST", "/destinations/x/verify/", 404},
        {"OPTIONS", "/status", 404},
        {"GET", "/nowhere", 404},
    };
    // Each request carries the valid token, so the 404 comes from routing and not from the token
    // check. Paths and methods are matched exactly: a trailing slash, another letter case or an
    // empty id finds no route.
    for (const auto& c : cases) {
        auto r = server.request(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, kNotFoundBody) << c.method << " " << c.path;
    }
    EXPECT_NE(server.request("GET", "/nowhere").head.find("HTTP/1.1 404 Not Found\r\n"),
              std::string::npos);
    // Only GET on the two POST-only paths gets a 405 that names the right method; the table above
    // shows PUT, DELETE and PATCH on them ending in the plain 404.
    auto tools = server.request("GET", "/tools");
    EXPECT_EQ(tools.status, 405);
    EXPECT_EQ(
        tools.body,
        R"({"error":"method_not_allowed","detail":"the tool surface answers POST /tools only"})");
    auto refresh = server.request("GET", "/index/refresh");
    EXPECT_EQ(refresh.status, 405);
    EXPECT_EQ(
        refresh.body,
        R"({"error":"method_not_allowed","detail":"the index refresh answers POST /index/refresh only"})");
    // A lower-case method is not exempt from the token either.
    EXPECT_EQ(server.request("get", "/health", {}, "").status, 403);
}

TEST(ControlServer, HeadOrBodyOverTheLimitsIsRefused) {
    ControlServer server;
    // A head that never ends within the cap.
    std::string huge = "GET /status HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) + "\r\n";
    while (huge.size() < 80000) huge += "X-Filler: " + std::string(100, 'a') + "\r\n";
    // The filler lines pass 80000 bytes without the blank line that ends a head, so the reply has
    // to come from the size limit and not from a parsed request.
    auto head = parse_reply(server.raw(huge));
    EXPECT_EQ(head.status, 431);
    EXPECT_EQ(head.body, brantel_daemon::control::http::kHeadTooLargeBody);

    // A declared body over the cap is refused before it is read.
    auto declared =
        server.raw("PUT /destinations/x HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) +
                   "\r\nContent-Length: 100000\r\n\r\n{");
    // Only one of the 100000 declared bytes is sent. A server that waited for the rest before
    // checking the limit could not give this answer.
    EXPECT_EQ(parse_reply(declared).status, 413);
    EXPECT_EQ(parse_reply(declared).body, brantel_daemon::control::http::kBodyTooLargeBody);
    // Here the body really is sent: 17 + 20000 + 6 = 20023 bytes, above the 16384 that the next
    // case shows to be accepted.
    auto sent = server.curl("PUT", "/destinations/x",
                            "{\"quota_bytes\":1," + std::string(20000, ' ') + "\"a\":1}");
    EXPECT_EQ(sent.status, 413);

    // At the cap the body is read whole.
    std::string at_cap = "{\"quota_bytes\":-1" + std::string(16384 - 18, ' ') + "}";
    // The text around the padding is 17 characters before it and one brace after it, hence the 18
    // subtracted. This check catches a change to the JSON that forgets to adjust that number.
    ASSERT_EQ(at_cap.size(), 16384u);
    // The 400 in place of a 413 shows that a body of exactly 16384 bytes passes the size limit and
    // is refused on other grounds.
    EXPECT_EQ(server.request("PUT", "/destinations/x", at_cap).status, 400);
}

TEST(ControlServer, ContentLengthDeclarations) {
    ControlServer server;
    const std::string token = "X-Brantel-Token: " + std::string(kToken) + "\r\n";
    // "+12" declares 12; "-1" and "12abc" are skipped for the later valid line.
    auto r = parse_reply(server.raw("PUT /destinations/ HTTP/1.1\r\n" + token +
                                    "Content-Length: 12abc\r\nContent-Length: -1\r\n"
                                    "Content-Length: +2\r\n\r\n{}"));
    // The declared 2 matches the two bytes "{}". The path has an empty id, so this 400 is the
    // route's own refusal and proves that the request got past the framing.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              R"({"error":"bad_request","detail":"PUT a JSON spec to /destinations/<id>"})");
}

TEST(ControlServer, ASilentPeerDoesNotHoldUpOthers) {
    ControlServer server;
    // This connection sends the first eight bytes of a request and then stays open. A server that
    // finished one connection before reading the next would leave the health request below without
    // an answer.
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /sta", 8, MSG_NOSIGNAL);
    EXPECT_EQ(server.request("GET", "/health").status, 204);
    ::close(fd);
}

TEST(ControlServer, ManyConnectionsAtOnceAreAllServed) {
    ControlServer server;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Three times kMaxConnections clients run at once, so those above the limit have to be served
    // in their turn; one dropped or refused connection makes the final count fall short.
    for (int i = 0; i < 3 * static_cast<int>(kMaxConnections); ++i)
        threads.emplace_back([&] {
            if (server.request("GET", "/destinations").status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 3 * static_cast<int>(kMaxConnections));
}

TEST(ControlServer, ShutdownEndsTheAcceptLoopAndReleasesThePort) {
    ControlServer server;
    // The signal is fetched inside with() and triggered only after with() has returned.
    server.state()->with([](ControlState& s) { return s.shutdown; })->trigger();
    // The bounded wait turns an accept loop that never ends into a failure instead of a hung test,
    // and it keeps get() below from blocking.
    ASSERT_EQ(server.ended().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(server.ended().get());
    // An empty reply means that nothing answers on the port any more.
    EXPECT_EQ(server.raw("GET /health HTTP/1.1\r\n\r\n"), "");
}

TEST(ControlServer, BindOnReportsTheRealPortAndBadAddresses) {
    brantel_engine::server::Runtime rt(1, 1);
    // Port 0 lets the system pick a free port, so the listener has to report the port it really
    // got.
    auto l = bind_on(rt.io(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    EXPECT_NE(l->local.port(), 0);
    EXPECT_EQ(l->local.address().to_string(), "127.0.0.1");
    // The first listener is still open in l, so a second bind to the same port must fail.
    auto taken = bind_on(rt.io(), "127.0.0.1:" + std::to_string(l->local.port()));
    EXPECT_FALSE(taken.ok());
    auto none = bind_on(rt.io(), "");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "could not resolve to any address");
    // An address without a port is refused; no default port is filled in.
    EXPECT_FALSE(bind_on(rt.io(), "127.0.0.1").ok());
}

TEST(ControlServer, ControlAddrTakesTheVariableAsGiven) {
    ::unsetenv(kAddressVariable);
    EXPECT_EQ(control_addr(), "127.0.0.1:4280");
    ::setenv(kAddressVariable, "", 1);
    // Set but empty differs from unset: the empty string is returned, and the default is not used
    // in its place.
    EXPECT_EQ(control_addr(), "");
    ::setenv(kAddressVariable, "127.0.0.1:0", 1);
    EXPECT_EQ(control_addr(), "127.0.0.1:0");
    ::setenv(kAddressVariable, "\xff:1", 1);
    // The byte 0xFF cannot occur in UTF-8, so this value is treated like an unset variable and the
    // default address comes back.
    EXPECT_EQ(control_addr(), "127.0.0.1:4280");
    ::unsetenv(kAddressVariable);
}

}  // namespace
}  // namespace brantel_control_test

namespace brantel_control_test {
namespace {

TEST(ControlServer, StartBindsTheConfiguredAddressAndServesUntilShutdown) {
    brantel_test::TempDir dir;
    brantel_test::spit(dir.path() / "control-token", std::string(kToken));
    ::chmod((dir.path() / "control-token").c_str(), 0600);
    brantel_engine::server::Runtime rt(2, 2);
    auto state = share(ControlState::make("127.0.0.1:445", {"BrantelTM"}, {}, dir.path(), "tm"));
    brantel_engine::log::CaptureForTest logs;
    ::setenv(kAddressVariable, "127.0.0.1:0", 1);
    // The variable is set only around this call, so start has to read it before returning. With
    // port 0 configured, the port to connect to is known only from the result.
    auto bound = start(rt, state);
    ::unsetenv(kAddressVariable);
    ASSERT_TRUE(bound.ok());
    EXPECT_TRUE(
        logs.contains("brantel: control API on 127.0.0.1:" + std::to_string(bound->port())));

    int fd = connect_loopback(bound->port());
    ASSERT_GE(fd, 0);
    const std::string req = "GET /health HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[256];
    // MSG_WAITALL keeps reading until the buffer is full or the peer closes. The health reply is
    // 97 bytes, less than the 256 here, so the call returns when the server closes the connection.
    auto n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    ::close(fd);
    // A failed recv returns -1; mapping it to length 0 makes the check fail cleanly instead of
    // building a string with a huge length.
    EXPECT_TRUE(
        std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).starts_with("HTTP/1.1 204 "));

    ::setenv(kAddressVariable, "not an address", 1);
    // The second start shares the state of the server already running. It must report the failure
    // both in its result and in the log, with the address as it was given.
    auto refused = start(rt, state);
    ::unsetenv(kAddressVariable);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(logs.contains("brantel: control API not started on not an address: "));
    // Ends the server from the first start, which is still running on rt.
    state->with([](ControlState& s) { return s.shutdown; })->trigger();
}

}  // namespace
}  // namespace brantel_control_test

namespace brantel_control_test {
namespace {

// SMB commands held on their threads until `release`; how many are held.
std::mutex held_mutex;
// Signals in both directions: hold() tells the test that one more command is held, and the test
// tells the held threads that they may go on.
std::condition_variable held_changed;
int held = 0;
bool release = false;

// Runs on the thread that handles the SMB command and blocks it there. Commands other than ECHO
// return at once, so the peers can still negotiate while the hook is installed.
void hold(const brantel_engine::smb2::Header& header) {
    if (header.command != brantel_engine::smb2::command::echo) return;
    std::unique_lock lock(held_mutex);
    ++held;
    held_changed.notify_all();
    // The predicate is checked before sleeping and after each wake-up, so an ECHO that arrives
    // after release was set passes straight through and a spurious wake-up does not free a thread.
    held_changed.wait(lock, [] { return release; });
    --held;
}

// The control interface answers while peers' SMB commands hold every thread of the pool that
// runs them, and more wait for one: its routes run on threads of their own.
TEST(ControlServer, StatusIsAnsweredWhileEverySmbThreadIsHeld) {
    brantel_test::TempDir dir;
    brantel_test::spit(dir.path() / "control-token", std::string(kToken));
    ::chmod((dir.path() / "control-token").c_str(), 0600);
    brantel_engine::server::Runtime rt(2, 2);  // two threads run SMB commands
    auto smb_config = brantel_test::test_config();
    // The peers negotiate but never log on, and the waits below may last minutes, so the logon
    // deadline is set well beyond them.
    smb_config.logon_deadline = std::chrono::minutes(10);
    auto bound_smb = brantel_engine::server::Server::bind(rt.io(), "127.0.0.1:0", smb_config);
    ASSERT_TRUE(bound_smb.ok());
    // Read now because the server object is moved into serve() below.
    const auto smb_port = bound_smb->local_endpoint().port();
    auto smb_shutdown = std::make_shared<brantel_engine::server::ShutdownSignal>();
    std::promise<void> smb_ended;
    asio::co_spawn(rt.io(), brantel_engine::server::Server::serve(std::move(*bound_smb), smb_shutdown, rt.blocking()),
                   [&smb_ended](std::exception_ptr, brantel_engine::Result<void, IoError>) { smb_ended.set_value(); });
    {
        std::lock_guard lock(held_mutex);
        // The counters are globals, so a repeated run in the same process would otherwise start
        // with release still true and hold nothing.
        held = 0;
        release = false;
    }
    brantel_engine::connection::Connection::set_member_seam_for_test(hold);

    // Four peers' ECHOs: two hold the threads, two wait for them.
    std::vector<std::unique_ptr<brantel_test::RawClient>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<brantel_test::RawClient>(smb_port));
        peers.back()->send_frame(brantel_test::negotiate_request({0x0311}, std::vector<std::uint16_t>{1}));
        // Each peer's negotiation is finished before any ECHO is sent, so none of them has to
        // compete with the held commands.
        ASSERT_TRUE(peers.back()->recv_frame(60000).has_value());
    }
    for (auto& peer : peers)
        peer->send_frame(brantel_test::encode({.command = brantel_engine::smb2::command::echo, .message_id = 9}));
    {
        std::unique_lock lock(held_mutex);
        // Two is the size of the pool, so from here on no thread is left for SMB commands and the
        // other two ECHOs cannot run.
        ASSERT_TRUE(held_changed.wait_for(lock, std::chrono::seconds(120), [] { return held == 2; }));
    }

    auto state = share(ControlState::make("127.0.0.1:445", {"BrantelTM"}, {}, dir.path(), "tm"));
    ::setenv(kAddressVariable, "127.0.0.1:0", 1);
    // Starts on the same runtime as the SMB server; on a runtime of its own the test would prove
    // nothing about shared threads.
    auto control = start(rt, state);
    ::unsetenv(kAddressVariable);
    ASSERT_TRUE(control.ok());
    // GET /status, its answer waited for at most a generous while: a control interface that
    // waits behind the held commands answers only once they are released.
    int fd = connect_loopback(control->port());
    ASSERT_GE(fd, 0);
    const std::string req =
        "GET /status HTTP/1.1\r\nX-Brantel-Token: " + std::string(kToken) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    const int status = status_within(fd, 60000);
    ::close(fd);
    int still_held = 0;
    {
        std::lock_guard lock(held_mutex);
        // The count is read under the same lock that sets release, so it shows how many threads
        // were still blocked when the status answer had already arrived.
        still_held = held;
        release = true;
        held_changed.notify_all();
    }
    EXPECT_EQ(status, 200) << "0: no answer within 60 s";
    EXPECT_EQ(still_held, 2);

    // The held commands are answered once released.
    for (auto& peer : peers) EXPECT_TRUE(peer->recv_frame(120000).has_value());
    // Removed only after all four replies are in, when no ECHO still has to pass through the hook.
    brantel_engine::connection::Connection::set_member_seam_for_test(nullptr);
    state->with([](ControlState& s) { return s.shutdown; })->trigger();
    smb_shutdown->trigger();
    // Lets the serve coroutine finish before the runtime stops, since its completion handler
    // refers to the local promise.
    smb_ended.get_future().wait_for(std::chrono::seconds(30));
    rt.stop();
}

}  // namespace
}  // namespace brantel_control_test
