// The HTTP/1.1 framing of the control interface, apart from any socket: where a request's head
// ends, its method, target and path, its declared body length, a header's value, the token check
// and the response head. One request and one response per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brantel_daemon::control::http {

inline constexpr std::size_t kReadBuffer = 8192;
// Reading of the head stops once more than this many bytes have been read without a blank line.
inline constexpr std::size_t kHeadCap = 65536;
// The largest body the interface takes (every request body it knows is a small JSON document).
inline constexpr std::size_t kBodyCap = 16384;
inline constexpr std::string_view kTokenHeader = "X-Brantel-Token";
inline constexpr std::string_view kForbiddenBody =
    R"({"error":"forbidden","detail":"present the daemon's control token in X-Brantel-Token"})";
inline constexpr std::string_view kHeadTooLargeBody =
    R"({"error":"head_too_large","detail":"the request head exceeds 65536 bytes"})";
inline constexpr std::string_view kBodyTooLargeBody =
    R"({"error":"body_too_large","detail":"the request body exceeds 16384 bytes"})";

// The offset just after the first CR LF CR LF, or nothing.
std::optional<std::size_t> head_end(std::string_view bytes);

struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view path;  // the target up to its first "?"
};
// The first and second whitespace-separated words of the head (runs of white space, line ends
// included, are one separator).
RequestLine request_line(std::string_view head);

// The trimmed value of the first header line whose trimmed name equals `name` ignoring ASCII
// case; lines are split at LF with a final CR dropped.
std::optional<std::string_view> header(std::string_view head, std::string_view name);

// The first valid Content-Length declaration (optional "+", then digits, fitting 64 bits);
// 0 without one.
std::uint64_t content_length(std::string_view head);

// Whether the presented token admits the request: the expected token is not empty, both have
// the same length and every byte is equal. The comparison runs over the whole length, whatever
// differs where.
bool token_admits(std::string_view presented, std::string_view expected);

// "HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\nContent-Length: {n}\r\n
// Connection: close\r\n\r\n"
std::string response_head(std::uint16_t status, std::size_t body_length);
// 200 "OK", 204 "No Content", 404 "Not Found", every other status "Status".
std::string_view reason(std::uint16_t status);

}  // namespace brantel_daemon::control::http
