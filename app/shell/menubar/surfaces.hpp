// The colours the menu-bar mark and readout use: the mark's ink, the stream and failure colours of
// its bar, and the accent text colour of the word, for a light or dark bar and high contrast.
// These are the UI kit's values for its brass theme; the UI kit's own colour tokens take over.
#pragma once

#include <QColor>

namespace Brantel {

struct MarkColors {
    QColor ink;         // the trapezoids: dark on a light bar, light on a dark one
    QColor stream;      // the bar in every phase but failed
    QColor failure;     // the bar when failed
    QColor accentText;  // the readout's word
};

MarkColors markColors(bool darkBar, bool highContrast);

}  // namespace Brantel
