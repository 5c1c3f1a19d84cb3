// The parts of a web address that the application checks: scheme, host and port. Plain C++ for
// the kit (the Qt side uses QUrl).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace BrantelKit {

struct WebAddress {
    std::string scheme;  // as written
    std::string host;    // as written, without brackets
    std::optional<int> port;
    std::string rest;    // path, query and fragment
};

// None when the text is not an absolute address with "//" after its scheme, or holds white
// space or control characters.
std::optional<WebAddress> parseWebAddress(std::string_view text);

// True for an "https" address whose host is an IPv4 address in 127.0.0.0/8.
bool isLoopbackHTTPS(std::string_view text);

}  // namespace BrantelKit
