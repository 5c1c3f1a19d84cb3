// The application's connection port as the running application makes it: a locked write through
// its manager is announced once on the session bus (a bus of the test's own, watched by
// dbus-monitor), and a write that changes nothing is not announced.
#include "app/connect-ui/manager_connections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/connect/tests/private_bus.hpp"
#include "platform/tests/temp_dir.hpp"

namespace BrantelConnect {
namespace {

// Sets an environment variable for the life of the value, then puts back what was there.
class EnvironmentEntry {
  public:
    EnvironmentEntry(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentEntry() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ManagerConnectionsProduction, LockedWriteIsAnnouncedOnTheSessionBus) {
    brantel_test::TempDir dir;
    ConnectKit::test::PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.ready());
    const EnvironmentEntry session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const EnvironmentEntry state("BRANTEL_STATE_DIR", (dir / "state").string());

    const auto connections = ManagerConnections::production(nullptr);
    ASSERT_TRUE(connections->manager().persistLedger({"Delete the key by hand."}).ok());
    EXPECT_EQ(bus.signalsAfter(1), 1);
    ASSERT_TRUE(connections->manager().persistLedger({}).ok());  // changes nothing
    EXPECT_EQ(bus.signalsAfter(1), 1);
    EXPECT_EQ(bus.countOf("path=/com/brantel/Connect"), 1);
}

}  // namespace
}  // namespace BrantelConnect
