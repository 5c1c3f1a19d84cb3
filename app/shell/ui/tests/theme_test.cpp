// Accent themes, their colours, the surfaces in every appearance, the theme store and its
// preference, and the themed window's palette following the store and the desktop.
#include <QCheckBox>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "app/runtime/palette_tint.hpp"
#include "app/shell/ui/tests/ui_fixture.hpp"
#include "app/shell/ui/themed.hpp"

namespace brantel_ui_test {
namespace {

using Brantel::Appearance;
using Brantel::Theme;
namespace Surfaces = Brantel::Surfaces;

// The fields are dark, high contrast and the desktop's accent, which is left empty here.
constexpr Appearance kLight{false, false, {}};
constexpr Appearance kDark{true, false, {}};

TEST(ThemeTable, RowsInOrderWithTheirShadesAndInk) {
    struct Row {
        const char* id;
        const char* name;
        uint32_t light, base, deep;
        Theme::AccentInk ink;
    };
    using I = Theme::AccentInk;
    // Each row gives the light, base and deep shade and then the ink for text on the base. Brass
    // uses one colour for both light and base.
    const Row rows[] = {
        {"brass", "Brantel brass", 0xE3B563, 0xE3B563, 0x7A5A22, I::dark},
        {"blue", "Blue", 0x7CC0FF, 0x0A84FF, 0x0064D2, I::dark},
        {"indigo", "Indigo", 0xA5ADFF, 0x5E6AD2, 0x4650B8, I::white},
        {"violet", "Violet", 0xB9A6FF, 0x7356F5, 0x6342E6, I::white},
        {"pink", "Pink", 0xFF9CCB, 0xE84A93, 0xC0306F, I::dark},
        {"red", "Red", 0xFF8A9A, 0xE11D48, 0xBE123C, I::white},
        {"orange", "Orange", 0xFFB87A, 0xF97316, 0xC2410C, I::dark},
        {"yellow", "Yellow", 0xFFE17A, 0xF5B800, 0x8A6200, I::dark},
        {"mint", "Mint", 0x8EEBC4, 0x2BC48A, 0x0F7A55, I::dark},
        {"teal", "Teal", 0x8BE9F5, 0x06B6D4, 0x0E7490, I::dark},
        {"graphite", "Graphite", 0xC7C7CC, 0x7C7C84, 0x55555C, I::nearBlack},
    };
    // The system theme comes first and is checked on its own, having no shades. The eleven rows
    // above follow it, so row i is found at all[i + 1].
    const auto& all = Theme::all();
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[0].id, "system");
    EXPECT_EQ(all[0].name, "System");
    EXPECT_FALSE(all[0].shades);
    EXPECT_EQ(all[0].onAccentInk, I::white);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Theme& t = all[i + 1];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(t.id, rows[i].id);
        EXPECT_EQ(t.name, rows[i].name);
        ASSERT_TRUE(t.shades);
        EXPECT_EQ(*t.shades, (Theme::Shades{rows[i].light, rows[i].base, rows[i].deep}));
        EXPECT_EQ(t.onAccentInk, rows[i].ink);
        // Every id resolves to its own row.
        EXPECT_EQ(Brantel::resolveTheme(t.id, false), t);
        EXPECT_EQ(rgbOf(t.accent().resolve(kDark)), rows[i].base);
        EXPECT_EQ(rgbOf(*t.tint()), rows[i].base);
    }
    // The inks on an accent fill.
    EXPECT_EQ(Theme::all()[1].onAccent(), QColor(20, 23, 27));
    EXPECT_EQ(Theme::all()[3].onAccent(), QColor(255, 255, 255));
    EXPECT_EQ(Theme::all()[11].onAccent(), QColor(15, 18, 22));
}

// Whatever accent the desktop gives (any colour), the ink on it reads at 4.5:1; each theme of the
// table keeps its own ink on its own accent.
TEST(ThemeTable, TheInkOnAnyAccentReads) {
    const Theme system = Brantel::resolveTheme("system", false);
    // Steps of 15 run from 0 to 255 inclusive, 18 values a channel and 5832 fills in all, black
    // and white among them.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                const QColor fill(r, g, b);
                ASSERT_GE(BrantelRuntime::contrast(system.onAccent(fill), fill), 4.5)
                    << fill.name().toStdString();
            }
    // Two similar blues on either side of the limit: white reaches only about 3.8:1 on the first,
    // so the dark ink is taken, and about 4.8:1 on the second, where white stays.
    EXPECT_EQ(system.onAccent(QColor(0x35, 0x84, 0xE4)), QColor(20, 23, 27));
    EXPECT_EQ(system.onAccent(QColor(0x1C, 0x71, 0xD8)), QColor(255, 255, 255));
    for (const Theme& t : Theme::all()) {
        // The system theme has no base colour of its own to test against.
        if (!t.shades) continue;
        EXPECT_EQ(t.onAccent(Brantel::srgb(t.shades->base)), t.onAccent()) << t.id.toStdString();
    }
}

TEST(ThemeTable, EqualityAndHashCoverEveryField) {
    const Theme base = Theme::brass();
    // Each copy differs from brass in exactly one field, so a field left out of the comparison
    // would make its copy equal. The deep shade changes by a single step, 0x22 to 0x23.
    Theme id = base, name = base, shades = base, ink = base;
    id.id = "brass2";
    name.name = "Brass";
    shades.shades->deep = 0x7A5A23;
    ink.onAccentInk = Theme::AccentInk::white;
    for (const Theme& other : {id, name, shades, ink}) {
        EXPECT_NE(other, base);
    }
    // Equal themes must hash alike, while unequal ones may collide in general; this pair is simply
    // one that must not.
    EXPECT_NE(qHash(shades), qHash(base));
    EXPECT_EQ(qHash(Theme::brass()), qHash(base));
}

TEST(ThemeTable, UnknownAndSystemIdsResolve) {
    // Ids are matched exactly, case included, and whatever does not match becomes brass, the empty
    // id too.
    for (const char* id : {"", "nope", "Teal", "BRASS"}) {
        SCOPED_TRACE(id);
        const Theme t = Brantel::resolveTheme(id, false);
        EXPECT_EQ(t, Theme::brass());
        EXPECT_EQ(rgbOf(*t.tint()), 0xE3B563u);
    }
    // The multicolour flag matters to the system theme only, so passing true leaves teal as it is.
    // Fills use the base shade, while text uses the deep one in light and the light one in dark,
    // to stand out from the window.
    const Theme teal = Brantel::resolveTheme("teal", true);
    EXPECT_EQ(rgbOf(teal.accent().resolve(kLight)), 0x06B6D4u);
    EXPECT_EQ(rgbOf(teal.accentText().resolve(kLight)), 0x0E7490u);
    EXPECT_EQ(rgbOf(teal.accentText().resolve(kDark)), 0x8BE9F5u);
    EXPECT_EQ(teal.onAccent(), QColor(20, 23, 27));

    // The system theme follows the desktop's accent; without one it is brass with dark ink.
    const Theme followed = Brantel::resolveTheme("system", false);
    // With the flag false the theme carries no colour itself; the accent comes from the Appearance
    // given to resolve. onAccent without a fill can then only return the table's white.
    EXPECT_FALSE(followed.shades);
    EXPECT_FALSE(followed.tint());
    EXPECT_EQ(followed.onAccent(), QColor(255, 255, 255));
    const Appearance withAccent{false, false, QColor(0x35, 0x84, 0xE4)};
    EXPECT_EQ(rgbOf(followed.accent().resolve(withAccent)), 0x3584E4u);
    // Text in the desktop's accent reads at 4.5:1 on the window: moved towards black in light
    // and towards white in dark just far enough; an accent that reads already stays as it is.
    const QColor lightText = followed.accentText().resolve(withAccent);
    EXPECT_GE(BrantelRuntime::contrast(lightText, QColor(0xEC, 0xEC, 0xEC)), 4.5);
    EXPECT_LT(lightText.lightnessF(), QColor(0x35, 0x84, 0xE4).lightnessF());
    // This blue reaches only about 2.6:1 on the dark window, so it has to be lightened.
    const Appearance darkAccent{true, false, QColor(0x30, 0x5D, 0xB6)};
    const QColor darkText = followed.accentText().resolve(darkAccent);
    EXPECT_GE(BrantelRuntime::contrast(darkText, QColor(0x1E, 0x1F, 0x22)), 4.5);
    EXPECT_GT(darkText.lightnessF(), QColor(0x30, 0x5D, 0xB6).lightnessF());
    // The upper bound catches a colour moved further than needed; pure white would pass the 4.5
    // check but not this one.
    EXPECT_LT(BrantelRuntime::contrast(darkText, QColor(0x1E, 0x1F, 0x22)), 6.0);
    // On the light window the same blue already reads at about 5.3:1, so it comes back unchanged.
    EXPECT_EQ(
        rgbOf(followed.accentText().resolve(Appearance{false, false, QColor(0x30, 0x5D, 0xB6)})),
        0x305DB6u);
    // With the flag true the theme keeps its own id and name but borrows brass's shades and dark
    // ink, so tint has a value here and none above.
    const Theme multicolor = Brantel::resolveTheme("system", true);
    EXPECT_EQ(multicolor.id, "system");
    EXPECT_EQ(multicolor.name, "System");
    EXPECT_EQ(multicolor.shades, Theme::brass().shades);
    EXPECT_EQ(multicolor.onAccentInk, Theme::AccentInk::dark);
    EXPECT_EQ(rgbOf(*multicolor.tint()), 0xE3B563u);
}

TEST(SurfacesTable, EveryAppearance) {
    struct Row {
        const Brantel::DynamicColor& color;
        uint32_t light, dark, hcLight, hcDark;
    };
    // Columns are light, dark, light with high contrast and dark with high contrast. The two flags
    // are independent, so all four combinations are resolved.
    const Row rows[] = {
        {Surfaces::stream(), 0xA97A2E, 0xE3B563, 0x7A5A22, 0xEEC77E},
        {Surfaces::rail(), 0xE2DED7, 0x323B45, 0xCDC7BD, 0x4A5562},
        {Surfaces::failure(), 0xA63A2E, 0xF09A90, 0x8A2C22, 0xF6B5AE},
        {Surfaces::success(), 0x2E6B45, 0x7CC79A, 0x235536, 0x9BD9B3},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(rgbOf(r.color.resolve(kLight)), r.light);
        EXPECT_EQ(rgbOf(r.color.resolve(kDark)), r.dark);
        EXPECT_EQ(rgbOf(r.color.resolve(Appearance{false, true, {}})), r.hcLight);
        EXPECT_EQ(rgbOf(r.color.resolve(Appearance{true, true, {}})), r.hcDark);
        EXPECT_EQ(r.color.resolve(kLight).alpha(), 255);
    }
    // Without high-contrast values the plain ones serve.
    const Brantel::DynamicColor plain(0x111111, 0x222222);
    EXPECT_EQ(plain.value(Appearance{false, true, {}}), 0x111111u);
    EXPECT_EQ(plain.value(Appearance{true, true, {}}), 0x222222u);
}

class Store : public UiFixture {};

TEST_F(Store, InitialIdFromEnvironmentPreferenceOrBrass) {
    {
        // nullptr unsets the variable for this scope; a value from the shell would otherwise win
        // over the preference under test.
        EnvVar accent("APP_ACCENT", nullptr);
        EXPECT_EQ(makeStore()->themeID(), "brass");
        prefs->setString(Brantel::kAccentKey, "mint");
        // The id is read when a store is built, so a new store is needed to see the changed
        // preference.
        EXPECT_EQ(makeStore()->themeID(), "mint");
    }
    {
        EnvVar accent("APP_ACCENT", "");  // present, even empty, wins over the preference
        auto store = makeStore();
        // The id is kept as given, while the theme resolved from it falls back to brass.
        EXPECT_EQ(store->themeID(), "");
        EXPECT_EQ(store->theme(), Theme::brass());
    }
    {
        EnvVar accent("APP_ACCENT", "teal");
        // "mint" is still stored as the preference from the first block, so this also shows the
        // variable winning over a stored id.
        EXPECT_EQ(makeStore()->theme().id, "teal");
    }
}

TEST_F(Store, EveryAssignmentStoredAlsoUnderTheOverrideAndObserversHearOnlyChanges) {
    EnvVar accent("APP_ACCENT", nullptr);
    auto store = makeStore();
    // Two levels are watched: the id's own observable and the store's signal for the theme as a
    // whole.
    QSignalSpy idChanged(&store->themeID, &BrantelRuntime::ObservableSignal::changed);
    QSignalSpy themeChanged(store.get(), &Brantel::ThemeStore::changed);
    store->setThemeID("teal");
    EXPECT_EQ(fromFile().string(Brantel::kAccentKey), "teal");
    EXPECT_EQ(idChanged.count(), 1);
    EXPECT_EQ(themeChanged.count(), 1);

    // Without removing the key, the "teal" from the first assignment would still be there and the
    // check below would pass even if nothing were written.
    prefs->remove(Brantel::kAccentKey);
    store->setThemeID("teal");  // unchanged: stored again, nobody told
    EXPECT_EQ(fromFile().string(Brantel::kAccentKey), "teal");
    EXPECT_EQ(idChanged.count(), 1);

    // Having APP_STORE set must not keep the choice from being saved.
    EnvVar scratch("APP_STORE", "/tmp/scratch");
    store->setThemeID("graphite");
    EXPECT_EQ(fromFile().string(Brantel::kAccentKey), "graphite");
    EXPECT_EQ(idChanged.count(), 2);
}

TEST_F(Store, DesktopAccentDecidesMulticolorAndRetintsThemedWindows) {
    EnvVar accent("APP_ACCENT", "system");
    // Light and dark resolve some colours differently, so the appearance is fixed before any
    // colour is read.
    setAppearance(false);
    auto store = makeStore();
    EXPECT_TRUE(store->macIsMulticolor());
    QWidget window;
    auto* box = new QCheckBox("x", &window);
    Brantel::Themed::apply(&window, *store);
    // The palette is read from the child, not from the window that was themed, so this also covers
    // the colours reaching the widgets inside.
    EXPECT_EQ(rgbOf(box->palette().color(QPalette::Highlight)), 0xE3B563u);
    EXPECT_EQ(box->palette().color(QPalette::HighlightedText), QColor(20, 23, 27));

    QSignalSpy changed(store.get(), &Brantel::ThemeStore::changed);
    desktop.setAccent(QColor(0x35, 0x84, 0xE4));
    // One desktop change flips multicolour and brings a new colour, yet observers hear of it once.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(store->macIsMulticolor());
    EXPECT_FALSE(store->theme().shades);
    EXPECT_EQ(rgbOf(box->palette().color(QPalette::Highlight)), 0x3584E4u);
    // White reads at 3.8:1 on that blue: the ink on it is the dark one.
    EXPECT_EQ(box->palette().color(QPalette::HighlightedText), QColor(20, 23, 27));
    // Another accent colour: the system theme shows it at once, though multicolour stays false;
    // white reads on it.
    desktop.setAccent(QColor(0xE0, 0x1B, 0x24));
    // Watching multicolour alone would miss this change, as it is false both before and after.
    // White reaches about 4.8:1 on this red, so the ink changes as well.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(rgbOf(box->palette().color(QPalette::Highlight)), 0xE01B24u);
    EXPECT_EQ(box->palette().color(QPalette::HighlightedText), QColor(255, 255, 255));
    // An unrelated setting tells nobody.
    desktop.setReduceTransparency(true);
    EXPECT_EQ(changed.count(), 2);

    store->setThemeID("teal");
    EXPECT_EQ(rgbOf(box->palette().color(QPalette::Highlight)), 0x06B6D4u);
}

TEST_F(Store, ThemedWindowsFollowTheDesktopAppearance) {
    EnvVar accent("APP_ACCENT", nullptr);
    auto store = makeStore();
    QWidget window;
    // The child is never themed directly and follows through its window.
    auto* child = new QWidget(&window);
    Brantel::Themed::apply(&window, *store);
    struct Row {
        bool dark, highContrast;
        uint32_t failure;
    };
    // Going through all four combinations on one window shows that each change replaces the last
    // one's colours, switching back to light included.
    for (const Row r : {Row{false, false, 0xA63A2E}, Row{true, false, 0xF09A90},
                        Row{false, true, 0x8A2C22}, Row{true, true, 0xF6B5AE}}) {
        setAppearance(r.dark, r.highContrast);
        const bool darkPalette = child->palette().color(QPalette::Window).lightness() < 128;
        EXPECT_EQ(darkPalette, r.dark);
        EXPECT_EQ(rgbOf(Surfaces::failure().resolve(child)), r.failure);
    }
    // No preference from the desktop: light.
    desktop.setColorScheme(brantel_platform::ColorScheme::noPreference);
    desktop.setHighContrast(false);
    EXPECT_EQ(rgbOf(Surfaces::failure().resolve(child)), 0xA63A2Eu);
}

}  // namespace
}  // namespace brantel_ui_test
