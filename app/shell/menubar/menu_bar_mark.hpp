// The menu-bar mark: three stacked trapezoids above a thin bar whose colour and pulse tell the
// backup phase; and the readout, the mark with a short word beside it. Drawing is a function of
// the phase, the drawing time, the colours and the canvas, so tests inject each of them.
#pragma once

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include "app/shell/backup_phase.hpp"
#include "app/shell/menubar/surfaces.hpp"

class QPainter;

namespace Brantel {

enum class MenuBarPhase { upToDate, backingUp, failed, idle };

// The menu-bar phase at the same position as the backup phase's case.
MenuBarPhase menuBarPhase(const BackupPhase& phase);

namespace MenuBarMark {

inline constexpr double kDesignWidth = 22.99;
inline constexpr double kDesignHeight = 16;
// The mark's own size in points.
inline constexpr double kWidth = 23;
inline constexpr double kHeight = 16;
// The glyph's pulse period while backing up, and the timeline's rate.
inline constexpr double kPeriod = 1.2;
inline constexpr int kFramesPerSecond = 30;

struct Fit {
    double scale;
    QPointF origin;
};
// The design box fitted into a canvas and centred.
Fit fit(QSizeF canvas);
// The bar's opacity at `t` seconds after 1 January 2001 00:00 UTC.
double barOpacity(MenuBarPhase phase, double t);
// Whether the redraw timeline runs.
bool animates(MenuBarPhase phase, bool reduceMotion);
// Seconds since the reference date of the drawing time `msSinceEpoch` (Unix milliseconds).
double referenceSeconds(qint64 msSinceEpoch);
// The bar's colour.
QColor barColor(MenuBarPhase phase, const MarkColors& colors);

void paint(QPainter& p, QRectF canvas, MenuBarPhase phase, double t, const MarkColors& colors);

}  // namespace MenuBarMark

namespace MenuBarReadout {

inline constexpr double kInset = 4;
inline constexpr double kSpacing = 5;
QFont wordFont();
// 4 + 23 + 5 + the word's width + 4.
double width(const QString& word);
void paint(QPainter& p, QRectF canvas, MenuBarPhase phase, const QString& word, double t,
           const MarkColors& colors);

}  // namespace MenuBarReadout

// The padded mark: the mark with 4 points on each side.
namespace PaddedMark {
inline constexpr double kPadding = 4;
inline constexpr double kWidth = MenuBarMark::kWidth + 2 * kPadding;
void paint(QPainter& p, QRectF canvas, MenuBarPhase phase, double t, const MarkColors& colors);
}  // namespace PaddedMark

}  // namespace Brantel
