/*
 * Reads an environment variable: an unset name or invalid UTF-8 gives nothing, an empty value
 * stays.
 */
#include "daemon/service/env.hpp"

#include <cstdlib>

#include "base/wire.hpp"

namespace brantel_daemon {

std::optional<std::string> env_text_allow_empty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !brantel_engine::wire::valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace brantel_daemon
