// The application's texts as Qt strings, looked up through the kit's one catalogue
// (BrantelKit::Strings): dotted keys with English defaults, and a few short labels keyed by their
// own English. Placeholders are the kit's {0}, {1}, ...
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

namespace BrantelRuntime {

QString localized(std::string_view key);
QString formatted(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace BrantelRuntime
