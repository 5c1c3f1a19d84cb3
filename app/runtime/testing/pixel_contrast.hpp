// What the drawing tests read back from a grab: within an area, the contrast of the colour
// farthest from the most common one (the area's background) against it, as the screenshot
// harness measures a probe of a dark page.
#pragma once

#include <QImage>
#include <QRect>
#include <algorithm>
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

}  // namespace BrantelRuntime::Testing
