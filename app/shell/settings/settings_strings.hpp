// The settings window's texts: its own table in the kit's catalogue (dotted keys, and short
// labels and headers keyed by their own English), and the lookup through it.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

namespace Brantel {

QString settingsText(std::string_view key);
QString settingsText(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace Brantel
