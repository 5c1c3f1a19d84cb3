/*
 * Picks a focus ring's colour by measured contrast and strokes the ring or a field's edge. The
 * colour functions differ in the surfaces they hand to colorAgainst, which does the search;
 * translucent fills and edges are first laid over the window colour, so contrast is measured on
 * what is seen. standsRound tells a caller whether colorOnFill's answer holds on all three
 * surfaces. The painting functions take the colour as given, except paintFieldEdge, which picks
 * its own.
 */
#include "app/runtime/focus_ring.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "app/runtime/palette_tint.hpp"

namespace BrantelRuntime::FocusRing {

namespace {
QColor at(const QPalette& palette, QPalette::ColorRole role) {
    // Reading the active group keeps the colours the same while the window is inactive or the
    // control disabled.
    return palette.color(QPalette::Active, role);
}
}  // namespace

bool fromKeyboard(const QWidget* control, Qt::FocusReason reason) {
    if (fromKeyboard(reason)) return true;
    // These two reasons don't tell who moved the focus, so the window's own record of keyboard
    // focus changes decides. Here control must not be null.
    return (reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason) &&
           control->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QColor colorAgainst(const QPalette& palette, const QColor& accent,
                    std::initializer_list<QColor> grounds) {
    const QColor opaque = over(accent, at(palette, QPalette::Window));
    const auto lowest = [&](const QColor& c) {
        // With no grounds this stays 21, which passes kRatio at once.
        double low = 21;
        for (const QColor& g : grounds) low = std::min(low, contrast(c, g));
        return low;
    };
    const bool darkText = at(palette, QPalette::Text).lightnessF() < 0.5;
    const QColor ways[2] = {darkText ? QColor(Qt::black) : QColor(Qt::white),
                            darkText ? QColor(Qt::white) : QColor(Qt::black)};
    QColor best = opaque;
    double bestLow = lowest(opaque);
    // Both ways are tried at each step before going further, so the first pass is the smallest
    // shift, and a tie goes the text's way. Step 10, for example, mixes in a quarter of black or
    // white.
    for (int step = 0; step <= 40; ++step)
        for (const QColor& way : ways) {
            const QColor c = mix(opaque, way, step / 40.0);
            const double low = lowest(c);
            if (low >= kRatio) return c;
            if (low > bestLow) {
                best = c;
                bestLow = low;
            }
        }
    return best;
}

QColor color(const QPalette& palette, const QColor& accent) {
    return colorAgainst(palette, accent,
                        {at(palette, QPalette::Window), at(palette, QPalette::Base)});
}

QColor color(const QPalette& palette) {
    return color(palette, at(palette, QPalette::Highlight));
}

QColor colorInside(const QPalette& palette, const QColor& accent, const QColor& fill) {
    return colorAgainst(palette, accent, {over(fill, at(palette, QPalette::Window))});
}

QColor colorOnEdge(const QPalette& palette, const QColor& accent, const QColor& edge) {
    const QColor window = at(palette, QPalette::Window);
    return colorAgainst(palette, accent, {window, at(palette, QPalette::Base), over(edge, window)});
}

QColor colorOnFill(const QPalette& palette, const QColor& accent, const QColor& fill) {
    const QColor window = at(palette, QPalette::Window), base = at(palette, QPalette::Base);
    const QColor c = colorAgainst(palette, accent, {over(fill, window), window, base});
    // Where no colour keeps the ratio on the fill too, the window and the base come first: the
    // ring stands round the fill with a gap.
    if (contrast(c, window) >= kRatio && contrast(c, base) >= kRatio) return c;
    // The colour for the window and base alone may miss the ratio on the fill; standsRound
    // measures that again.
    return color(palette, accent);
}

bool standsRound(const QPalette& palette, const QColor& accent, const QColor& fill) {
    const QColor window = at(palette, QPalette::Window), base = at(palette, QPalette::Base);
    const QColor solid = over(fill, window);
    const QColor c = colorOnFill(palette, accent, fill);
    return contrast(c, solid) >= kRatio && contrast(c, window) >= kRatio &&
           contrast(c, base) >= kRatio;
}

void paint(QPainter& p, const QRectF& outline, double radius, const QColor& ring) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double half = kWidth / 2;
    QPainterPath path;
    // The pen straddles its path, so the path runs 1 pixel inside the outline and a radius of 6
    // becomes 5.
    path.addRoundedRect(outline.adjusted(half, half, -half, -half), std::max(0.0, radius - half),
                        std::max(0.0, radius - half));
    p.strokePath(path, QPen(ring, kWidth));
    p.restore();
}

void paintInside(QPainter& p, const QRectF& box, double radius, const QColor& ring,
                 double edge) {
    // An edge stroked on the half pixel reaches half its width past it.
    const double in = std::ceil(0.5 + edge / 2) + kGap;
    paint(p, box.adjusted(in, in, -in, -in), std::max(0.0, radius - in), ring);
}

void paintFieldEdge(QPainter& p, const QRectF& box, double radius, const QPalette& palette,
                    const QColor& accent, bool focused, bool enabled) {
    QColor edge = fieldEdge(palette);
    if (focused && enabled) {
        paint(p, box, radius, colorOnEdge(palette, accent, edge));
        return;
    }
    if (!enabled) edge.setAlphaF(0.4f);
    QPainterPath path;
    // Half a pixel in, the 1 pixel pen covers whole pixels instead of blurring over two.
    path.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.strokePath(path, QPen(edge, 1));
    p.restore();
}

}  // namespace BrantelRuntime::FocusRing
