/*
 * Turns a pane's title and keyword keys into localized text for the pane search.
 */
#include "app/shell/settings/settings_tab.hpp"

#include "app/shell/settings/settings_strings.hpp"

namespace Brantel {

QString searchTitle(SettingsTab t) { return settingsText(titleKey(t)); }

std::vector<QString> keywords(SettingsTab t) { return {settingsText(keywordsKey(t))}; }

}  // namespace Brantel
