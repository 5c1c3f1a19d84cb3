/*
 * Turns a stored accent identifier and the state of the desktop into the colours that widgets draw
 * with. ThemeStore holds the identifier and whether the desktop lacks an accent, and
 * resolveTheme() maps both to a Theme from a fixed table. A Theme hands out DynamicColor values,
 * which become a QColor only when resolved against an Appearance, so one theme serves light, dark
 * and high contrast. Changes of the identifier or of the desktop's accent all come out through
 * ThemeStore::changed.
 */
#include "app/shell/ui/theme.hpp"

#include <QHash>
#include <QWidget>
#include <cstdlib>

#include "app/runtime/palette_tint.hpp"
#include "app/runtime/preferences.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace Brantel {

// Bits above the lowest 24 are masked away and the result is opaque: 0x1E1F22 gives 30, 31, 34.
QColor srgb(uint32_t rgb) {
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

Appearance Appearance::of(const QWidget* widget) {
    Appearance a;
    if (widget == nullptr) return a;
    // Taken from the widget's palette, not from the desktop's scheme, so colours match the surface
    // they are drawn on. Lightness is the mean of the largest and smallest channel: 0x1E1F22 gives
    // 32, dark, and 0xECECEC gives 236, light.
    a.dark = widget->palette().color(QPalette::Window).lightness() < 128;
    const auto& desktop = Themed::desktopOf(widget);
    a.highContrast = desktop.highContrast();
    a.systemAccent = desktop.accent();
    return a;
}

uint32_t DynamicColor::value(const Appearance& a) const {
    // Each side falls back on its own, so a colour without high-contrast values keeps its normal
    // one.
    if (a.highContrast) return a.dark ? hcDark_.value_or(dark_) : hcLight_.value_or(light_);
    return a.dark ? dark_ : light_;
}

namespace {
// The window colours text in the accent is drawn on.
QColor readableAccent(const QColor& accent, const Appearance& a) {
    // These are the QPalette::Window values of the palette table in themed.cpp. The two places
    // must change together, or the contrast is measured against a colour that is not behind the
    // text.
    const QColor window = a.dark ? srgb(0x1E1F22) : srgb(0xECECEC);
    return BrantelRuntime::readableOn(accent, window, 4.5);
}
}  // namespace

QColor DynamicColor::resolve(const Appearance& a) const {
    if (system_) {
        const QColor accent = a.systemAccent.value_or(QColor(0x0A, 0x84, 0xFF));
        return readable_ ? readableAccent(accent, a) : accent;
    }
    return srgb(value(a));
}

QColor DynamicColor::resolve(const QWidget* widget) const {
    const Appearance a = Appearance::of(widget);
    // With no accent from the desktop, the widget's highlight stands in, so the colour agrees with
    // the selection colour around it. The other overload has no widget to ask and falls back to a
    // fixed blue.
    if (system_ && !a.systemAccent && widget) {
        const QColor highlight = widget->palette().color(QPalette::Highlight);
        return readable_ ? readableAccent(highlight, a) : highlight;
    }
    return resolve(a);
}

const std::vector<Theme>& Theme::all() {
    using I = Theme::AccentInk;
    // Built once on first use and kept until exit, so references to rows stay valid. Positions
    // matter: brass() takes index 1, and a row inserted before it would change the default theme.
    static const std::vector<Theme> themes{
        {"system", "System", std::nullopt, I::white},
        {"brass", "Brantel brass", Shades{0xE3B563, 0xE3B563, 0x7A5A22}, I::dark},
        {"blue", "Blue", Shades{0x7CC0FF, 0x0A84FF, 0x0064D2}, I::dark},
        {"indigo", "Indigo", Shades{0xA5ADFF, 0x5E6AD2, 0x4650B8}, I::white},
        {"violet", "Violet", Shades{0xB9A6FF, 0x7356F5, 0x6342E6}, I::white},
        {"pink", "Pink", Shades{0xFF9CCB, 0xE84A93, 0xC0306F}, I::dark},
        {"red", "Red", Shades{0xFF8A9A, 0xE11D48, 0xBE123C}, I::white},
        {"orange", "Orange", Shades{0xFFB87A, 0xF97316, 0xC2410C}, I::dark},
        {"yellow", "Yellow", Shades{0xFFE17A, 0xF5B800, 0x8A6200}, I::dark},
        {"mint", "Mint", Shades{0x8EEBC4, 0x2BC48A, 0x0F7A55}, I::dark},
        {"teal", "Teal", Shades{0x8BE9F5, 0x06B6D4, 0x0E7490}, I::dark},
        {"graphite", "Graphite", Shades{0xC7C7CC, 0x7C7C84, 0x55555C}, I::nearBlack},
    };
    return themes;
}

const Theme& Theme::brass() {
    return all()[1];
}

DynamicColor Theme::accent() const {
    return shades ? DynamicColor::fixed(shades->base) : DynamicColor::systemAccent();
}

DynamicColor Theme::accentText() const {
    // The deep shade goes on light windows and the pale one on dark: for brass 0x7A5A22 and
    // 0xE3B563.
    return shades ? DynamicColor(shades->deep, shades->light) : DynamicColor::systemAccentText();
}

QColor Theme::onAccent() const {
    switch (onAccentInk) {
        case AccentInk::white:
            return QColor(255, 255, 255);
        case AccentInk::nearBlack:
            return QColor(15, 18, 22);
        case AccentInk::dark:
            // Leaves the switch for the return below it, which also gives the function a result on
            // every path.
            break;
    }
    return QColor(20, 23, 27);
}

QColor Theme::onAccent(const QColor& fill) const {
    return BrantelRuntime::inkOn(fill, onAccent());
}

std::optional<QColor> Theme::tint() const {
    if (!shades) return std::nullopt;
    return srgb(shades->base);
}

size_t qHash(const Theme& t, size_t seed) {
    // Covers the same fields as operator==, so equal themes hash alike. The shifts below keep
    // equal shades from cancelling under XOR: brass has 0xE3B563 as both light and base.
    size_t h = ::qHash(t.id, seed) ^ ::qHash(t.name, seed) ^ ::qHash(int(t.onAccentInk), seed);
    if (t.shades)
        h ^= ::qHash(t.shades->light, seed) ^ ::qHash(t.shades->base << 1, seed) ^
             ::qHash(t.shades->deep << 2, seed);
    return h;
}

Theme resolveTheme(const QString& id, bool macIsMulticolor) {
    // Starting from brass makes it the answer for an unknown or empty identifier; the match is
    // exact, including case.
    const Theme* row = &Theme::brass();
    for (const Theme& t : Theme::all())
        if (t.id == id) {
            row = &t;
            break;
        }
    // Returns a new Theme, not a table row. Because it carries shades, accent() yields fixed brass
    // instead of the system accent, while the id stays "system".
    if (row->id == QLatin1String("system") && macIsMulticolor)
        return Theme{"system", "System", Theme::brass().shades, Theme::AccentInk::dark};
    return *row;
}

namespace Surfaces {
// In this group the arguments run light, dark, high-contrast light, high-contrast dark. High
// contrast darkens the light value and lightens the dark one, as 0xA97A2E to 0x7A5A22 here.
const DynamicColor& stream() {
    static const DynamicColor c(0xA97A2E, 0xE3B563, 0x7A5A22, 0xEEC77E);
    return c;
}
const DynamicColor& rail() {
    static const DynamicColor c(0xE2DED7, 0x323B45, 0xCDC7BD, 0x4A5562);
    return c;
}
const DynamicColor& failure() {
    static const DynamicColor c(0xA63A2E, 0xF09A90, 0x8A2C22, 0xF6B5AE);
    return c;
}
const DynamicColor& success() {
    static const DynamicColor c(0x2E6B45, 0x7CC79A, 0x235536, 0x9BD9B3);
    return c;
}
}  // namespace Surfaces

ThemeStore::ThemeStore(BrantelRuntime::Preferences& prefs,
                       brantel_platform::DesktopSettings& desktop, QObject* parent)
    : QObject(parent), prefs_(prefs), desktop_(desktop) {
    if (const char* env = std::getenv("APP_ACCENT"))
        themeID.set(QString::fromUtf8(env));
    else if (auto stored = prefs_.string(kAccentKey))
        themeID.set(*stored);
    // The starting values are set before the connections below, so construction emits no
    // changed().
    macIsMulticolor.set(!desktop_.accent().has_value());
    connect(&themeID, &BrantelRuntime::ObservableSignal::changed, this, &ThemeStore::changed);
    connect(&macIsMulticolor, &BrantelRuntime::ObservableSignal::changed, this,
            &ThemeStore::changed);
    // The desktop's accent changing re-tints every window; so does a new accent colour while one
    // is offered (the system theme shows it).
    connect(&desktop_, &brantel_platform::DesktopSettings::changed, this,
            [this, last = desktop_.accent()]() mutable {
                // The desktop's signal also covers other settings, so the last accent is kept to
                // filter those out.
                const auto now = desktop_.accent();
                if (now == last) return;
                last = now;
                // When an accent appears or disappears, set() reports a change and the connection
                // above has already emitted changed(). From one accent to another the flag stays
                // false, so the signal is sent here; either way it goes out once.
                if (!macIsMulticolor.set(!now.has_value())) emit changed();
            });
}

ThemeStore& ThemeStore::shared() {
    // Allocated once and never deleted, so it is not torn down with the static objects at exit.
    static ThemeStore* store = new ThemeStore(BrantelRuntime::Preferences::standard(),
                                              brantel_platform::processDesktopSettings());
    return *store;
}

void ThemeStore::setThemeID(const QString& id) {
    // Any string is accepted and stored as given; an unknown one only becomes brass when theme()
    // resolves it. Observers run before the preference is written.
    themeID.set(id);
    // Stored on every assignment, the override included: the accent is the one preference a
    // scratch run keeps (the screenshot harness picks it through APP_ACCENT instead).
    prefs_.setString(kAccentKey, id);
}

Theme ThemeStore::theme() const {
    // Worked out anew on each call, so there is no cached theme to keep in step.
    return resolveTheme(themeID(), macIsMulticolor());
}

}  // namespace Brantel
