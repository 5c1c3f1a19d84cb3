// The connection kit's localized texts: one table of dotted keys and English defaults in the
// application's string catalogue. A key or language without a translation gives the English
// default.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "app/kit/strings.hpp"

namespace ConnectKit {

// The kit's table in the string catalogue.
BrantelKit::Strings::Table stringTable();

std::string localized(std::string_view key);
// localized(key) with {0}, {1}, ... replaced by `values` in order.
std::string formatted(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace ConnectKit
