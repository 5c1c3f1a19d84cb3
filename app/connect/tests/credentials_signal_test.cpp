// The credentials-updated announcement on a private session bus, counted by dbus-monitor: one
// signal per locked write of the connection manager, none for writes that change nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/connect/connection_manager.hpp"
#include "app/connect/tests/shell_command.hpp"
#include "platform/secret_service/credentials_signal.hpp"
#include "platform/secret_service/file_secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of the test's own and a dbus-monitor writing the signals it sees into a file.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir) : log_(dir / "monitor.log") {
        const auto out = test::shellCommand(
            "/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1");
        if (!out) return;
        std::istringstream lines(*out);
        std::getline(lines, address_);
        lines >> daemonPid_;
        const auto monitor =
            test::shellCommand("/usr/bin/dbus-monitor --address '" + address_ +
                               "' \"type='signal',interface='com.brantel.Connect'\" > '" +
                               log_.string() + "' 2>/dev/null & echo $!");
        if (monitor) monitorPid_ = std::atoi(monitor->c_str());
        // The monitor is listening once it has written its own name's signal.
        for (int i = 0; i < 300 && countOf("NameAcquired") == 0 && countOf("NameLost") == 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~PrivateBus() {
        if (monitorPid_ > 0) kill(monitorPid_, SIGTERM);
        if (daemonPid_ > 0) kill(daemonPid_, SIGTERM);
    }
    bool ready() const { return !address_.empty() && monitorPid_ > 0; }
    const std::string& address() const { return address_; }
    int countOf(const std::string& text) const {
        std::ifstream f(log_);
        std::string line;
        int n = 0;
        while (std::getline(f, line)) n += line.find(text) != std::string::npos;
        return n;
    }
    // Waits (bounded) until the monitor has seen `n` signals, then a little longer for extras.
    int signalsAfter(int n) const {
        for (int i = 0; i < 300 && countOf("member=CredentialsUpdated") < n; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        return countOf("member=CredentialsUpdated");
    }

  private:
    std::filesystem::path log_;
    std::string address_;
    pid_t daemonPid_ = -1;
    pid_t monitorPid_ = -1;
};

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
    PrivateBus bus(dir.path());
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
