/*
 * Draws the mark and the readout from plain values, keeping no state between calls. A backup phase
 * is first reduced to a menu-bar phase, which picks the bar's colour and decides whether its
 * opacity follows the time. Both the readout and the padded mark hand a narrowed canvas to the
 * mark's own paint, which scales a fixed design box into it.
 */
#include "app/shell/menubar/menu_bar_mark.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace Brantel {

MenuBarPhase menuBarPhase(const BackupPhase& phase) {
    switch (phase.c) {
        case BackupPhase::Case::upToDate:
            return MenuBarPhase::upToDate;
        case BackupPhase::Case::backingUp:
            return MenuBarPhase::backingUp;
        case BackupPhase::Case::failed:
            return MenuBarPhase::failed;
        case BackupPhase::Case::notConnected:
            break;
    }
    // Reached for notConnected, and for a value outside the enum, so the function always returns a
    // phase.
    return MenuBarPhase::idle;
}

namespace MenuBarMark {
namespace {

// Corners in design units, in order around each shape; fit() supplies the scale and offset that
// turn them into canvas points.
constexpr QPointF kTrapezoids[3][4] = {
    {{5.592, 0}, {17.398, 0}, {18.641, 3.612}, {4.349, 3.612}},
    {{4.039, 4.596}, {18.951, 4.596}, {20.194, 8.246}, {2.796, 8.246}},
    {{2.4855, 9.229}, {20.5045, 9.229}, {21.7475, 12.841}, {1.2425, 12.841}},
};
// Ends at 13.825 + 2.175 = 16, the bottom of the design box, and spans its full width.
constexpr QRectF kBar{0, 13.825, 22.99, 2.175};
// 1 January 2001 00:00 UTC in Unix seconds.
constexpr qint64 kReferenceUnix = 978307200;

}  // namespace

Fit fit(QSizeF canvas) {
    // The smaller ratio keeps the proportions and the whole mark inside. A 23 by 16 canvas gives
    // scale 1 from its height, leaving 0.005 free on the left and right.
    const double s = std::min(canvas.height() / kDesignHeight, canvas.width() / kDesignWidth);
    return {s, QPointF((canvas.width() - kDesignWidth * s) / 2,
                       (canvas.height() - kDesignHeight * s) / 2)};
}

double barOpacity(MenuBarPhase phase, double t) {
    if (phase != MenuBarPhase::backingUp) return 1.0;
    // A triangle wave: at t = 0 the opacity is 0.45, at 0.3 it is 0.725, at 0.6 it peaks at 1, and
    // by 1.2 it is back at 0.45.
    const double f = std::fmod(t, kPeriod) / kPeriod;
    const double w = f < 0.5 ? f : 1 - f;
    return 2 * w * 0.55 + 0.45;
}

bool animates(MenuBarPhase phase, bool reduceMotion) {
    return phase == MenuBarPhase::backingUp && !reduceMotion;
}

double referenceSeconds(qint64 msSinceEpoch) {
    // The subtraction is done in whole milliseconds before the division, so fractions survive:
    // 978307201500 gives 1.5.
    return static_cast<double>(msSinceEpoch - kReferenceUnix * 1000) / 1000.0;
}

QColor barColor(MenuBarPhase phase, const MarkColors& colors) {
    return phase == MenuBarPhase::failed ? colors.failure : colors.stream;
}

void paint(QPainter& p, QRectF canvas, MenuBarPhase phase, double t, const MarkColors& colors) {
    const Fit f = fit(canvas.size());
    const QPointF o = canvas.topLeft() + f.origin;
    auto map = [&](QPointF d) { return o + d * f.scale; };
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setOpacity(1.0);
    for (const auto& shape : kTrapezoids) {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        path.moveTo(map(shape[0]));
        for (int i = 1; i < 4; ++i) path.lineTo(map(shape[i]));
        path.closeSubpath();
        p.fillPath(path, colors.ink);
    }
    // Set only after the trapezoids are filled, so the pulse fades the bar alone.
    p.setOpacity(barOpacity(phase, t));
    p.fillRect(QRectF(map(kBar.topLeft()), map(kBar.bottomRight())), barColor(phase, colors));
    p.restore();
}

}  // namespace MenuBarMark

namespace MenuBarReadout {

QFont wordFont() {
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

double width(const QString& word) {
    // Must add up the same parts that paint() lays out, or the word would lose its room or its
    // right inset.
    return kInset + MenuBarMark::kWidth + kSpacing +
           QFontMetricsF(wordFont()).horizontalAdvance(word) + kInset;
}

void paint(QPainter& p, QRectF canvas, MenuBarPhase phase, const QString& word, double t,
           const MarkColors& colors) {
    // At its own height, or the canvas's where that is lower.
    const double markHeight = std::min(MenuBarMark::kHeight, canvas.height());
    // On a canvas 24 high the mark is 16 high and starts 4 down; on one 12 high it fills the
    // height, and fit() shrinks it within its slot.
    const double markTop = canvas.top() + (canvas.height() - markHeight) / 2;
    MenuBarMark::paint(
        p, QRectF(canvas.left() + kInset, markTop, MenuBarMark::kWidth, markHeight), phase, t,
        colors);
    p.save();
    p.setFont(wordFont());
    p.setPen(colors.accentText);
    // The word starts 4 + 23 + 5 = 32 from the left edge even when a low canvas has shrunk the
    // mark.
    const double x = canvas.left() + kInset + MenuBarMark::kWidth + kSpacing;
    p.drawText(QRectF(x, canvas.top(), canvas.right() - x, canvas.height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, word);
    p.restore();
}

}  // namespace MenuBarReadout

namespace PaddedMark {
void paint(QPainter& p, QRectF canvas, MenuBarPhase phase, double t, const MarkColors& colors) {
    // Only the sides are inset, so a canvas PaddedMark::kWidth wide (31) leaves the mark its own
    // 23.
    MenuBarMark::paint(p, canvas.adjusted(kPadding, 0, -kPadding, 0), phase, t, colors);
}
}  // namespace PaddedMark

}  // namespace Brantel
