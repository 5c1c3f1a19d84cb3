// What the drawing tests read back from a grab: within an area, the contrast of the colour
// farthest from the most common one (the area's background) against it, as the screenshot
// harness measures a probe of a dark page.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <algorithm>
#include <cmath>
#include <map>

#include "app/runtime/palette_tint.hpp"

namespace BrantelRuntime::Testing {

namespace detail {
inline QRgb mostCommon(const std::map<QRgb, int>& counts) {
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}
// The best contrast against `against` of a colour seen at least `minSeen` times in `counts`.
inline double farthest(const std::map<QRgb, int>& counts, QRgb against, int minSeen = 2) {
    double best = 1;
    for (const auto& [c, n] : counts)
        if (n >= minSeen) best = std::max(best, contrast(QColor(c), QColor(against)));
    return best;
}
}  // namespace detail

// The colour most pixels of `image` have: what the window pictured in it stands on.
inline QRgb groundOf(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
    return counts.empty() ? 0xFF000000u : detail::mostCommon(counts);
}

// Colours seen fewer than `minSeen` times (a corner's antialiasing) do not count.
inline double contrastIn(const QImage& image, const QRect& area, int minSeen = 3) {
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    return counts.empty() ? 1 : detail::farthest(counts, detail::mostCommon(counts), minSeen);
}

// What surrounds `box`: the most common colour of the band two to three pixels outside it.
inline QRgb surroundOf(const QImage& image, const QRect& box) {
    std::map<QRgb, int> counts;
    const QRect outer = box.adjusted(-3, -3, 3, 3).intersected(image.rect());
    const QRect near = box.adjusted(-1, -1, 1, 1);
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x)
            if (!near.contains(x, y)) ++counts[image.pixel(x, y) | 0xFF000000u];
    return counts.empty() ? 0xFF000000u : detail::mostCommon(counts);
}

// How well the edge of the control drawn in `box` shows: the contrast against what surrounds the
// box of the colour in the box's outer two pixels farthest from it.
inline double edgeContrast(const QImage& image, const QRect& box) {
    std::map<QRgb, int> counts;
    const QRect inside = box.intersected(image.rect());
    const QRect core = box.adjusted(2, 2, -2, -2);
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (!core.contains(x, y)) ++counts[image.pixel(x, y) | 0xFF000000u];
    return counts.empty() ? 1 : detail::farthest(counts, surroundOf(image, box));
}

// How well a mark on the control in `box` shows: the contrast against the control's own fill
// (the most common colour inside its edge) of the colour there farthest from it.
inline double markContrast(const QImage& image, const QRect& box) {
    return contrastIn(image, box.adjusted(2, 2, -2, -2), 2);
}

// How well a focus ring shows: `focused` and `plain` are the same picture with and without the
// focus on a control inside `area`. The ring is the colour most of the pixels that changed took;
// what surrounds it is every colour that at least a quarter of the pixels touching the ring (and
// not of its colour) have. Returns the ring's lowest contrast against those, 1 when nothing
// changed (no ring).
inline double ringContrast(const QImage& focused, const QImage& plain, const QRect& area) {
    const QRect inside = area.intersected(focused.rect()).intersected(plain.rect());
    std::map<QRgb, int> changed;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if ((focused.pixel(x, y) | 0xFF000000u) != (plain.pixel(x, y) | 0xFF000000u))
                ++changed[focused.pixel(x, y) | 0xFF000000u];
    if (changed.empty()) return 1;
    const QRgb ring = detail::mostCommon(changed);
    const auto isRing = [&](int x, int y) {
        return (focused.pixel(x, y) | 0xFF000000u) == ring &&
               (plain.pixel(x, y) | 0xFF000000u) != ring;
    };
    std::map<QRgb, int> touching;
    int total = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (!isRing(x, y)) continue;
            for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                const QPoint n(x + d.x(), y + d.y());
                if (!focused.rect().contains(n) || isRing(n.x(), n.y())) continue;
                const QRgb c = focused.pixel(n) | 0xFF000000u;
                if (c == ring) continue;
                ++touching[c];
                ++total;
            }
        }
    double lowest = 21;
    for (const auto& [c, n] : touching)
        if (4 * n >= total) lowest = std::min(lowest, contrast(QColor(c), QColor(ring)));
    return total == 0 ? 1 : lowest;
}

// How far the pixels of `box` stray from the blends of `ground` and `ink`: the largest distance,
// in 0-255 RGB units, of a pixel from the line between the two colours. A symbol drawn in `ink`
// on `ground` with a mark cut out of it, the ground showing through, strays no further than its
// antialiasing rounds; a mark drawn in a third colour (black) strays far.
inline double strayFromBlend(const QImage& image, const QRect& box, QRgb ground, QRgb ink) {
    const double g[3] = {double(qRed(ground)), double(qGreen(ground)), double(qBlue(ground))};
    const double d[3] = {qRed(ink) - g[0], qGreen(ink) - g[1], qBlue(ink) - g[2]};
    const double len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    double worst = 0;
    const QRect inside = box.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb c = image.pixel(x, y);
            const double p[3] = {qRed(c) - g[0], qGreen(c) - g[1], qBlue(c) - g[2]};
            double t = len2 > 0 ? (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) / len2 : 0;
            t = std::clamp(t, 0.0, 1.0);
            double off = 0;
            for (int i = 0; i < 3; ++i) off += (p[i] - t * d[i]) * (p[i] - t * d[i]);
            worst = std::max(worst, std::sqrt(off));
        }
    return worst;
}

// The runs of pixels on the row `y` of `image`, from `x0` towards `x1`, that stand at `ratio` or
// more against the colour `fill`: how many separate lines cross that row (an edge, a ring).
inline int linesAcross(const QImage& image, int y, int x0, int x1, QRgb fill, double ratio = 1.5) {
    int runs = 0;
    bool in = false;
    const int step = x1 >= x0 ? 1 : -1;
    for (int x = x0; x != x1 + step; x += step) {
        const bool strong = contrast(QColor(image.pixel(x, y) | 0xFF000000u), QColor(fill)) >= ratio;
        if (strong && !in) ++runs;
        in = strong;
    }
    return runs;
}

}  // namespace BrantelRuntime::Testing
