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

// The English title, which is also the key its translation is looked up under.
inline constexpr std::string_view titleKey(SettingsTab t) {
    switch (t) {
        case SettingsTab::destinations:
            return "Destinations";
        case SettingsTab::durability:
            return "Durability";
        case SettingsTab::appearance:
            return "Appearance";
        case SettingsTab::presence:
            return "Menu Bar";
        case SettingsTab::about:
            return "About";
    }
    return "Destinations";
}

// The sidebar symbol (a name of the application's glyph table).
inline constexpr std::string_view symbol(SettingsTab t) {
    switch (t) {
        case SettingsTab::destinations:
            return "externaldrive";
        case SettingsTab::durability:
            return "checkmark.seal";
        case SettingsTab::appearance:
            return "paintpalette";
        case SettingsTab::presence:
            return "menubar.dock.rectangle";
        case SettingsTab::about:
            return "info.circle";
    }
    return "externaldrive";
}

// The key of the pane's search keywords ("settings.search." and the raw value).
inline constexpr std::string_view keywordsKey(SettingsTab t) {
    switch (t) {
        case SettingsTab::destinations:
            return "settings.search.destinations";
        case SettingsTab::durability:
            return "settings.search.durability";
        case SettingsTab::appearance:
            return "settings.search.appearance";
        case SettingsTab::presence:
            return "settings.search.presence";
        case SettingsTab::about:
            return "settings.search.about";
    }
    return "settings.search.destinations";
}

// The localized title.
QString searchTitle(SettingsTab t);
// One element: the localized keywords, separated by single spaces.
std::vector<QString> keywords(SettingsTab t);

}  // namespace Brantel
