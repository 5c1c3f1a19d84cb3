#include "app/runtime/strings.hpp"

#include "app/kit/strings.hpp"

namespace BrantelRuntime {

QString localized(std::string_view key) {
    return QString::fromStdString(BrantelKit::Strings::localized(key));
}

QString formatted(std::string_view key, std::initializer_list<std::string_view> values) {
    return QString::fromStdString(BrantelKit::Strings::formatted(key, values));
}

}  // namespace BrantelRuntime
