// The parts of an absolute http or https address that the kit's requests need.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Percent-encodes every byte except ASCII letters, digits, "-", ".", "_" and "~" (upper-case
// hexadecimal): form values, query items and single path segments.
std::string percentEncode(std::string_view text);

// An "application/x-www-form-urlencoded" body: each name as it is, "=", the value percent-encoded,
// the pairs joined with "&".
std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// One path segment of a request address: the value percent-encoded, so "/", "?" and "#" cannot
// start another segment, query or fragment; nothing for an empty value, "." or "..", which would
// name no segment or the one above.
std::optional<std::string> pathSegment(std::string_view value);

// Letters of either case, digits, ".", "-" and "_", and not "." or "..": wide enough for legacy and
// provider bucket names, and nothing that could change which bucket or path a request reaches.
bool plainBucketName(std::string_view bucket);

// Undoes percent-escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace ConnectKit
