/*
 * Resolves the mark's four colours for one tray appearance; the ink is about 90% opaque white or
 * 85% opaque black, and fully opaque in high contrast.
 */
#include "app/shell/menubar/surfaces.hpp"

namespace Brantel {

MarkColors markColors(const Appearance& bar, const Theme& theme) {
    MarkColors c;
    c.ink = bar.dark ? QColor(0xFF, 0xFF, 0xFF, 0xE6) : QColor(0, 0, 0, 0xD9);
    if (bar.highContrast) c.ink.setAlpha(255);
    c.stream = Surfaces::stream().resolve(bar);
    c.failure = Surfaces::failure().resolve(bar);
    c.accentText = theme.accentText().resolve(bar);
    return c;
}

}  // namespace Brantel
