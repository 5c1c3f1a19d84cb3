// The texts of the application's entry: the application menu and the two launch alerts.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

namespace Brantel {

QString entryText(std::string_view key);
QString entryText(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace Brantel
