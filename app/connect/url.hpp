// The parts of an absolute http or https address that the kit's requests need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ConnectKit {

struct Url {
    std::string scheme;                // lower case: "http" or "https"
    std::string authority;             // host, with ":" and the port when the address names one
    std::string path;                  // as written (percent-escapes kept); may be empty
    std::optional<std::string> query;  // after "?", without the fragment

    // Nothing for text that is not an absolute http(s) address with a host, or that holds
    // white space or control characters.
    static std::optional<Url> parse(std::string_view text);
    std::string text() const;
};

// Undoes percent-escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace ConnectKit
