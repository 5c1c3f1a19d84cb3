// The symbol table and the text styles the application's views name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/text_styles.hpp"

namespace {

namespace Glyphs = BrantelRuntime::Glyphs;
using BrantelRuntime::TextStyle;

// Pixels of `name` drawn in red on a transparent square.
int inkedPixels(const QString& name, int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so without this fill the count would include
    // leftovers.
    img.fill(Qt::transparent);
    QPainter p(&img);
    Glyphs::paint(p, QRectF(0, 0, size, size), name, Qt::red);
    // Painting ends before the pixels are read, so the count sees the finished drawing.
    p.end();
    int n = 0;
    // Any alpha above zero counts, so a faint antialiased edge pixel weighs as much as a solid
    // one.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) n += img.pixelColor(x, y).alpha() > 0;
    return n;
}

// Holds the list and the symbol table to each other in both directions: each name listed must be
// known and draw something, and the table may hold no more names than the list.
TEST(Glyphs, EveryNamedSymbolDrawsAndUnknownNamesDrawNothing) {
    const QStringList named = {"checkmark",
                               "checkmark.circle.fill",
                               "xmark.circle.fill",
                               "exclamationmark.triangle.fill",
                               "arrow.down.circle",
                               "wifi",
                               "magnifyingglass",
                               "externaldrive",
                               "externaldrive.fill",
                               "externaldrive.badge.exclamationmark",
                               "ellipsis",
                               "clock",
                               "clock.arrow.circlepath",
                               "chevron.right",
                               "checkmark.seal",
                               "battery.100",
                               "paintpalette",
                               "menubar.dock.rectangle",
                               "info.circle",
                               "sparkles",
                               "arrow.triangle.2.circlepath",
                               "menubar.rectangle",
                               "power",
                               "exclamationmark.triangle",
                               "doc.text",
                               "gearshape"};
    for (const QString& name : named) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(Glyphs::has(name));
        const int pixels = inkedPixels(name, 24);
        // With the next check this allows 21 to 575 of the 576 pixels, which catches both an empty
        // drawing and a fully covered square.
        EXPECT_GT(pixels, 20);
        EXPECT_LT(pixels, 24 * 24);  // a shape, not a filled square
    }
    // The names listed are distinct and each was checked with has, so equal sizes leave no room
    // for an unlisted symbol. One added to the table fails here until it is listed above.
    EXPECT_EQ(Glyphs::names().size(), named.size());
    EXPECT_FALSE(Glyphs::has("no.such.symbol"));
    EXPECT_EQ(inkedPixels("no.such.symbol", 24), 0);
    // The pixmap is the size asked for, at the device pixel ratio.
    const QPixmap pm = Glyphs::pixmap("clock", Qt::black, 16, 2.0);
    // QPixmap::size counts device pixels: 16 at a ratio of 2.0 gives 32 each way.
    EXPECT_EQ(pm.size(), QSize(32, 32));
    EXPECT_EQ(pm.devicePixelRatio(), 2.0);
}

TEST(TextStyles, SizesOrderedAndFollowingTheDesktopFont) {
    // The application font is shared by the whole test binary, so it is kept here and put back at
    // the end. The checks between are EXPECTs, which carry on after a failure and so still reach
    // that last line.
    const QFont before = QApplication::font();
    EXPECT_GT(BrantelRuntime::font(TextStyle::title).pixelSize(),
              BrantelRuntime::font(TextStyle::body).pixelSize());
    EXPECT_GT(BrantelRuntime::font(TextStyle::body).pixelSize(),
              BrantelRuntime::font(TextStyle::caption).pixelSize());
    EXPECT_EQ(BrantelRuntime::font(TextStyle::headline).weight(), QFont::Bold);
    // Helper texts are never below the small size of 11 pixels.
    for (TextStyle small : {TextStyle::caption, TextStyle::footnote, TextStyle::subheadline})
        EXPECT_GE(BrantelRuntime::font(small).pixelSize(), 11);
    // QFontInfo describes the font the system matched, not the one requested, so this needs a
    // fixed-pitch font to be available to the test.
    EXPECT_TRUE(QFontInfo(BrantelRuntime::font(TextStyle::caption, true)).fixedPitch());
    const int body = BrantelRuntime::font(TextStyle::body).pixelSize();
    QFont larger = before;
    larger.setPixelSize(26);
    QApplication::setFont(larger);
    // The style must be worked out from the application font at the time of the call; a size
    // remembered from the calls above would fail here.
    EXPECT_EQ(BrantelRuntime::font(TextStyle::body).pixelSize(), 26);
    // Shows that the size really moved: had body text been 26 pixels from the start, the check
    // before this would pass without proving anything.
    EXPECT_GT(BrantelRuntime::font(TextStyle::body).pixelSize(), body);
    QApplication::setFont(before);
}

}  // namespace
