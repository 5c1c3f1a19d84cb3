// The settings the daemon rotation client reads, pointed at a scripted control server and a
// private data root, and put back afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace ConnectKit::test {

class ControlEnvironment {
  public:
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

    explicit ControlEnvironment(const std::string& address) {
        set("BRANTEL_CONTROL_ADDR", address);
        set("BRANTEL_DATA_ROOT", root_.path().string());
        // The scripted server runs as this test's account.
        set("BRANTEL_DAEMON_ACCOUNT", std::to_string(::getuid()));
        writeToken(std::string(kToken) + "\n");
    }
    ~ControlEnvironment() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void writeToken(const std::string& text) {
        std::ofstream(root_.path() / "control-token", std::ios::binary) << text;
    }
    const std::filesystem::path& root() const { return root_.path(); }

  private:
    brantel_test::TempDir root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ConnectKit::test
