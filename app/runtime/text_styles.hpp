// The text styles the application's views name (headline, callout, caption, ...), as fonts sized
// from the desktop's own font, so a larger desktop font makes every style larger alike.
#pragma once

#include <QFont>

namespace BrantelRuntime {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2,
};

// The font of `style`; `monospaced` takes the desktop's fixed-pitch family at the same size.
QFont font(TextStyle style, bool monospaced = false);
// The style's size in pixels at the desktop's standard font size.
double pixelSize(TextStyle style);

}  // namespace BrantelRuntime
