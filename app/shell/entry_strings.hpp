// The texts of the application's entry: the application menu, the two launch alerts, and what the
// desktop's workspace answers where this system has nothing to open.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "platform/desktop/desktop_ports.hpp"

namespace Brantel {

QString entryText(std::string_view key);
QString entryText(std::string_view key, std::initializer_list<std::string_view> values);
// The desktop workspace's answers in the current language.
brantel_platform::DesktopWorkspace::Answers desktopWorkspaceAnswers();

}  // namespace Brantel
