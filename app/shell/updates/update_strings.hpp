// The texts of software updates and the update-ready notice.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

namespace Brantel {

QString updateText(std::string_view key);
QString updateText(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace Brantel
