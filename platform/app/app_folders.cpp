#include "platform/app/app_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brantel_platform::app_folders {
namespace {

namespace fs = std::filesystem;

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

fs::path state_dir() {
    if (const char* dir = std::getenv("BRANTEL_STATE_DIR")) return dir;
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        data = xdg;
    } else {
        data = home_dir() / ".local" / "share";
    }
    const fs::path folder = data / "Brantel";
    // Links in the existing part of the path are resolved; the rest is kept as written.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    return ec ? folder : resolved;
}

brantel_engine::Result<void, int> ensure_private_folder(const fs::path& folder) {
    // Walk up to the first folder that exists, then create the missing ones top down.
    std::vector<fs::path> missing;
    fs::path p = folder.lexically_normal();
    if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
    for (;;) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return brantel_engine::Err{ENOTDIR};
            break;
        }
        if (errno != ENOENT) return brantel_engine::Err{errno};
        missing.push_back(p);
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
        if (p.empty()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
            return brantel_engine::Err{errno};
        }
        // The umask may have taken bits away; a new folder is exactly 0700.
        if (chmod(it->c_str(), 0700) != 0) return brantel_engine::Err{errno};
    }
    return {};
}

}  // namespace brantel_platform::app_folders
