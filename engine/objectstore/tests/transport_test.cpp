#include "engine/objectstore/transport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/listeners.hpp"
#include "tests/support/scripted_http.hpp"

using namespace brantel_engine;
using brantel_test::Action;
using brantel_test::closed_port;
using brantel_test::ScriptedHttp;

namespace {

r2::WireRequest request_to(const ScriptedHttp& server, std::string method,
                           std::string path = "/b/k", std::string body = {}) {
    r2::WireRequest r;
    r.method = std::move(method);
    r.url = server.endpoint() + path;
    r.headers = {{"host", "127.0.0.1:" + std::to_string(server.port())},
                 {"x-amz-date", "20240102T030405Z"}};
    r.body = r2::make_body(wire::Bytes(body.begin(), body.end()));
    return r;
}

std::string text(const wire::Bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(HttpsTransport, ErrorStatusesAreResponses) {
    ScriptedHttp server(
        {Action::reply(404, "<Error><Code>NoSuchKey</Code></Error>", {{"X-Amz-Request-Id", "r1"}}),
         Action::reply(500, "boom")});
    transport::HttpsTransport t;
    EXPECT_EQ(t.describe(), "HttpsTransport");
    auto a = t.exchange(request_to(server, "GET"));
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(text(a->body), "<Error><Code>NoSuchKey</Code></Error>");
    ASSERT_NE(r2::find_header(a->headers, "x-amz-request-id"), nullptr);
    EXPECT_EQ(*r2::find_header(a->headers, "x-amz-request-id"), "r1");
    for (const auto& [name, value] : a->headers)
        EXPECT_EQ(name, [&] {
            std::string l = name;
            for (auto& c : l) c = static_cast<char>(std::tolower(c));
            return l;
        }()) << "header names come back in lower case";
    auto b = t.exchange(request_to(server, "GET"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->status, 500);
    EXPECT_EQ(text(b->body), "boom");
}

TEST(HttpsTransport, SendsHeadersAndBodiesAsGiven) {
    ScriptedHttp server;
    server.set_default(Action::reply(200, "ok"));
    transport::HttpsTransport t;
    for (const char* method : {"PUT", "POST", "GET", "HEAD", "DELETE"}) {
        auto r = t.exchange(request_to(server, method, "/b/k?uploads=", "payload"));
        ASSERT_TRUE(r.ok()) << method << ": " << r.error().text();
        EXPECT_EQ(r->status, 200);
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& r : seen) {
        SCOPED_TRACE(r.method);
        EXPECT_EQ(r.target, "/b/k?uploads=");
        EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(r.header("x-amz-date"), "20240102T030405Z");
        EXPECT_FALSE(r.has_header("content-type"));
        EXPECT_FALSE(r.has_header("expect"));
        bool sends_body = r.method == "PUT" || r.method == "POST";
        EXPECT_EQ(r.body, sends_body ? "payload" : "");
    }
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[1].method, "POST");
}

TEST(HttpsTransport, BodyLimitIsTenMebibytes) {
    const std::size_t limit = 10485760;
    ScriptedHttp server({Action::reply(200, std::string(limit, 'x')),
                         Action::reply(200, std::string(limit + 1, 'y'))});
    transport::HttpsTransport t;
    auto at_limit = t.exchange(request_to(server, "GET"));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
    EXPECT_EQ(at_limit->body.size(), limit);
    auto over = t.exchange(request_to(server, "GET"));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, r2::StorageError::Kind::Severed);
    EXPECT_EQ(over.error().text(),
              "transport severed mid-exchange: response body larger than 10485760 bytes");
}

// A body sink takes the body piece by piece instead of the response; the body bound still holds,
// and a sink that answers false stops the exchange.
TEST(HttpsTransport, ABodySinkTakesTheBodyAsItArrives) {
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
    ScriptedHttp server(
        {Action::reply(200, body), Action::reply(200, body), Action::reply(200, body)});
    transport::HttpsTransport t;
    std::string taken;
    int pieces = 0;
    transport::ExchangeOptions options;
    options.body_sink = [&](std::span<const std::uint8_t> piece) {
        ++pieces;
        taken.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    auto whole = t.exchange_with(request_to(server, "GET"), options);
    ASSERT_TRUE(whole.ok()) << whole.error().error.text();
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body.empty());
    EXPECT_EQ(taken, body);
    EXPECT_GT(pieces, 1);

    taken.clear();
    options.max_body = body.size() - 1;
    auto over = t.exchange_with(request_to(server, "GET"), options);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, transport::ExchangeFailure::Kind::too_large);
    EXPECT_LT(taken.size(), body.size());

    taken.clear();
    options.max_body.reset();
    options.body_sink = [&](std::span<const std::uint8_t> piece) {
        taken.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return false;
    };
    auto stopped = t.exchange_with(request_to(server, "GET"), options);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, transport::ExchangeFailure::Kind::cancelled)
        << stopped.error().error.text();
    EXPECT_LT(taken.size(), body.size());
}

TEST(HttpsTransport, FailureKinds) {
    ScriptedHttp server({Action::close_silently(), Action::cut_body(200, "part", 100)});
    transport::HttpsTransport t;

    auto patch = t.exchange(request_to(server, "PATCH"));
    ASSERT_FALSE(patch.ok());
    EXPECT_EQ(patch.error().kind, r2::StorageError::Kind::Transport);
    EXPECT_EQ(patch.error().text(), "transport failed: unsupported HTTP method PATCH");

    auto silent = t.exchange(request_to(server, "GET"));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().kind, r2::StorageError::Kind::Transport) << silent.error().text();

    auto cut = t.exchange(request_to(server, "GET"));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, r2::StorageError::Kind::Severed) << cut.error().text();

    EXPECT_EQ(server.requests().size(), 2u) << "PATCH never reached the network";

    r2::WireRequest refused;
    refused.method = "GET";
    refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/b/k";
    refused.body = r2::empty_body();
    auto no_server = t.exchange(refused);
    ASSERT_FALSE(no_server.ok());
    EXPECT_EQ(no_server.error().kind, r2::StorageError::Kind::Transport);
    EXPECT_TRUE(no_server.error().text().starts_with("transport failed: "))
        << no_server.error().text();
}

TEST(HttpsTransport, RepeatedHeaderValuesStaySeparate) {
    ScriptedHttp server(
        {Action::reply(200, "", {{"X-Multi", "one"}, {"X-Multi", "two"}, {"ETag", "\"e\xff\""}})});
    transport::HttpsTransport t;
    auto r = t.exchange(request_to(server, "GET"));
    ASSERT_TRUE(r.ok());
    std::vector<std::string> values;
    for (const auto& [n, v] : r->headers)
        if (n == "x-multi") values.push_back(v);
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(*r2::find_header(r->headers, "etag"), "\"e\xEF\xBF\xBD\"")
        << "invalid UTF-8 is replaced";
}

// Only http and https are spoken; other schemes fail before any traffic.
TEST(HttpsTransport, OnlyHttpSchemes) {
    transport::HttpsTransport t;
    r2::WireRequest r;
    r.method = "GET";
    r.url = "file:///etc/hostname";
    r.body = r2::empty_body();
    auto out = t.exchange(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, r2::StorageError::Kind::Transport);
}

TEST(HttpsTransport, RuntimeMark) {
    EXPECT_FALSE(transport::inside_multi_threaded_runtime());
    {
        transport::RuntimeWorkerMark mark(true);
        EXPECT_TRUE(transport::inside_multi_threaded_runtime());
        {
            transport::RuntimeWorkerMark inner(false);
            EXPECT_FALSE(transport::inside_multi_threaded_runtime());
        }
        EXPECT_TRUE(transport::inside_multi_threaded_runtime());
    }
    EXPECT_FALSE(transport::inside_multi_threaded_runtime());
}

// Certificate checks are always on: a server with a self-signed certificate is refused before
// any request is sent. The TLS peer is openssl's own test server on a free loopback port.
TEST(HttpsTransport, RefusesAnUntrustedCertificate) {
    const std::string dir = ::testing::TempDir() + "/tls-" + std::to_string(getpid());
    const std::string make =
        "mkdir -p " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir + "/k.pem -out " + dir + "/c.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::uint16_t port = closed_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
              (dir + "/c.pem").c_str(), "-key", (dir + "/k.pem").c_str(), "-www", "-quiet",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) break;
        usleep(50000);
    }
    transport::HttpsTransport t;
    r2::WireRequest r;
    r.method = "GET";
    r.url = "https://" + accept + "/b/k";
    r.body = r2::empty_body();
    auto out = t.exchange(r);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, r2::StorageError::Kind::Transport);
    EXPECT_NE(out.error().message.find("certificate"), std::string::npos) << out.error().text();
}
