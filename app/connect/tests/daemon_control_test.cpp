// The daemon password rotation client against a scripted control server on 127.0.0.1: what
// counts as a serving daemon, when the password counts as changed, the bounded waits on a server
// that never answers or never accepts, and where the token may go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/control_env.hpp"
#include "app/connect/tests/scripted_control.hpp"
#include "app/kit/control_client.hpp"
#include "app/kit/listener_owner.hpp"
#include "tests/support/listeners.hpp"
#include "tests/support/scripted_server.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;
using test::ScriptedControl;
using Clock = std::chrono::steady_clock;
using M = ConnectionManager;

// Swaps the first occurrence of `from` in the good status for `to`. When `from` isn't found the
// good status comes back unchanged, so a row built on it would count as serving and its false
// expectation would fail the test instead of passing for nothing.
std::string statusWith(const std::string& from, const std::string& to) {
    std::string s = ScriptedControl::goodStatus();
    const size_t at = s.find(from);
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(DaemonControl, WhatCountsAsServing) {
    struct Case {
        const char* name;
        ScriptedControl::Answer health;
        ScriptedControl::Answer status;
        bool serving;
    };
    const std::string good = ScriptedControl::goodStatus();
    // Each row that isn't serving breaks one thing and keeps the rest good, so a failure points at
    // a single rule. The health code isn't judged as success in general: 404 passes and 200
    // doesn't.
    const Case cases[] = {
        {"204 and a good status", {204, ""}, {200, good}, true},
        {"404 and a good status", {404, ""}, {200, good}, true},
        {"health 200", {200, ""}, {200, good}, false},
        {"health 500", {500, ""}, {200, good}, false},
        {"status 403", {204, ""}, {403, R"({"error":"forbidden"})"}, false},
        {"control_api 0",
         {204, ""},
         {200, statusWith(R"("control_api":1)", R"("control_api":0)")},
         false},
        {"empty smb_user", {204, ""}, {200, statusWith(R"("timemachine")", R"("")")}, false},
        {"a share that is a number",
         {204, ""},
         {200, statusWith(R"(["BrantelTM"])", "[7]")},
         false},
        {"no durable_bytes", {204, ""}, {200, statusWith(R"(,"durable_bytes":0)", "")}, false},
        {"not JSON", {204, ""}, {200, "<html>"}, false},
    };
    // A new server and environment for each row, so the request list holds only what this row
    // caused.
    for (const auto& c : cases) {
        ScriptedControl server;
        test::ControlEnvironment env(server.address());
        server.answer("/health", c.health);
        server.answer("/status", c.status);
        EXPECT_EQ(M::daemonIsServing(), c.serving) << c.name;
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_EQ(requests[0].target, "/health");
        // The health check goes out before anything is known about the peer, so it must not carry
        // the token even though one is available for the status request.
        EXPECT_FALSE(requests[0].header("X-Brantel-Token").has_value()) << c.name;
        // A row with a refused health answer may stop after one request, so the second is looked
        // at only when it was sent.
        if (requests.size() > 1) {
            EXPECT_EQ(requests[1].method, "GET");
            EXPECT_EQ(requests[1].target, "/status");
            EXPECT_EQ(requests[1].header("X-Brantel-Token"), test::ControlEnvironment::kToken);
        }
    }
}

TEST(DaemonControl, StatusShapes) {
    EXPECT_TRUE(M::isDaemonStatus(ScriptedControl::goodStatus()));
    // The two byte counts must be present but may have other types: null and "?" pass here, while
    // a status without durable_bytes is refused in the table above. A control_api of 2 and an
    // empty share list pass too.
    EXPECT_TRUE(M::isDaemonStatus(
        R"({"version":"x","control_api":2,"smb_user":"u","listener":{"port":1,"shares":[]},)"
        R"("durability":{"acked_bytes":null,"durable_bytes":"?"}})"));
    // The longer strings each spoil one field of a valid status: a fractional control_api, port 0,
    // no share list, and a durability that is an array.
    for (
        const char* bad : {
            "",
            "[]",
            R"({"version":""})",
            R"({"version":"x","control_api":1.5,"smb_user":"u","listener":{"port":1,"shares":[]},"durability":{"acked_bytes":0,"durable_bytes":0}})",
            R"({"version":"x","control_api":1,"smb_user":"u","listener":{"port":0,"shares":[]},"durability":{"acked_bytes":0,"durable_bytes":0}})",
            R"({"version":"x","control_api":1,"smb_user":"u","listener":{"port":1},"durability":{"acked_bytes":0,"durable_bytes":0}})",
            R"({"version":"x","control_api":1,"smb_user":"u","listener":{"port":1,"shares":[]},"durability":[]})",
        })
        EXPECT_FALSE(M::isDaemonStatus(bad)) << bad;
}

TEST(DaemonControl, OnlyTwoHundredRotates) {
    // 204 is in the list because it is a success code too: the password counts as changed on
    // exactly 200, not on the whole 2xx range.
    for (const int status : {200, 204, 404, 500, 503}) {
        ScriptedControl server;
        test::ControlEnvironment env(server.address());
        server.answer("/rotate-password", {status, ""});
        EXPECT_EQ(M::rotateDaemonPassword(), status == 200) << status;
        const auto requests = server.requests();
        // One request means that the rotation asks for no health or status first and doesn't retry
        // after a 500 or 503. The assertion also guards the indexing below.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/rotate-password");
        EXPECT_EQ(requests[0].header("X-Brantel-Token"), test::ControlEnvironment::kToken);
        EXPECT_EQ(requests[0].header("Content-Length"), "0");
    }
}

TEST(DaemonControl, NoTokenHeaderWithoutAToken) {
    ScriptedControl server;
    test::ControlEnvironment env(server.address());
    server.answer("/status", {403, R"({"error":"forbidden"})"});
    server.answer("/rotate-password", {403, R"({"error":"forbidden"})"});
    // The first pass leaves a token file with nothing but whitespace, the second removes the file.
    // Both must drop the header altogether, not send it empty.
    for (const std::string_view token : {" \n", ""}) {
        if (token.empty())
            std::filesystem::remove(env.root() / "control-token");
        else
            env.writeToken(std::string(token));
        EXPECT_FALSE(M::daemonIsServing());
        EXPECT_FALSE(M::rotateDaemonPassword());
    }
    const auto requests = server.requests();
    // Each pass makes three requests, health and status from the check and one rotation, so two
    // passes make 6. A missing token doesn't keep the client from asking.
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& r : requests)
        EXPECT_FALSE(r.header("X-Brantel-Token").has_value()) << r.target;
}

// A peer that takes the connection and never answers, and a listener whose queue is full and
// never accepts: the checks give up after their 1 second and the rotation after its 2 seconds,
// not after the system's minutes.
TEST(DaemonControl, HungPeersAreBounded) {
    // Returns the result of `f` with the time it took, on the steady clock so that a change of the
    // system time can't distort the bounds.
    auto timed = [](auto f) {
        const auto start = Clock::now();
        const bool result = f();
        return std::pair{result, Clock::now() - start};
    };
    {
        ScriptedControl server;
        test::ControlEnvironment env(server.address());
        server.answer("/health", {0, "", true});
        server.answer("/rotate-password", {0, "", true});
        const auto [serving, checkTook] = timed(M::daemonIsServing);
        EXPECT_FALSE(serving);
        // The lower bound shows that the check really waited and didn't fail at once. The upper
        // one stays under 2 seconds, so two waits of 1 second in a row would be caught.
        EXPECT_GE(checkTook, 900ms);
        EXPECT_LT(checkTook, 1900ms);
        const auto [rotated, rotationTook] = timed(M::rotateDaemonPassword);
        EXPECT_FALSE(rotated);
        EXPECT_GE(rotationTook, 1900ms);
        EXPECT_LT(rotationTook, 2900ms);
    }
    {
        // Only upper bounds here: giving up early on a listener that never accepts is fine,
        // hanging is not.
        const brantel_test::FullListener full;
        const int port = full.port();
        test::ControlEnvironment env("127.0.0.1:" + std::to_string(port));
        const auto [serving, checkTook] = timed(M::daemonIsServing);
        EXPECT_FALSE(serving);
        EXPECT_LT(checkTook, 1900ms);
        const auto [rotated, rotationTook] = timed(M::rotateDaemonPassword);
        EXPECT_FALSE(rotated);
        EXPECT_LT(rotationTook, 2900ms);
    }
}

TEST(DaemonControl, AddressAndDataRootSettings) {
    test::ControlEnvironment env("");
    EXPECT_EQ(M::controlAddress(), "127.0.0.1:4280");
    // Set after the first read, so the new value shows that the address is looked up again and not
    // kept from the earlier call.
    env.set("BRANTEL_CONTROL_ADDR", "127.0.0.1:4999");
    EXPECT_EQ(M::controlAddress(), "127.0.0.1:4999");
    env.set("BRANTEL_DATA_ROOT", "");
    EXPECT_EQ(BrantelKit::ControlClient::dataRoot(), "/var/db/brantel");
}

// Only loopback hosts are reached; the token goes only to a listener of the daemon's account.
TEST(DaemonControl, WhereTheTokenMayGo) {
    ScriptedControl server;
    const std::string port = std::to_string(server.port());
    test::ControlEnvironment env(server.address());
    for (const std::string_view host :
         {"0.0.0.0", "192.0.2.1", "example.com", "[::ffff:127.0.0.1]", "127.0.0.1.example.com"}) {
        env.set("BRANTEL_CONTROL_ADDR", std::string(host) + ":" + port);
        EXPECT_FALSE(M::daemonIsServing()) << host;
        EXPECT_FALSE(M::rotateDaemonPassword()) << host;
    }
    // The refusal comes before any traffic: not even the health check, which carries no token, was
    // sent.
    EXPECT_TRUE(server.requests().empty());

    // The same server and port now serve, so the refusals above were due to the host alone.
    env.set("BRANTEL_CONTROL_ADDR", "localhost:" + port);
    EXPECT_TRUE(M::daemonIsServing());
    EXPECT_EQ(BrantelKit::listenerOwner("127.0.0.1", server.port()), ::getuid());

    // A listener of another account gets the health check and nothing else.
    env.set("BRANTEL_DAEMON_ACCOUNT", std::to_string(::getuid() + 1));
    const size_t before = server.requests().size();
    EXPECT_FALSE(M::daemonIsServing());
    EXPECT_FALSE(M::rotateDaemonPassword());
    const auto requests = server.requests();
    // Two calls but one new request: the check sends its health request and stops at the owner,
    // and the rotation stops before sending anything.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/health");
    // An account name that can't be resolved must refuse the rotation, not lift the owner check.
    // The count stays at before + 1.
    env.set("BRANTEL_DAEMON_ACCOUNT", "no-such-account-here");
    EXPECT_FALSE(M::rotateDaemonPassword());
    EXPECT_EQ(server.requests().size(), before + 1);
}

}  // namespace
}  // namespace ConnectKit
