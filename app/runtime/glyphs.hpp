// The symbol icons the application's views name ("checkmark.circle.fill", "externaldrive", ...),
// drawn in code on a 24-unit design square in one colour, so they follow the text colour, scale
// without loss, and need no icon theme. A name the table does not hold draws nothing.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace BrantelRuntime::Glyphs {

// Every name the table holds, in a fixed order.
const QStringList& names();
bool has(const QString& name);
// Draws `name` in `color` fitted into `box` (a square centred in it).
void paint(QPainter& p, const QRectF& box, const QString& name, const QColor& color);
// The symbol as a pixmap `size` pixels square at the device pixel ratio `dpr`.
QPixmap pixmap(const QString& name, const QColor& color, int size, double dpr = 1.0);
QIcon icon(const QString& name, const QColor& color);

}  // namespace BrantelRuntime::Glyphs
