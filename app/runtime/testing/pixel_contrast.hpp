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

// Colours seen fewer than three times (a corner's antialiasing) do not count.
inline double contrastIn(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    if (counts.empty()) return 1;
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    double best = 1;
    for (const auto& [c, n] : counts)
        if (n >= 3) best = std::max(best, contrast(QColor(c), QColor(background)));
    return best;
}

}  // namespace BrantelRuntime::Testing
