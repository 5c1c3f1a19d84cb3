// The daemon's environment: its whole configuration, set by the service job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brantel_daemon {

inline constexpr std::string_view kDefaultDataRoot = "/var/db/brantel";

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// A variable that counts: set, valid UTF-8 and not empty.
std::optional<std::string> env_value(const char* name);
// A variable that is set and valid UTF-8, the empty value included.
std::optional<std::string> env_value_allow_empty(const char* name);

// `BRANTEL_DATA_ROOT` when it counts, else "/var/db/brantel".
std::filesystem::path data_root();

}  // namespace brantel_daemon

namespace brantel_daemon {
// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
}  // namespace brantel_daemon
