// Environment readers beside `env_text` (daemon/service/cli.hpp): the rotation route takes an empty
// BRANTEL_USER as given, so it needs the set-and-valid reading without the non-empty rule.
#pragma once

#include <optional>
#include <string>

namespace brantel_daemon {

// A variable that is set and valid UTF-8, the empty value included.
std::optional<std::string> env_text_allow_empty(const char* name);

}  // namespace brantel_daemon
