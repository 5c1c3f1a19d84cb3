// The small JSON helpers of the control interface. Answers are written from fixed templates
// (compact, keys in a fixed order) with every string through json_string; request bodies are read
// with json_field and json_field_or_number, which never fail: a defect gives nothing and the route
// decides what that means.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brantel_daemon::control {

// `text` (UTF-8) as a JSON string literal: tab, line feed, carriage return, quotation mark and
// backslash by their short escapes; other characters below U+0020 and U+007F..U+009F as \u00xx;
// everything else unchanged. The solidus is not escaped.
std::string json_string(std::string_view text);

// The string value of a top-level key of a body that is one JSON object; nothing otherwise.
std::optional<std::string> json_field(std::string_view body, std::string_view key);

// As json_field, and also the decimal text of a number value (an integer in digits; a fraction as
// the shortest decimal that reads back to the same double, without an exponent).
std::optional<std::string> json_field_or_number(std::string_view body, std::string_view key);

}  // namespace brantel_daemon::control
