// The texts of the settings window's About, Appearance and Menu Bar panes and of the removal flow:
// their table in the kit's catalogue, and the lookup through it.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

namespace Brantel {

// The text of `key` (a dotted key, or a short label's own English).
QString paneText(std::string_view key);
QString paneText(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace Brantel
