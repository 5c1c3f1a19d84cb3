// The application's connection port as the running application makes it: a locked write through
// its manager is announced once on the session bus (a bus of the test's own, watched by
// dbus-monitor), and a write that changes nothing is not announced.
#include "app/connect-ui/manager_connections.hpp"

#include <gtest/gtest.h>

#include "app/connect/tests/private_bus.hpp"
#include "tests/support/env_var.hpp"
#include "tests/support/temp_dir.hpp"

namespace BrantelConnect {
namespace {

TEST(ManagerConnectionsProduction, LockedWriteIsAnnouncedOnTheSessionBus) {
    brantel_test::TempDir dir;
    ConnectKit::test::PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.ready());
    const brantel_test::EnvVar session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const brantel_test::EnvVar state("BRANTEL_STATE_DIR", (dir / "state").c_str());

    // The production port makes the Secret Service the store of every later default keychain;
    // the tests after this one run without one again, as before it.
    struct DefaultStoresReset {
        ~DefaultStoresReset() { ConnectKit::KeychainStore::setDefaultStores(nullptr, nullptr); }
    } reset;
    const auto connections = ManagerConnections::production(nullptr);
    ASSERT_TRUE(connections->manager().persistLedger({"Delete the key by hand."}).ok());
    EXPECT_EQ(bus.signalsAfter(1), 1);
    ASSERT_TRUE(connections->manager().persistLedger({}).ok());  // changes nothing
    EXPECT_EQ(bus.signalsAfter(1), 1);
    EXPECT_EQ(bus.countOf("path=/com/brantel/Connect"), 1);
}

}  // namespace
}  // namespace BrantelConnect
