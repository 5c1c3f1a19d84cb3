// The application's texts as Qt strings, looked up through the kit's one catalogue
// (BrantelKit::Strings): each module passes its own table of dotted keys (and short labels keyed
// by their own English) with English defaults. Placeholders are the kit's {0}, {1}, ...
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "app/kit/strings.hpp"

namespace BrantelRuntime {

QString localized(BrantelKit::Strings::Table table, std::string_view key);
QString formatted(BrantelKit::Strings::Table table, std::string_view key,
                  std::initializer_list<std::string_view> values);

}  // namespace BrantelRuntime
