// The redirect listener over real sockets on 127.0.0.1 port 18796: routing and its pages, the
// state table, heads that never complete, a trickling client, and that a finished flow leaves no
// thread or descriptor behind.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cerrno>
#include <future>

#include "app/connect/loopback_server.hpp"
#include "app/connect/tests/fixed_port/listener_client.hpp"
#include "app/connect/tests/shell_command.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;
using State = LoopbackServer::State;
using test::requestListener;

std::string page(int status) {
    return LoopbackServer::response(
        {status, status == 200 ? LoopbackServer::signedInPage : LoopbackServer::notFoundPage});
}

std::string get(const std::string& target, const std::string& method = "GET") {
    return requestListener(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(LoopbackServer, PagesAreExact) {
    EXPECT_EQ(LoopbackServer::notFoundPage.size(), 251u);
    EXPECT_EQ(LoopbackServer::signedInPage.size(), 401u);
    const std::string ok = page(200);
    EXPECT_TRUE(
        ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: 401\r\nConnection: close\r\n\r\n<!doctype html>"));
    EXPECT_TRUE(
        page(404).starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; "
                              "charset=utf-8\r\nContent-Length: 251\r\n"));
}

TEST(LoopbackServer, RoutesRequestsAndHoldsTheLatestCallback) {
    LoopbackServer server;
    EXPECT_EQ(get("/oauth/cloudflare/callback?code=1"), "no connection");
    ASSERT_TRUE(server.start("cloudflare").ok());
    struct Row {
        std::string head;
        std::string answer;
        State after;
    };
    const Row rows[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", page(404), State::listening},
        {"GET /oauth/digitalocean/callback?code=x&state=y HTTP/1.1\r\n\r\n", page(404),
         State::listening},
        {"GET /oauth/%63loudflare/callback?code=x HTTP/1.1\r\n\r\n", page(404), State::listening},
        {"GET /OAUTH/cloudflare/callback?code=x HTTP/1.1\r\n\r\n", page(404), State::listening},
        // Closed without an answer: no target, not UTF-8.
        {"GET\r\n\r\n", "", State::listening},
        {"\r\n\r\n", "", State::listening},
        {"GET /oauth/cloudflare/callback?\xff HTTP/1.1\r\n\r\n", "", State::listening},
        // Matched by prefix, with any method; the later of two callbacks wins.
        {"GET /oauth/cloudflare/callbackandmore HTTP/1.1\r\n\r\n", page(200), State::buffered},
        {"POST  /oauth/cloudflare/callback?code=abc&state=xyz HTTP/1.1\r\nContent-Length: "
         "0\r\n\r\n",
         page(200), State::buffered},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(requestListener(row.head), row.answer) << row.head;
        EXPECT_EQ(server.state(), row.after) << row.head;
    }
    const auto callback = server.awaitCallback(5s);
    ASSERT_TRUE(callback.ok());
    EXPECT_EQ(callback.value(),
              (LoopbackServer::Callback{"cloudflare", {{"code", "abc"}, {"state", "xyz"}}}));
    EXPECT_EQ(server.state(), State::finished);
    EXPECT_EQ(get("/oauth/cloudflare/callback?code=late"), "no connection");
}

TEST(LoopbackServer, AnswersTheWaiterThroughCurl) {
    LoopbackServer server;
    ASSERT_TRUE(server.start("cloudflare").ok());
    EXPECT_FALSE(server.acceptLoopParks());
    auto waiting = std::async(std::launch::async, [&] { return server.awaitCallback(30s); });
    const auto answer = test::shellCommand(
        "curl -s -i 'http://127.0.0.1:18796/oauth/cloudflare/callback?code=abc&state=xyz'");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, page(200));
    const auto callback = waiting.get();
    ASSERT_TRUE(callback.ok());
    EXPECT_EQ(callback.value().query.at("code"), "abc");
    EXPECT_EQ(server.state(), State::finished);
    EXPECT_GT(server.acceptLoopParks().value_or(0), 0);
}

TEST(LoopbackServer, HeadsAssembledOrDropped) {
    LoopbackServer server;
    ASSERT_TRUE(server.start("digitalocean").ok());

    // A head split over several reads is assembled.
    int fd = test::connectToListener();
    for (const char* part :
         {"GET /oauth/digi", "talocean/callback?code=", "c1 HTTP/1.1\r\n", "\r\n"}) {
        ::send(fd, part, strlen(part), MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(test::readToEnd(fd), page(200));
    ::close(fd);

    // 32 reads without the end of the head: closed without an answer. A connection accepted
    // just before, which has had one read fewer, is still open then: the close came from the
    // count, not from the time limit (which would have ended the earlier connection first).
    const int fewer = test::connectToListener();
    fd = test::connectToListener();
    ASSERT_GE(fewer, 0);
    ASSERT_GE(fd, 0);
    for (const int s : {fewer, fd}) {
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int sent = 0;
    bool closed = false, answered = false;
    while (!closed && !answered && sent < 4 * LoopbackServer::maxReads) {
        if (sent < LoopbackServer::maxReads - 1) ::send(fewer, "x", 1, MSG_NOSIGNAL);
        ::send(fd, "x", 1, MSG_NOSIGNAL);
        ++sent;
        std::this_thread::sleep_for(5ms);
        char c = 0;
        const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
        answered = r > 0;
        closed = r == 0 || (r < 0 && errno == ECONNRESET);
    }
    EXPECT_TRUE(closed) << "still open after " << sent << " one-byte reads";
    EXPECT_FALSE(answered);
    EXPECT_GE(sent, LoopbackServer::maxReads);
    char c = 0;
    EXPECT_EQ(::recv(fewer, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << "the connection with one read fewer was closed too";
    ::close(fewer);
    ::close(fd);

    // A peer on another loopback address than 127.0.0.1: closed without an answer.
    fd = test::connectToListener("127.0.0.2");
    ASSERT_GE(fd, 0);
    const std::string head = "GET /oauth/digitalocean/callback?code=z HTTP/1.1\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    EXPECT_EQ(test::readToEnd(fd), "");
    ::close(fd);
    EXPECT_EQ(server.awaitCallback(5s).value().query.at("code"), "c1");
}

TEST(LoopbackServer, QueryDecoding) {
    using Map = std::map<std::string, std::string>;
    const std::pair<std::string, Map> rows[] = {
        {"/cb?a=1&a=2", {{"a", "2"}}},
        {"/cb?flag", {{"flag", ""}}},
        {"/cb?x=1=2", {{"x", "1=2"}}},
        {"/cb?=v", {{"v", ""}}},
        {"/cb?k=", {{"k", ""}}},
        {"/cb?===", {}},
        {"/cb?q=a+b%20c", {{"q", "a b c"}}},
        {"/cb?q=%zz+", {{"q", "%zz+"}}},
        {"/cb?q=%4", {{"q", "%4"}}},
        {"/cb?q=%ff", {{"q", "%ff"}}},
        {"/cb?q=%C3%A9", {{"q", "\xc3\xa9"}}},
        {"/cb?&&", {}},
        {"/cb", {}},
        {"/cb?a=1?b=2", {{"a", "1?b=2"}}},
    };
    for (const auto& [target, expected] : rows)
        EXPECT_EQ(LoopbackServer::parseQuery(target), expected) << target;
}

TEST(LoopbackServer, StateTable) {
    const auto threads = test::entriesIn("/proc/self/task");
    const auto fds = test::entriesIn("/proc/self/fd");
    {
        LoopbackServer server;
        // Waiting with nothing started fails at once and leaves the listener finished.
        EXPECT_EQ(server.awaitCallback(30s).error(), LoopbackServer::Failure::cancelled);
        EXPECT_EQ(server.state(), State::finished);
        EXPECT_EQ(server.start("cloudflare").error(), LoopbackServer::StartError::busy);
        EXPECT_EQ(server.state(), State::idle);

        ASSERT_TRUE(server.start("cloudflare").ok());
        EXPECT_EQ(server.start("cloudflare").error(), LoopbackServer::StartError::busy);
        EXPECT_EQ(server.state(), State::listening);

        // A short span: timeout, finished; a connection accepted before still gets its answer.
        const auto parked = server.acceptLoopParks().value_or(0);
        const int early = test::connectToListener();
        // Accepted once the loop's wait has returned for it.
        for (int i = 0; i < 500 && server.acceptLoopParks().value_or(0) == parked; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.awaitCallback(50ms).error(), LoopbackServer::Failure::timeout);
        EXPECT_EQ(server.state(), State::finished);
        const std::string head = "GET /oauth/cloudflare/callback?code=1 HTTP/1.1\r\n\r\n";
        ::send(early, head.data(), head.size(), MSG_NOSIGNAL);
        EXPECT_EQ(test::readToEnd(early), page(404));
        ::close(early);

        // After a finished flow: busy once, then it binds.
        EXPECT_EQ(server.start("cloudflare").error(), LoopbackServer::StartError::busy);
        ASSERT_TRUE(server.start("cloudflare").ok());

        // Stop while waiting: cancelled, the port free at once, nothing left running.
        auto waiting = std::async(std::launch::async, [&] { return server.awaitCallback(60s); });
        std::this_thread::sleep_for(50ms);
        server.stop();
        EXPECT_EQ(waiting.get().error(), LoopbackServer::Failure::cancelled);
        EXPECT_EQ(server.state(), State::finished);
        LoopbackServer other;
        EXPECT_TRUE(other.start("x").ok());
        other.stop();
        EXPECT_TRUE(test::settlesTo(threads, fds + 0));
    }
    EXPECT_TRUE(test::settlesTo(threads, fds));
}

TEST(LoopbackServer, PortHeldElsewhereCannotBind) {
    // Another process listens on the port until its standard input closes.
    FILE* holder = popen(
        "exec /usr/bin/python3 -c \"import socket,sys\n"
        "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1',18796))\ns.listen(1)\nsys.stdin.read()\"",
        "w");
    ASSERT_NE(holder, nullptr);
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        const int fd = test::connectToListener();
        held = fd >= 0;
        if (held)
            ::close(fd);
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held);
    LoopbackServer server;
    EXPECT_EQ(server.start("cloudflare").error(), LoopbackServer::StartError::cannotBind);
    EXPECT_EQ(server.state(), State::idle);
    pclose(holder);
    EXPECT_TRUE(server.start("cloudflare").ok());
}

TEST(LoopbackServer, TricklingClientHoldsNothing) {
    LoopbackServer server;
    ASSERT_TRUE(server.start("cloudflare").ok());
    const int slow = test::connectToListener();
    ASSERT_GE(slow, 0);
    const auto accepted = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // One byte every 4 seconds, never the end of a head.
        for (int i = 0; i < 4 && !done; ++i) {
            ::send(slow, "G", 1, MSG_NOSIGNAL);
            for (int t = 0; t < 40 && !done; ++t) std::this_thread::sleep_for(100ms);
        }
    });
    auto waiting = std::async(std::launch::async, [&] { return server.awaitCallback(60s); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(get("/oauth/cloudflare/callback?code=real&state=s"), page(200));
    ASSERT_TRUE(waiting.get().ok());
    server.stop();
    // The slow connection is still open after the flow ended, and closes at its deadline.
    EXPECT_EQ(test::readToEnd(slow), "");
    const auto lasted = std::chrono::steady_clock::now() - accepted;
    EXPECT_GE(lasted, 4500ms);
    EXPECT_LT(lasted, 12s);
    done = true;
    trickle.join();
    ::close(slow);
}

}  // namespace
}  // namespace ConnectKit
