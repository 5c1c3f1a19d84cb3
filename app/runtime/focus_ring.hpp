// The keyboard focus ring, one look wherever focus can go (buttons, menu rows, list rows, radio
// buttons and check boxes, provider rows): a ring 2 pixels wide in a shade of the accent that
// keeps 3:1 against every surface a control stands on or is filled with (the window, a card, a
// button's fill, and so the popover's surface between them), with room for a rounded corner's
// antialiasing. On a control with an edge of its own the ring stands inside that edge, a pixel
// apart: two lines where the default button has its one accent edge, so a focused button never
// looks like the default one.
#pragma once

#include <QColor>
#include <QPalette>
#include <QRectF>

class QPainter;

namespace BrantelRuntime::FocusRing {

inline constexpr double kWidth = 2;
// Between a control's own edge and the ring inside it.
inline constexpr double kGap = 1;
// The ratio the ring's colour keeps on the surfaces: 3:1 and room over it for a rounded
// corner's pixels and a hover fill.
inline constexpr double kRatio = 3.4;

// The ring's colour on `palette` for the accent `accent`: the accent itself where it keeps
// kRatio on the window, the base and the button colour, else its shade moved towards the text
// colour just far enough to.
QColor color(const QPalette& palette, const QColor& accent);
// The same for the palette's highlight.
QColor color(const QPalette& palette);
// Strokes the ring with its outer edge on `outline`, its corners rounded by `radius`.
void paint(QPainter& p, const QRectF& outline, double radius, const QColor& ring);
// The ring inside a control whose own 1-pixel edge runs round `box` (its widget's rectangle):
// the edge, a gap, then the ring.
void paintInside(QPainter& p, const QRectF& box, double radius, const QColor& ring);

}  // namespace BrantelRuntime::FocusRing
