// The connection screens' colours. The adaptive ones are resolved each time they are painted,
// from the palette of the widget being painted: its dark value when that widget's window colour
// is dark, its light value otherwise.
#pragma once

#include <QColor>
#include <QPalette>

class QWidget;

namespace BrantelConnect {

enum class SurfacesToken {
    rail,
    failure,
    success,
    successOn,
    accent,
    accentOn,
    accentText,
    quietFill,
    quietHover
};

// Whether `palette` draws a dark appearance (its window colour is dark).
bool isDark(const QPalette& palette);
// The token's colour for `palette`.
QColor color(SurfacesToken token, const QPalette& palette);
// The token's colour for the palette `widget` paints with now.
QColor color(SurfacesToken token, const QWidget* widget);

}  // namespace BrantelConnect
