// The application's colour kit: the accent themes the user picks from (a stored identifier
// resolved against a fixed table of twelve), the colours a theme gives (accent, text in the accent
// colour, ink drawn on the accent), colours that differ by appearance (light, dark and their
// high-contrast variants), and the four named surface colours.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/runtime/observable.hpp"

class QWidget;

namespace BrantelRuntime {
class Preferences;
}
namespace brantel_platform {
class DesktopSettings;
}

namespace Brantel {

inline constexpr const char* kAccentKey = "appearance.accent";

// An opaque sRGB colour from 0xRRGGBB.
QColor srgb(uint32_t rgb);

// The appearance a colour is drawn in.
struct Appearance {
    bool dark = false;
    bool highContrast = false;
    // The desktop's accent colour, when it offers one.
    std::optional<QColor> systemAccent;

    // The appearance of `widget`: dark when its palette's window colour is dark; high contrast and
    // the accent as the desktop settings of its window's theme say.
    static Appearance of(const QWidget* widget);
};

// A colour chosen each time it is drawn: light, dark, and optional high-contrast values; or the
// desktop's accent colour.
class DynamicColor {
  public:
    constexpr DynamicColor(uint32_t light, uint32_t dark,
                           std::optional<uint32_t> highContrastLight = std::nullopt,
                           std::optional<uint32_t> highContrastDark = std::nullopt)
        : light_(light), dark_(dark), hcLight_(highContrastLight), hcDark_(highContrastDark) {}
    static constexpr DynamicColor fixed(uint32_t rgb) { return DynamicColor(rgb, rgb); }
    // The desktop's accent (the palette's highlight where the desktop offers none).
    static DynamicColor systemAccent() {
        DynamicColor c(0, 0);
        c.system_ = true;
        return c;
    }
    // The desktop's accent for text on the window: moved just far enough towards white (dark)
    // or black (light) to read at 4.5:1 on the window colour, as the brass theme's text shade is.
    static DynamicColor systemAccentText() {
        DynamicColor c = systemAccent();
        c.readable_ = true;
        return c;
    }

    bool isSystemAccent() const { return system_; }
    // The 0xRRGGBB value for an appearance (not for the system accent).
    uint32_t value(const Appearance& a) const;
    QColor resolve(const Appearance& a) const;
    QColor resolve(const QWidget* widget) const;

    bool operator==(const DynamicColor&) const = default;

  private:
    uint32_t light_;
    uint32_t dark_;
    std::optional<uint32_t> hcLight_;
    std::optional<uint32_t> hcDark_;
    bool system_ = false;
    bool readable_ = false;
};

struct Theme {
    enum class AccentInk { dark, white, nearBlack };
    struct Shades {
        uint32_t light;  // a pale tint
        uint32_t base;   // the accent itself
        uint32_t deep;   // text on light backgrounds
        bool operator==(const Shades&) const = default;
    };

    QString id;
    QString name;
    std::optional<Shades> shades;  // absent for the system theme
    AccentInk onAccentInk = AccentInk::dark;

    // The twelve themes, in the order of every listing.
    static const std::vector<Theme>& all();
    static const Theme& brass();

    DynamicColor accent() const;
    DynamicColor accentText() const;
    QColor onAccent() const;
    // The ink drawn on the accent fill `fill` as it resolved: the theme's own ink where it reads
    // at 4.5:1, else the ink that does (the desktop's accent may be any colour, a light one
    // takes dark ink).
    QColor onAccent(const QColor& fill) const;
    // The tint a themed window takes: the base shade; none for the system theme without shades
    // (controls then take the desktop's accent).
    std::optional<QColor> tint() const;

    bool operator==(const Theme&) const = default;
};

size_t qHash(const Theme& t, size_t seed = 0);

// The theme for a stored identifier: its row (brass when none matches); the system theme on a
// desktop that offers no accent keeps its id and name with the brass shades and dark ink.
Theme resolveTheme(const QString& id, bool macIsMulticolor);

namespace Surfaces {
const DynamicColor& stream();   // the filled part of an upload rail; the menu-bar mark
const DynamicColor& rail();     // the empty track of an upload rail
const DynamicColor& failure();  // failure symbols and lines
const DynamicColor& success();  // the status pill and the activation card
}  // namespace Surfaces

// The chosen accent theme. `themeID` starts from APP_ACCENT when that variable is present (even
// empty), else the stored "appearance.accent", else "brass". Every assignment stores the key,
// also an unchanged value and also while Store::isOverridden() holds; observers hear only of a
// change. `macIsMulticolor` is true while the desktop offers no accent colour.
class ThemeStore : public QObject {
    Q_OBJECT
  public:
    ThemeStore(BrantelRuntime::Preferences& prefs, brantel_platform::DesktopSettings& desktop,
               QObject* parent = nullptr);
    // The one store of the running application, over the user's preferences and the process's
    // desktop settings.
    static ThemeStore& shared();

    BrantelRuntime::Observable<QString> themeID{QStringLiteral("brass")};
    BrantelRuntime::Observable<bool> macIsMulticolor{true};
    void setThemeID(const QString& id);

    Theme theme() const;
    brantel_platform::DesktopSettings& desktop() const { return desktop_; }

  signals:
    // The resolved theme may have changed (the identifier or the desktop's accent did).
    void changed();

  private:
    BrantelRuntime::Preferences& prefs_;
    brantel_platform::DesktopSettings& desktop_;
};

}  // namespace Brantel
