// The setup helper's job on Linux: a socket unit that listens on the helper's socket and starts
// the helper's service unit for the first connection (socket activation), and that service unit,
// which names the helper's label so removal can tell the helper is ours.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_platform::helper_unit {

inline constexpr std::string_view kLabelKey = "X-Brantel-Label=";

struct Error {
    std::string text;
};

// NAME.socket: ListenSequentialPacket on `socket_path`, mode 0666 (admission is by the peer
// check), its folder 0755, Accept=no.
brantel_engine::Result<std::string, Error> render_socket(std::string_view socket_path);

// NAME.service: runs `executable` with no arguments; carries "X-Brantel-Label=LABEL".
brantel_engine::Result<std::string, Error> render_service(std::string_view executable,
                                                          std::string_view label);

}  // namespace brantel_platform::helper_unit
