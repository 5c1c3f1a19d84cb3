// A session bus of a test's own: a dbus-daemon started for it and a dbus-monitor that writes the
// connection kit's credentials-updated signals it sees into a file, counted by the test.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/connect/tests/shell_command.hpp"

namespace ConnectKit::test {

// A dbus-daemon of the test's own and a dbus-monitor writing the signals it sees into a file.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir) : log_(dir / "monitor.log") {
        const auto out =
            shellCommand("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1");
        if (!out) return;
        std::istringstream lines(*out);
        std::getline(lines, address_);
        lines >> daemonPid_;
        const auto monitor =
            shellCommand("/usr/bin/dbus-monitor --address '" + address_ +
                         "' \"type='signal',interface='com.brantel.Connect'\" > '" + log_.string() +
                         "' 2>/dev/null & echo $!");
        if (monitor) monitorPid_ = std::atoi(monitor->c_str());
        // The monitor is listening once it has written its own name's signal.
        for (int i = 0; i < 300 && countOf("NameAcquired") == 0 && countOf("NameLost") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return countOf("member=CredentialsUpdated");
    }

  private:
    std::filesystem::path log_;
    std::string address_;
    pid_t daemonPid_ = -1;
    pid_t monitorPid_ = -1;
};

}  // namespace ConnectKit::test
