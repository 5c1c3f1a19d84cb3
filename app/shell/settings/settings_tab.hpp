// The settings window's panes, in sidebar order; the raw value is what "settings.tab" stores.
#pragma once

#include <optional>
#include <string_view>

namespace Brantel {

enum class SettingsTab { destinations, durability, appearance, presence, about };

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

// None for a text that names no pane.
inline std::optional<SettingsTab> settingsTabFromRaw(std::string_view raw) {
    for (auto t : {SettingsTab::destinations, SettingsTab::durability, SettingsTab::appearance,
                   SettingsTab::presence, SettingsTab::about})
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

}  // namespace Brantel
