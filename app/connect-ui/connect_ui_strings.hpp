// The connection screens' sentences ("panel.", "branch.", "guidedkeys.", "format.", "common."),
// compiled in and looked up through the application's one catalogue, so a lookup cannot fail.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "app/kit/strings.hpp"

namespace BrantelConnect {

BrantelKit::Strings::Table connectUiTable();
QString uiText(std::string_view key);
QString uiFormat(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace BrantelConnect
