#include "app/runtime/focus_ring.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/runtime/palette_tint.hpp"

namespace BrantelRuntime::FocusRing {

QColor color(const QPalette& palette, const QColor& accent) {
    const auto at = [&](QPalette::ColorRole role) { return palette.color(QPalette::Active, role); };
    return shadeAgainst(accent, palette,
                        {at(QPalette::Window), at(QPalette::Base), at(QPalette::Button)}, kRatio);
}

QColor color(const QPalette& palette) {
    return color(palette, palette.color(QPalette::Active, QPalette::Highlight));
}

void paint(QPainter& p, const QRectF& outline, double radius, const QColor& ring) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double half = kWidth / 2;
    QPainterPath path;
    path.addRoundedRect(outline.adjusted(half, half, -half, -half), std::max(0.0, radius - half),
                        std::max(0.0, radius - half));
    p.strokePath(path, QPen(ring, kWidth));
    p.restore();
}

void paintInside(QPainter& p, const QRectF& box, double radius, const QColor& ring) {
    const double in = 1 + kGap;
    paint(p, box.adjusted(in, in, -in, -in), std::max(0.0, radius - in), ring);
}

}  // namespace BrantelRuntime::FocusRing
