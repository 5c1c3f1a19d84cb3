// The control client against the real daemon. tests/peer/40-kit-control.sh starts the daemon and
// runs these with BRANTEL_KIT_DAEMON_PORT (its control port), BRANTEL_DATA_ROOT (its data root,
// where the control token is) and BRANTEL_KIT_PEER_STAGE naming the stage to check; without them
// they are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/kit/control_client.hpp"

namespace BrantelKit {
namespace {

using Kind = ControlError::Kind;
using ControlWire::Destination;
using ControlWire::Provider;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class DaemonPeer : public ::testing::Test {
  protected:
    static bool atStage(const std::string& stage) { return env("BRANTEL_KIT_PEER_STAGE") == stage; }
    ControlClient client() const {
        return ControlClient("127.0.0.1", std::atoll(env("BRANTEL_KIT_DAEMON_PORT")));
    }
    // The application's destination as the connection screens would save it.
    static Destination::Spec spec() {
        return {"brantel-peer",
                Provider::minio,
                env("BRANTEL_KIT_BUCKET_ENDPOINT"),
                env("BRANTEL_KIT_BUCKET"),
                "tm",
                1 << 30};
    }
};

// A daemon serving local-only, before any destination is saved.
TEST_F(DaemonPeer, LocalOnly) {
    if (!atStage("local")) GTEST_SKIP() << "run by tests/peer/40-kit-control.sh";
    const auto c = client();
    ASSERT_TRUE(ControlClient::readInstalledToken()) << "no control token in the data root";
    EXPECT_TRUE(c.health());

    auto status = c.status();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(status->controlApi, 1);
    EXPECT_EQ(status->connection, ControlWire::Connection::unreachable);
    EXPECT_EQ(status->r2Backing, false);
    EXPECT_EQ(status->listener.port, std::atoll(env("BRANTEL_KIT_SMB_PORT")));
    EXPECT_EQ(status->listener.shares, std::vector<std::string>{"BrantelTM"});
    EXPECT_FALSE(status->lastBackup);

    auto destinations = c.destinations();
    ASSERT_TRUE(destinations.ok()) << destinations.error().text();
    EXPECT_TRUE(destinations->empty());

    // The daemon's lasting 503s are not "starting".
    EXPECT_EQ(c.verifyDestination("none").error().kind, Kind::noBacking);
    EXPECT_EQ(c.tools(ControlWire::ToolRequest::listSnapshots()).error(),
              ControlError::indexUnavailable());
    EXPECT_EQ(c.refreshIndex().error().kind, Kind::noBacking);
    auto adoption = c.adoption();
    if (!adoption.ok()) {
        EXPECT_EQ(adoption.error().kind, Kind::http) << adoption.error().text();
    }

    EXPECT_TRUE(c.rotateSMBPassword().ok());

    const ControlClient stranger(std::atoll(env("BRANTEL_KIT_DAEMON_PORT")),
                                 [] { return std::optional<std::string>("wrong"); });
    EXPECT_EQ(stranger.status().error(),
              ControlError::http(403, "present the daemon's control token in X-Brantel-Token"));
    EXPECT_TRUE(stranger.health());
}

// Saving the application's destination: its Spec, then the keys, then the list read back.
TEST_F(DaemonPeer, SaveDestination) {
    if (!atStage("save")) GTEST_SKIP() << "run by tests/peer/40-kit-control.sh";
    const auto c = client();
    auto saved =
        c.putDestination(spec(), {env("BRANTEL_KIT_ACCESS_KEY"), env("BRANTEL_KIT_SECRET_KEY")});
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->id, "brantel-peer");
    EXPECT_EQ(saved->provider, Provider::minio);
    EXPECT_EQ(saved->bucket, env("BRANTEL_KIT_BUCKET"));
    EXPECT_EQ(saved->quotaBytes, 1 << 30);
    // Not mounted until the daemon's next start.
    EXPECT_FALSE(saved->connected);
}

// After the restart the daemon asked for: it mounts the saved destination, whose endpoint has no
// server behind it, so the destination is listed as not connected once the start's first call has
// failed, and its check fails.
TEST_F(DaemonPeer, SavedDestinationAfterRestart) {
    if (!atStage("restarted")) GTEST_SKIP() << "run by tests/peer/40-kit-control.sh";
    const auto c = client();
    // Until the start's first call to the bucket has failed, the destination has not been found
    // away; that call takes its time on a busy machine, and only a state that never comes fails.
    auto destinations = c.destinations();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (destinations.ok() && destinations->size() == 1 && destinations->front().connected &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        destinations = c.destinations();
    }
    ASSERT_TRUE(destinations.ok()) << destinations.error().text();
    ASSERT_EQ(destinations->size(), 1u);
    const Destination d = destinations->front();
    EXPECT_EQ(d.id, "brantel-peer");
    EXPECT_EQ(d.endpoint, env("BRANTEL_KIT_BUCKET_ENDPOINT"));
    EXPECT_EQ(d.budgetBytes(), 1 << 30);
    EXPECT_FALSE(d.connected);
    EXPECT_EQ(d.usedBytes, 0);
    EXPECT_EQ(c.verifyDestination(d.id).error().kind, Kind::verificationFailed);

    // A budget change goes out as the destination's spec with a new budget.
    auto change = d.spec();
    change.quotaBytes = 5000;
    ASSERT_TRUE(c.putDestinationSpec(change).ok());
    EXPECT_EQ(c.destinations().value().front().budgetBytes(), 5000);

    // Another id while one is kept is refused as the daemon says.
    change.id = "someone-else";
    EXPECT_EQ(c.putDestinationSpec(change).error().kind, Kind::http);

    ASSERT_TRUE(c.deleteDestination(d.id).ok());
    EXPECT_TRUE(c.destinations().value().empty());
}

}  // namespace
}  // namespace BrantelKit
