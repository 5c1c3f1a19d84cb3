// The settings window's panes, in sidebar order; the raw value is what "settings.tab" stores.
// Each pane carries what the pane search looks at: its title and its keywords.
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace Brantel {

enum class SettingsTab { destinations, durability, appearance, presence, about };

// Every pane, in sidebar (and search result) order.
inline constexpr std::array<SettingsTab, 5> kAllSettingsTabs{
    SettingsTab::destinations, SettingsTab::durability, SettingsTab::appearance,
    SettingsTab::presence, SettingsTab::about};

inline constexpr std::string_view rawValue(SettingsTab t) {
    switch (t) {
        case SettingsTab::destinations:
            return "destinations";
        case SettingsTab::durability:
            return "durability";
        case SettingsTab::appearance:
            return "appearance";
        case SettingsTab::presence:
            return "presence";
        case SettingsTab::about:
            return "about";
    }
    return "destinations";
}

// None for a text that names no pane (exact, case-sensitive).
inline std::optional<SettingsTab> settingsTabFromRaw(std::string_view raw) {
    for (auto t : kAllSettingsTabs)
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

// What each pane carries besides its raw value, in the order of SettingsTab.
struct SettingsTabInfo {
    std::string_view title;        // the English title, also the key of its translation
    std::string_view symbol;       // the sidebar symbol (a name of the glyph table)
    std::string_view keywordsKey;  // the key of the pane's search keywords
};
inline constexpr std::array<SettingsTabInfo, 5> kSettingsTabInfo{{
    {"Destinations", "externaldrive", "settings.search.destinations"},
    {"Durability", "checkmark.seal", "settings.search.durability"},
    {"Appearance", "paintpalette", "settings.search.appearance"},
    {"Menu Bar", "menubar.dock.rectangle", "settings.search.presence"},
    {"About", "info.circle", "settings.search.about"},
}};

inline constexpr std::string_view titleKey(SettingsTab t) {
    return kSettingsTabInfo[static_cast<size_t>(t)].title;
}
inline constexpr std::string_view symbol(SettingsTab t) {
    return kSettingsTabInfo[static_cast<size_t>(t)].symbol;
}
inline constexpr std::string_view keywordsKey(SettingsTab t) {
    return kSettingsTabInfo[static_cast<size_t>(t)].keywordsKey;
}

// The localized title.
QString searchTitle(SettingsTab t);
// One element: the localized keywords, separated by single spaces.
std::vector<QString> keywords(SettingsTab t);

}  // namespace Brantel
