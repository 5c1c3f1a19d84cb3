// A temporary folder per test on a file system with "user." extended attributes (ext4 under
// /var/tmp), removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace brantel_test {

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // templ holds the real folder name afterwards.
        std::string templ = "/var/tmp/brantel-test.XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing a filesystem
        // error out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would hold the same path, and whichever object died first would delete the folder
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    std::filesystem::path write(const std::string& rel, const std::string& content) const {
        auto p = path_ / rel;
        // The parent folder must already exist, so call mkdir first for nested paths. The
        // temporary stream closes at the semicolon, so the content is flushed before the path is
        // returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path mkdir(const std::string& rel) const {
        auto p = path_ / rel;
        std::filesystem::create_directories(p);
        return p;
    }
    // A file that can't be opened reads as an empty string, just like an empty one.
    std::string read(const std::string& rel) const {
        std::ifstream f(path_ / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

  private:
    std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces any previous content; the stream closes on return.
inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

}  // namespace brantel_test
