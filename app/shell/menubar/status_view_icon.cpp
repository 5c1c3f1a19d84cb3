#include "app/shell/menubar/status_view_icon.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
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
    return BrantelRuntime::readableOn(colors.accentText, trayBackground(darkBar), kWordRatio);
}

void StatusView::paint(QPainter& p, const QRectF& rect) const {
    const double w = width();
    const double scale = std::min({1.0, rect.width() / w, rect.height() / MenuBarMark::kHeight});
    MarkColors drawn = colors;
    drawn.accentText = wordColor();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The view's left edge on a whole pixel, so the mark's straight edges stay sharp.
    const double left = std::round(rect.left() + (rect.width() - w * scale) / 2);
    p.translate(left, rect.top());
    p.scale(scale, scale);
    const QRectF canvas(0, 0, w, rect.height() / scale);
    // The plate: the tray's colour is the desktop's and may be either, so the view brings the
    // surface its colours are picked for, at its own height whatever the tray's.
    const double plateHeight = std::min(kPlateHeight, canvas.height());
    QPainterPath plate;
    plate.addRoundedRect(QRectF(0, std::round((canvas.height() - plateHeight) / 2), w, plateHeight),
                         kPlateRadius, kPlateRadius);
    p.fillPath(plate, trayBackground(darkBar));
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
