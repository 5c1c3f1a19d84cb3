/*
 * Passes lookups and placeholder filling on to the kit's catalogue and converts the results from
 * UTF-8 to QString, keeping no state.
 */
#include "app/runtime/strings.hpp"

namespace BrantelRuntime {

QString localized(BrantelKit::Strings::Table table, std::string_view key) {
    return QString::fromStdString(BrantelKit::Strings::localized(table, key));
}

QString formatted(BrantelKit::Strings::Table table, std::string_view key,
                  std::initializer_list<std::string_view> values) {
    return QString::fromStdString(BrantelKit::Strings::formatted(table, key, values));
}

}  // namespace BrantelRuntime
