#include "app/runtime/state_folder.hpp"

#include "platform/app/app_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace BrantelRuntime {

std::filesystem::path defaultStateFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty()) return std::filesystem::path(data.toStdString()) / "Brantel";
    // Never the shared temporary folder itself: a folder of this user's own inside it. A folder
    // of that name that someone else made is not used; a fresh one of a unique name is.
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const auto mine = tmp / ("brantel-" + std::to_string(::getuid()));
    struct stat st {};
    if (::lstat(mine.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()))
        return mine;
    std::string pattern = (tmp / ("brantel-" + std::to_string(::getuid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    return mine;
}

bool ensurePrivateFolder(const std::filesystem::path& folder) {
    if (!brantel_platform::app_folders::ensure_private_folder(folder)) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A folder someone else owns (a planted one in the temporary folder) is not ours to use.
    return st.st_uid == ::getuid();
}

}  // namespace BrantelRuntime
