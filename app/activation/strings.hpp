// The setup engine's sentences: key and English default of each, looked up through the
// application's one catalogue.
#pragma once

#include <string>
#include <string_view>

#include "app/kit/strings.hpp"

namespace BrantelActivation {

// The maker's web address that ends three failure sentences (a build setting).
#ifndef BRANTEL_MAKER_ADDRESS
#define BRANTEL_MAKER_ADDRESS "https://brantel.example"
#endif

BrantelKit::Strings::Table stringTable();

inline std::string localized(std::string_view key) {
    return BrantelKit::Strings::localized(stringTable(), key);
}

inline std::string formatted(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelKit::Strings::formatted(stringTable(), key, values);
}

}  // namespace BrantelActivation
