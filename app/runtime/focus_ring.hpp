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
#include <initializer_list>

class QPainter;
class QWidget;

namespace BrantelRuntime::FocusRing {

inline constexpr double kWidth = 2;
// Between a control's own edge and the ring inside it.
inline constexpr double kGap = 1;
// The room a control that draws its ring on its own rectangle (a flat row of text) keeps between
// that rectangle and its content: the ring and the gap, so the ring never runs through the text.
inline constexpr int kRoom = 3;
static_assert(kRoom == kWidth + kGap);
// The ratio the ring's colour keeps on the surfaces: 3:1 and room over it for a rounded
// corner's pixels and a hover fill.
inline constexpr double kRatio = 3.4;

// Whether a focus that came for `reason` came from the keyboard (Tab, Shift+Tab, a mnemonic): a
// control that draws its own ring shows it only then.
inline bool fromKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}
// Whether the focus that came to `control` for `reason` shows the ring: the keyboard brought it,
// or it came back as a popover or a window over it closed (or its window became active again)
// where the keyboard had last moved its window's focus.
bool fromKeyboard(const QWidget* control, Qt::FocusReason reason);

// The ring's colour on `palette` for the accent `accent` where it stands on the window or a
// field's base (a row, a radio button, a plain button): the accent itself where it keeps kRatio
// on both, else the shade of it nearest to it that does.
QColor color(const QPalette& palette, const QColor& accent);
// The same for the palette's highlight.
QColor color(const QPalette& palette);
// The ring inside a box filled with `fill` (a button's own colour, whatever the desktop's
// palette makes it): what it touches is the fill alone.
QColor colorInside(const QPalette& palette, const QColor& accent, const QColor& fill);
// The ring round a control filled with `fill` (an accent button, its body a gap inside the ring):
// it keeps kRatio on the window and a field's base, and on the fill too where a colour can (on an
// accent fill a dark shade of the accent in light, a pale one in dark).
QColor colorOnFill(const QPalette& palette, const QColor& accent, const QColor& fill);
// Whether the ring of a control filled with `fill` (an accent button) stands round it, its body a
// gap inside the ring: where colorOnFill keeps kRatio on the fill, the window and a field's base
// at once. Where no colour can (a pale accent in the dark appearance against a dark window), the
// ring goes inside the fill, in colorInside's colour, so it always reads against the fill.
bool standsRound(const QPalette& palette, const QColor& accent, const QColor& fill);
// The ring on a text field, in place of its `edge` (the field's box keeps its room inside for the
// text): it keeps kRatio on the window and a field's base, and on the edge it replaces, so every
// pixel that turns into the ring changes at 3:1 (a dark shade of the accent in light, a pale one
// in dark).
QColor colorOnEdge(const QPalette& palette, const QColor& accent, const QColor& edge);
// The shade of `accent`, moved towards black or white (the way of the palette's text first), that
// keeps kRatio against each of `grounds` and is nearest to the accent; where none does, the one
// whose lowest contrast is highest.
QColor colorAgainst(const QPalette& palette, const QColor& accent,
                    std::initializer_list<QColor> grounds);
// The body of a filled control (a capsule) within `outline` while the ring stands round it: the
// ring's width and a gap in from the outline.
inline QRectF inset(const QRectF& outline) {
    return outline.adjusted(kWidth + kGap, kWidth + kGap, -(kWidth + kGap), -(kWidth + kGap));
}
// Strokes the ring with its outer edge on `outline`, its corners rounded by `radius`.
void paint(QPainter& p, const QRectF& outline, double radius, const QColor& ring);
// The ring inside a control whose own edge, `edge` pixels wide (the default button's is wider),
// runs round `box` (its widget's rectangle): the edge, a gap of whole pixels, then the ring, so
// the ring touches the control's fill alone.
void paintInside(QPainter& p, const QRectF& box, double radius, const QColor& ring,
                 double edge = 1);
// A text field's edge round `box` (its widget's rectangle), its corners rounded by `radius`: the
// field edge (faded while disabled) or, `focused`, the ring in its place in the colour
// colorOnEdge picks for `accent` (a change of the edge's colour alone would not show to everyone).
void paintFieldEdge(QPainter& p, const QRectF& box, double radius, const QPalette& palette,
                    const QColor& accent, bool focused, bool enabled);

}  // namespace BrantelRuntime::FocusRing
