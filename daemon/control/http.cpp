/*
 * Parses request heads and builds response heads on plain text, without touching a socket.
 * head_end() finds where the head stops; request_line(), header() and content_length() then read
 * that head, the last two through the shared line walker for_each_field(). The names, values and
 * words they hand out are views into the caller's buffer, so the buffer must stay alive and
 * unchanged while they are used. No state is kept between calls.
 */
#include "daemon/control/http.hpp"

#include <limits>

namespace brantel_daemon::control::http {
namespace {

bool is_space(char c) {
    // A fixed ASCII set, independent of the locale and well defined for bytes above 127.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match
        // exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n at 1844674407370955161, the digit 5 still
        // fits and gives the largest 64-bit value, while 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Calls f(name, value) for each header-like line (trimmed name and value) until f returns true.
template <class F>
void for_each_field(std::string_view head, F&& f) {
    while (!head.empty()) {
        auto end = head.find('\n');
        auto line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) return;
    }
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view bytes) {
    auto at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

RequestLine request_line(std::string_view head) {
    RequestLine r;
    // Each call consumes one word from the front of `head`, so the calls below must stay in this
    // order. Missing words come out empty.
    auto next_word = [&head]() {
        while (!head.empty() && is_space(head.front())) head.remove_prefix(1);
        std::size_t n = 0;
        while (n < head.size() && !is_space(head[n])) ++n;
        auto word = head.substr(0, n);
        head.remove_prefix(n);
        return word;
    };
    r.method = next_word();
    r.target = next_word();
    // Without a "?" the search gives npos and substr keeps the whole target; "/a?x=1" gives "/a".
    r.path = r.target.substr(0, r.target.find('?'));
    return r;
}

std::optional<std::string_view> header(std::string_view head, std::string_view name) {
    std::optional<std::string_view> found;
    for_each_field(head, [&](std::string_view n, std::string_view v) {
        if (!equal_ignoring_case(n, name)) return false;
        found = v;
        return true;
    });
    return found;
}

std::uint64_t content_length(std::string_view head) {
    std::uint64_t length = 0;
    for_each_field(head, [&](std::string_view n, std::string_view v) {
        if (!equal_ignoring_case(n, "Content-Length")) return false;
        auto parsed = parse_length(v);
        // Returning false keeps the walk going, so "abc" in one declaration does not hide a valid
        // one further down.
        if (!parsed) return false;
        length = *parsed;
        return true;
    });
    return length;
}

bool token_admits(std::string_view presented, std::string_view expected) {
    // An empty expected token admits nobody, not even an empty presented one. Equal lengths also
    // keep the index below within both texts.
    if (expected.empty() || presented.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    // Differences are gathered with OR instead of returning at the first one, so the time taken
    // does not show how many leading bytes were right.
    return diff == 0;
}

std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 404:
            return "Not Found";
        default:
            // Statuses such as 400, 409 and 503 get this neutral word; clients go by the number.
            return "Status";
    }
}

std::string response_head(std::uint16_t status, std::size_t body_length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_length) +
           "\r\nConnection: close\r\n\r\n";
}

}  // namespace brantel_daemon::control::http
