// Small files that must survive a crash whole: written to a temporary file beside the target,
// forced to stable storage, renamed over the target, and the folder forced too, so a reader sees
// either the old content or the new one, never a short file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_platform::durable_file {

struct WriteError {
    std::string step;  // "create", "write", "chown", "sync", "rename", "sync folder"
    int os_error = 0;
    std::string text() const;
};

struct Owner {
    uid_t uid;
    gid_t gid;  // (gid_t)-1 keeps the group
};

struct WriteOptions {
    mode_t mode = 0600;          // the file's exact permission bits (the umask does not apply)
    std::optional<Owner> owner;  // set before the file appears under its name
};

brantel_engine::Result<void, WriteError> write(const std::filesystem::path& path,
                                               std::string_view content,
                                               const WriteOptions& options = {});

// Reads a regular file without following a symbolic link at its final component; nothing when
// it is missing, a link or unreadable.
std::optional<std::string> read_no_follow(const std::filesystem::path& path);

}  // namespace brantel_platform::durable_file
