// A scratch root for tests of code that runs as root: made under a chain of folders that belong
// to root and that only root can write (never under /tmp or a user's tree), so the helper's
// checks on its settings file are never weakened for tests. Removed with everything in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace BrantelActivationTest {

class ScratchRoot {
  public:
    ScratchRoot() {
        std::string templ = "/var/lib/brantel-helper-test.XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
        ::chmod(path_.c_str(), 0755);
    }
    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace BrantelActivationTest
