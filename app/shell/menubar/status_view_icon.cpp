#include "app/shell/menubar/status_view_icon.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "app/runtime/palette_tint.hpp"

namespace Brantel {

double StatusView::width() const {
    return readout ? MenuBarReadout::width(word) : PaddedMark::kWidth;
}

QColor StatusView::trayBackground(bool dark) {
    return dark ? QColor(0x40, 0x40, 0x40) : QColor(0xCC, 0xCC, 0xCC);
}

QColor StatusView::wordColor() const {
    return wordColorOn(colors.accentText, trayBackground(darkBar));
}

QColor StatusView::wordColorOn(const QColor& accentText, const QColor& ground) {
    return BrantelRuntime::readableOn(accentText, ground, kWordRatio);
}

namespace {
// Where the view stands in `rect`: its scale (1, or less where `rect` is narrower than the view
// or lower than its lowest plate) and its left edge on a whole pixel, so the mark's straight
// edges stay sharp.
struct Placement {
    double scale;
    double left;
};
Placement place(double width, const QRectF& rect) {
    const double scale = std::min(
        {1.0, rect.width() / width, rect.height() / StatusView::kLowestPlateHeight});
    return {scale, std::round(rect.left() + (rect.width() - width * scale) / 2)};
}
}  // namespace

QPainterPath StatusView::plate(const QRectF& rect) const {
    const double w = width();
    const Placement at = place(w, rect);
    // At its own height whatever the tray's, or the tray's where that is lower.
    const double canvasHeight = rect.height() / at.scale;
    const double plateHeight = std::min(kPlateHeight, canvasHeight);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(0, std::round((canvasHeight - plateHeight) / 2), w, plateHeight),
                         kPlateRadius, kPlateRadius);
    QTransform t;
    t.translate(at.left, rect.top());
    t.scale(at.scale, at.scale);
    return t.map(plate);
}

void StatusView::paint(QPainter& p, const QRectF& rect) const {
    const double w = width();
    const Placement at = place(w, rect);
    MarkColors drawn = colors;
    drawn.accentText = wordColor();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The plate: the tray's colour is the desktop's and may be either, so the view brings the
    // surface its colours are picked for.
    p.fillPath(plate(rect), trayBackground(darkBar));
    p.translate(at.left, rect.top());
    p.scale(at.scale, at.scale);
    // The mark and the word in the plate's band, the plate's room kept above and below them on
    // a low tray too, so the mark never runs to the plate's edge.
    const double canvasHeight = rect.height() / at.scale;
    const double band = std::min(canvasHeight, kPlateHeight) - 2 * kPlateRoom;
    const QRectF canvas(0, (canvasHeight - band) / 2, w, band);
    if (readout)
        MenuBarReadout::paint(p, canvas, phase, word, t, drawn);
    else
        PaddedMark::paint(p, canvas, phase, t, drawn);
    p.restore();
}

QIcon StatusView::icon() const {
    return QIcon(new StatusViewIconEngine(*this));
}

void StatusViewIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    view_.paint(*painter, QRectF(rect));
}

QSize StatusViewIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) {
    // Whatever room the tray gives is drawn into; nothing is scaled to fit a stored size.
    return size;
}

QPixmap StatusViewIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return scaledPixmap(size, mode, state, 1.0);
}

QPixmap StatusViewIconEngine::scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State,
                                           qreal scale) {
    // Before Qt 6.8 the size asked for is in device pixels; since, in points.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    const QSize device = (QSizeF(size) * scale).toSize();
#else
    const QSize device = size;
#endif
    QImage image(device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    {
        QPainter p(&image);
        view_.paint(p, QRectF(QPointF(0, 0), QSizeF(device) / scale));
    }
    return QPixmap::fromImage(image);
}

QList<QSize> StatusViewIconEngine::availableSizes(QIcon::Mode, QIcon::State) {
    const int w = static_cast<int>(std::ceil(view_.width()));
    const int h = static_cast<int>(StatusView::kHeight);
    return {QSize(w, h), QSize(2 * w, 2 * h)};
}

QIconEngine* StatusViewIconEngine::clone() const {
    return new StatusViewIconEngine(view_);
}

QString StatusViewIconEngine::key() const {
    return QStringLiteral("brantel-status-view");
}

}  // namespace Brantel
