// The credentials-updated announcement on a private session bus, counted by dbus-monitor: one
// signal per locked write of the connection manager, none for writes that change nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/private_bus.hpp"
#include "platform/secret_service/credentials_signal.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

TEST(CredentialsSignal, OnePerLockedWrite) {
    brantel_test::TempDir dir;
    {
        // No session bus: nothing is sent, nothing fails.
        const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string keep = saved ? saved : "";
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        EXPECT_FALSE(brantel_platform::postCredentialsUpdated());
        if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    }
    test::PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.ready());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    auto rows = std::make_shared<brantel_platform::FileSecretStore>(dir / "rows");
    Http http;
    ConnectionManager::Options o;
    o.keychain = KeychainStore(rows, rows);
    o.http = &http;
    o.postCredentialsUpdated = [] { brantel_platform::postCredentialsUpdated(); };
    ConnectionManager manager(dir / "state", std::move(o));

    ConnectState::Account a;
    a.provider = "b2";
    a.bucket = "b";
    a.keychainAccount = "kc";
    ASSERT_TRUE(manager.commitConnection(a, std::nullopt, {"AK", "SK"}).ok());
    EXPECT_EQ(bus.signalsAfter(1), 1);
    ASSERT_TRUE(manager.persistLedger({"Do this by hand."}).ok());
    ASSERT_TRUE(manager.persistLedger({}).ok());  // changes nothing
    ASSERT_TRUE(manager.clearLedger().ok());
    ASSERT_TRUE(manager.clearLedger().ok());  // already empty
    EXPECT_EQ(bus.signalsAfter(3), 3);
    EXPECT_EQ(bus.countOf("path=/com/brantel/Connect"), 3);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace ConnectKit
