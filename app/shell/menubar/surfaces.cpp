#include "app/shell/menubar/surfaces.hpp"

namespace Brantel {

MarkColors markColors(bool dark, bool highContrast) {
    MarkColors c;
    c.ink = dark ? QColor(0xFF, 0xFF, 0xFF, 0xE6) : QColor(0, 0, 0, 0xD9);
    if (highContrast) {
        c.stream = QColor(dark ? 0xEEC77E : 0x7A5A22);
        c.failure = QColor(dark ? 0xF6B5AE : 0x8A2C22);
        c.ink.setAlpha(255);
    } else {
        c.stream = QColor(dark ? 0xE3B563 : 0xA97A2E);
        c.failure = QColor(dark ? 0xF09A90 : 0xA63A2E);
    }
    c.accentText = QColor(dark ? 0xE3B563 : 0x7A5A22);
    return c;
}

}  // namespace Brantel
