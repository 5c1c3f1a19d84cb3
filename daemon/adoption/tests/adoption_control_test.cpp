// The adoption routes through the real control interface: HTTP on 127.0.0.1 with the token, the
// router's pool, and a real S3 server holding a second machine's history.
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/adoption/adoption.hpp"
#include "daemon/adoption/adoption_confirm.hpp"
#include "daemon/adoption/adoption_hooks.hpp"
#include "daemon/adoption/adoption_routes.hpp"
#include "daemon/control/tests/control_fixture.hpp"
#include "tests/support/s3rver_process.hpp"
#include "base/digest.hpp"
#include "engine/objectstore/transport.hpp"
#include "base/wire.hpp"

namespace {

using namespace brantel_daemon;
using brantel_control_test::ControlServer;

// The identity this Mac runs under and the one owning the seeded history. Both are sixteen hex
// digits, because only "tm/" plus sixteen hex digits passes as a history prefix.
const std::string kMe = "0123456789abcdef";
const std::string kOther = "a1b2c3d4e5f60718";

// Walks one adoption through its whole life in order: detected, offered, refused, confirmed,
// relinked at the restart, then unbound. Each step reads the files the previous one left under the
// same data root, so the steps cannot be reordered.
TEST(AdoptionControl, OfferedRefusedConfirmedAndBoundAfterTheRestart) {
    if (!std::filesystem::exists(brantel_test::s3rver_script()) ||
        !brantel_test::s3rver_installed()) {
        GTEST_SKIP() << "the S3 server package is not installed (scripts/setup)";
    }
    brantel_engine::wire::Bytes key(16);
    brantel_engine::crypto::random_bytes(key);
    const std::string secret = brantel_engine::wire::to_hex(key);
    brantel_test::S3rverProcess s3("adoption", "AKCONTROL", secret);
    ASSERT_TRUE(s3.running());
    auto client = std::make_shared<brantel_engine::r2::Client>(
        s3.endpoint(), "adoption", "AKCONTROL", secret,
        std::make_unique<brantel_engine::transport::HttpsTransport>());
    // Waits between requests return at once, so they cost the test no real time.
    client->set_wait_for_test([](std::chrono::milliseconds) {});
    // ASSERT_TRUE returns only from this lambda: a failed upload marks the test failed but the
    // lines after the call still run.
    auto put = [&](const std::string& k, const std::string& body) {
        ASSERT_TRUE(
            client->put_object(k, brantel_engine::wire::Bytes(body.begin(), body.end())).ok());
    };
    // The bands hold 10 + 20 = 30 bytes, the figure expected later as used_bytes and
    // measured_bytes; the counter object agrees with it.
    put("tm/" + kOther + "/Mac.sparsebundle/bands/0", std::string(10, 'a'));
    put("tm/" + kOther + "/Mac.sparsebundle/bands/1", std::string(20, 'b'));
    put("tm/" + kOther + "/_usage", "used_bytes=30\n");

    // The clock of the routes; the test moves it past the old history's quiet period.
    auto offset = std::make_shared<std::atomic<std::uint64_t>>(0);
    adoption::HookOptions options{[] { return true; },
                                  [offset] { return adoption::unix_now() + offset->load(); }};
    // Used for the live server and again for the restarted state, so both get the same identity,
    // client, hooks and clock.
    auto prepare = [&](control::ControlState& s) {
        s.machine_id = kMe;
        s.adoption_client = client;
        adoption::install_route_hooks(s.hooks, options);
    };
    std::filesystem::path root;
    {
        ControlServer server({}, prepare);
        root = server.root();
        // Start-up detection.
        ASSERT_FALSE(adoption::detect(root, kMe, *client, adoption::unix_now()));

        auto got = server.request("GET", "/adoption");
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.body.find(R"({"state":"pending","candidates":[{"prefix":"tm/)" + kOther +
                                R"(","used_bytes":30,)"),
                  std::string::npos)
            << got.body;

        got = server.request("POST", "/adoption/confirm", R"({"adopt_prefix":5})");
        EXPECT_EQ(got.status, 400);
        EXPECT_EQ(got.body,
                  R"({"error":"bad_request","detail":"the body must name adopt_prefix"})");

        const std::string body = R"({"adopt_prefix":"tm/)" + kOther + R"("})";
        // The bands were stored moments ago, well inside the quiet period of 21600 seconds.
        got = server.request("POST", "/adoption/confirm", body);
        EXPECT_EQ(got.status, 409);
        EXPECT_NE(got.body.find(R"({"error":"adoption_refused","detail":"the previous history was )"
                                R"(written to recently ()"),
                  std::string::npos)
            << got.body;

        // Seven hours later: the user looks again and confirms.
        offset->store(7 * 3600);
        // The clock moved by 25200 seconds, so the stored measurement is far past the five minutes
        // a confirmation accepts. This GET re-measures; without it the confirmation would be
        // refused as stale.
        EXPECT_EQ(server.request("GET", "/adoption").status, 200);
        got = server.request("POST", "/adoption/confirm", body);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, R"({"state":"done","measured_bytes":30,"restart_requested":true})");
        // The daemon leaves serving to re-bind.
        EXPECT_EQ(server.ended().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(adoption::restart_requested(root));
        // The next start, before anything is served.
        adoption::clear_restart_marker(root);
        // Moves the folders and keeps the binding, which is why the adopted prefix is the one in
        // force on the next line.
        ASSERT_TRUE(adoption::apply_pending_relink(root, kMe, "timemachine").ok());
        EXPECT_EQ(adoption::bound_prefix_or(root, kMe), "tm/" + kOther);

        // The restarted daemon's control interface (same data root).
        control::ControlState restarted =
            control::ControlState::make("127.0.0.1:4450", {"BrantelTM"}, {}, root, "timemachine");
        prepare(restarted);
        auto state = control::share(std::move(restarted));
        // The hooks are copied out first because each call is then handed the shared state itself.
        const auto hooks = state->with([](control::ControlState& s) { return s.hooks; });
        EXPECT_NE(hooks.adoption_state(state).find(R"({"state":"done",)"), std::string::npos);
        // The binding alone refuses a different prefix, before any question of whether it was
        // offered.
        auto other = hooks.adoption_confirm(state, R"({"adopt_prefix":"tm/bbbbbbbbbbbbbbbb"})");
        ASSERT_FALSE(other.ok());
        EXPECT_EQ(other.error().status, 409);
        EXPECT_EQ(other.error().detail,
                  "this Mac already serves a previous history at tm/" + kOther +
                      "; remove that link in Settings before adopting another");
        EXPECT_EQ(hooks.adoption_dismiss(state).value_or(""), R"({"state":"none"})");
        EXPECT_EQ(hooks.adoption_unbind(state).value_or(""), R"({"state":"none"})");
        // With the binding file gone, the prefix falls back to the one built from this Mac's own
        // id.
        EXPECT_EQ(adoption::bound_prefix_or(root, kMe), "tm/" + kMe);
    }
}

}  // namespace
