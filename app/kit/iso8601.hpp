// ISO 8601 internet date-and-time text (RFC 3339 profile) as the control interface writes it:
// "2024-05-01T12:34:56Z" or with a numeric offset "+02:00". Reading is strict: the whole text must
// be one such value with a valid calendar date and clock time; fractional seconds, a missing time
// of day, lower-case separators and leap seconds are refused.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace BrantelKit::Iso8601 {

using Instant = std::chrono::sys_seconds;

std::optional<Instant> parse(std::string_view text);

// UTC with whole seconds and a final "Z".
std::string format(Instant instant);

}  // namespace BrantelKit::Iso8601
