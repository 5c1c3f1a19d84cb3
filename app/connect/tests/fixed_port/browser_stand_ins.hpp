// Browsers for the sign-in tests, none of which shows anything: the real xdg-open with BROWSER set
// to a script that fetches the address with curl (following the provider's redirect to the
// listener), the same fetch without xdg-open, and a recording opener that fetches nothing.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/connect/oauth_engine.hpp"
#include "app/connect/tests/shell_command.hpp"

extern char** environ;

namespace ConnectKit::test {

// Writes the BROWSER script into `dir`: curl trusting `caFile`, following redirects.
inline std::string writeBrowserScript(const std::filesystem::path& dir, const std::string& caFile) {
    const auto path = dir / "browser.sh";
    std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/curl --cacert '" << caFile
                        << "' -s -L -o /dev/null \"$1\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// Runs /usr/bin/xdg-open with the address as its one argument (no shell), without waiting for it;
// xdg-open's generic mode runs $BROWSER. True when xdg-open could be started.
inline BrowserOpener xdgOpenOpener(std::string browserScript, std::string home) {
    return [browserScript = std::move(browserScript),
            home = std::move(home)](const std::string& address) {
        const std::string browser = "BROWSER=" + browserScript;
        const std::string homeVar = "HOME=" + home;
        const char* env[] = {"PATH=/usr/bin:/bin", browser.c_str(), homeVar.c_str(), nullptr};
        const char* argv[] = {"/usr/bin/xdg-open", address.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv),
                        const_cast<char**>(env)) != 0)
            return false;
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return true;
    };
}

// Records every address and, when `fetch` is set, fetches it as the browser would.
class RecordingOpener {
  public:
    explicit RecordingOpener(std::string caFile = {}, bool answer = true)
        : caFile_(std::move(caFile)), answer_(answer) {}
    ~RecordingOpener() {
        for (auto& t : fetches_) t.join();
    }

    BrowserOpener port() {
        return [this](const std::string& address) {
            std::lock_guard lock(m_);
            addresses_.push_back(address);
            if (!caFile_.empty())
                fetches_.emplace_back([this, address] {
                    (void)shellCommand("/usr/bin/curl --cacert '" + caFile_ +
                                       "' -s -L -o /dev/null '" + address + "'");
                });
            return answer_;
        };
    }
    std::vector<std::string> addresses() {
        std::lock_guard lock(m_);
        return addresses_;
    }

  private:
    std::string caFile_;
    bool answer_;
    std::mutex m_;
    std::vector<std::string> addresses_;
    std::vector<std::thread> fetches_;
};

}  // namespace ConnectKit::test
