// What a test runs as another account (nobody) must be reachable by that account wherever the
// build lies, and a clone in a folder of mode 0700 (as /root and many home folders are) is not:
// such a test runs a copy of the tool, in a folder of its own that only that account (besides
// root) may enter.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace BrantelActivationTest {

// Copies `tool` into a new folder "for-UID" inside `dir` (which that account must be able to
// traverse), owned by `uid` with mode 0500, and gives the copy's path.
inline std::filesystem::path copyForAccount(const std::filesystem::path& tool,
                                            const std::filesystem::path& dir, uid_t uid) {
    namespace fs = std::filesystem;
    const fs::path folder = dir / ("for-" + std::to_string(uid));
    fs::create_directory(folder);
    const fs::path copy = folder / tool.filename();
    fs::copy_file(tool, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    ::chown(folder.c_str(), uid, 0);
    ::chmod(folder.c_str(), 0500);
    return copy;
}

}  // namespace BrantelActivationTest
