#include "app/kit/login_item.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/kit/strings.hpp"

namespace BrantelKit {
namespace {

using brantel_engine::Err;

// Test replacements, created on first use and read under the lock.
struct Overrides {
    std::mutex lock;
    std::function<LoginItem::Status()> probe;
    std::optional<LoginItem::Paths> paths;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

LoginItem::Paths currentPaths() {
    std::lock_guard guard(overrides().lock);
    return overrides().paths ? *overrides().paths : LoginItem::defaultPaths();
}

// Quotes a path for the Exec key: the desktop-entry quoting (backslash before '"', '`', '$' and
// '\' inside double quotes), then the string escaping of the key's value (each backslash doubled),
// and "%" doubled so it is not read as a field code.
std::string execValue(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

LoginItem::Status readEntry(const std::filesystem::path& file) {
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (st.type() == std::filesystem::file_type::not_found) return LoginItem::Status::notRegistered;
    if (ec || !std::filesystem::is_regular_file(st)) return LoginItem::Status::unknown;
    std::ifstream in(file);
    if (!in) return LoginItem::Status::unknown;
    std::string line;
    while (std::getline(in, line)) {
        // An entry the user switched off in the desktop's settings stays on disk, hidden.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")
            return LoginItem::Status::notRegistered;
    }
    return LoginItem::Status::enabled;
}

}  // namespace

std::filesystem::path LoginItem::entryPath() {
    return currentPaths().autostartDir / kEntryName;
}

LoginItem::Paths LoginItem::defaultPaths() {
    Paths p;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        p.autostartDir = std::filesystem::path(config) / "autostart";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        p.autostartDir = std::filesystem::path(home) / ".config" / "autostart";
    }
    std::error_code ec;
    p.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return p;
}

LoginItem::Status LoginItem::status() {
    {
        std::lock_guard guard(overrides().lock);
        if (overrides().probe) return overrides().probe();
    }
    const Paths paths = currentPaths();
    if (paths.autostartDir.empty()) return Status::unknown;
    return readEntry(paths.autostartDir / kEntryName);
}

std::string LoginItem::statusText(Status s) {
    switch (s) {
        case Status::notRegistered:
        case Status::notFound:
            return Strings::localized("loginitem.off");
        case Status::enabled:
            return Strings::localized("loginitem.enabled");
        case Status::requiresApproval:
            return Strings::localized("loginitem.approval");
        case Status::unknown:
            break;
    }
    return Strings::localized("loginitem.unknown");
}

brantel_engine::Result<void, LoginItem::Error> LoginItem::setEnabled(bool enabled) {
    const Paths paths = currentPaths();
    if (paths.autostartDir.empty()) return Err{Error{"no home folder for the autostart entry"}};
    const auto entry = paths.autostartDir / kEntryName;
    std::error_code ec;
    if (!enabled) {
        std::filesystem::remove(entry, ec);  // an absent entry is already the wanted state
        if (ec) return Err{Error{"cannot remove " + entry.string() + ": " + ec.message()}};
        return {};
    }
    if (paths.executable.empty() || paths.executable.front() != '/')
        return Err{Error{"the application's own path is unknown"}};
    // A line break or other control character in the path would end the Exec line early and
    // could add keys of its own to the entry.
    for (unsigned char c : paths.executable)
        if (c < 0x20 || c == 0x7F) return Err{Error{"the application's path cannot be written"}};

    std::filesystem::create_directories(paths.autostartDir, ec);
    if (ec) return Err{Error{"cannot create " + paths.autostartDir.string() + ": " + ec.message()}};
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Brantel\n"
         << "Exec=" << execValue(paths.executable) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so a reader never sees half an entry.
    const auto temp = paths.autostartDir / (std::string(kEntryName) + ".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text.str();
        out.flush();
        if (!out) {
            std::filesystem::remove(temp, ec);
            return Err{Error{"cannot write " + temp.string()}};
        }
    }
    std::filesystem::rename(temp, entry, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return Err{Error{"cannot write " + entry.string() + ": " + ec.message()}};
    }
    return {};
}

void LoginItem::setStatusProbeForTesting(std::function<Status()> probe) {
    std::lock_guard guard(overrides().lock);
    overrides().probe = std::move(probe);
}

void LoginItem::setPathsForTesting(std::optional<Paths> paths) {
    std::lock_guard guard(overrides().lock);
    overrides().paths = std::move(paths);
}

}  // namespace BrantelKit
