// The texts of the popover and of the application's windows (the floating status window and the
// welcome window): their table in the kit's catalogue, and the relative and absolute dates they
// show.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <initializer_list>
#include <string_view>

namespace Brantel {

QString popoverText(std::string_view key);
QString popoverText(std::string_view key, std::initializer_list<std::string_view> values);

// `then` relative to `now` in the current locale, in words, named where the language has a name
// ("yesterday", "3 hours ago").
QString relativeDate(std::chrono::sys_seconds then, std::chrono::sys_seconds now);
QString relativeDate(std::chrono::sys_seconds then);
// Unix seconds as the locale's short date with its short time.
QString shortDateTime(int64_t unixSeconds);

}  // namespace Brantel
