// The colours the menu-bar mark and readout use: the mark's ink, the stream and failure surfaces of
// its bar, and the accent text of the word, for the bar's appearance and the current theme.
#pragma once

#include <QColor>

#include "app/shell/ui/theme.hpp"

namespace Brantel {

struct MarkColors {
    QColor ink;         // the trapezoids: dark on a light bar, light on a dark one
    QColor stream;      // the bar in every phase but failed
    QColor failure;     // the bar when failed
    QColor accentText;  // the readout's word
};

// `bar` is the appearance of the tray (dark or light, high contrast).
MarkColors markColors(const Appearance& bar, const Theme& theme);

}  // namespace Brantel
