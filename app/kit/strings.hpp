// The kit's user-visible sentences: every one has a dotted key and an English default, kept in one
// table so a translation can replace them by key. Sentences with inserted values use the
// placeholders {0}, {1}, ... in the order the caller passes the values.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace BrantelKit::Strings {

// The sentence for `key` in the current language (English is the only one shipped). An unknown
// key gives the key itself, so a missing entry shows up plainly instead of as an empty label.
std::string localized(std::string_view key);

// localized(key) with {0}, {1}, ... replaced by `values` in order.
std::string formatted(std::string_view key, std::initializer_list<std::string_view> values);

// `pattern` with {0}, {1}, ... replaced by `values` in order.
std::string substitute(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace BrantelKit::Strings
