/*
 * Scales one table of design coordinates to the width asked for, so the widget and the icon's
 * pixmaps share a single drawing routine, the static paint. The widget stores just its width: its
 * fixed size follows from the design box's proportions, and the ink is chosen from the palette at
 * each repaint. The icon is drawn afresh at each call.
 */
#include "app/shell/ui/brand_logo.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace Brantel {
namespace {

// Corners in design units, clockwise from the top left. Each slanted side moves out by 32 units on
// its way down, as from 144 to 112 in the first shape.
constexpr QPointF kTrapezoids[3][4] = {
    {{144, 0}, {448, 0}, {480, 93}, {112, 93}},
    {{104, 118.3}, {488, 118.3}, {520, 212.3}, {72, 212.3}},
    {{64, 237.7}, {528, 237.7}, {560, 330.7}, {32, 330.7}},
};

}  // namespace

const QColor& BrandLogo::brass() {
    static const QColor c(227, 181, 99);
    return c;
}

QColor BrandLogo::ink(bool dark) {
    return dark ? QColor(217, 217, 217) : QColor(20, 23, 27);
}

void BrandLogo::paint(QPainter& p, QPointF origin, double width, bool dark) {
    const double s = width / kDesignWidth;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (const auto& shape : kTrapezoids) {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        path.moveTo(origin + shape[0] * s);
        for (int i = 1; i < 4; ++i) path.lineTo(origin + shape[i] * s);
        path.closeSubpath();
        p.fillPath(path, ink(dark));
    }
    // At width 296 the scale is 0.5: the bar starts at y 178, is 28 tall and ends at 206, which is
    // heightFor(296).
    p.fillRect(QRectF(origin.x(), origin.y() + 356 * s, width, 56 * s), brass());
    p.restore();
}

QIcon BrandLogo::applicationIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF5, 0xF3, 0xEF));
        const double r = size * 0.22;
        p.drawRoundedRect(QRectF(0, 0, size, size), r, r);
        const double w = size * 0.74;
        paint(p, QPointF((size - w) / 2, (size - heightFor(w)) / 2), w, false);
        // Painting has to end before the icon takes the pixmap.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

BrandLogo::BrandLogo(double width, QWidget* parent) : QWidget(parent), width_(width) {
    setFixedSize(sizeHint());
    setAccessibleName(QString());
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize BrandLogo::sizeHint() const {
    // Rounded up so a fractional height is not cut: width 100 gives 69.6, so 70.
    return QSize(int(std::ceil(width_)), int(std::ceil(heightFor(width_))));
}

bool BrandLogo::darkAppearance() const {
    return palette().color(QPalette::Window).lightness() < 128;
}

void BrandLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QPointF(0, 0), width_, darkAppearance());
}

}  // namespace Brantel
