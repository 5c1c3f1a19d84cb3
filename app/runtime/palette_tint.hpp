// Colours a widget takes from the palette it is drawn with. A label coloured with a colour that
// depends on the appearance (a failure red, an accent brown) is coloured again whenever its
// palette changes: a switch between light and dark, a move into a themed window. Nothing keeps
// a colour resolved once, when the widget was built.
#pragma once

#include <QColor>
#include <QPalette>
#include <functional>
#include <initializer_list>

class QWidget;

namespace BrantelRuntime {

// A colour picked for the palette a widget draws with now.
using ColorPick = std::function<QColor(const QWidget*)>;

// Keeps `role` of `widget`'s palette at `pick(widget)`: now, and again on every palette or style
// change. A second call for the same role replaces the first.
void keepTinted(QWidget* widget, QPalette::ColorRole role, ColorPick pick);

// The WCAG 2 contrast ratio of two opaque colours (1 to 21).
double contrast(const QColor& a, const QColor& b);
// `color` moved towards white (on a dark `background`) or black (on a light one) just far enough
// to reach `ratio` against `background`; unchanged when it already does.
QColor readableOn(const QColor& color, const QColor& background, double ratio);
// The ink for text and symbols on a fill of `fill`: `preferred` when it reads at `ratio` on it,
// else white, else the near-black ink, else black, whichever first does (black on a fill where
// white does not reach 4.5:1 always does): light fills take dark ink.
QColor inkOn(const QColor& fill, const QColor& preferred, double ratio = 4.5);
// The opaque colour `t` of the way from `a` to `b` (0: `a`, 1: `b`).
QColor mix(const QColor& a, const QColor& b, double t);
// `top` drawn at its alpha over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom);

// The edge of a text field or a control box on `palette`: the text colour faded just enough to
// keep at least `ratio` (3:1) against both the window and the field's own fill.
QColor fieldEdge(const QPalette& palette, double ratio = 3.0);
// The edge of a control filled with `fill` (an accent, a faded dot) on `palette`: `fill` itself
// (over the window) when it keeps `ratio` (3:1) against the window and the base colour, else the
// shade of it moved towards the text colour just far enough to.
QColor edgeShade(const QColor& fill, const QPalette& palette, double ratio = 3.0);
// `fill` (over the window) when it keeps `ratio` against each of `grounds`, else the shade of it
// moved towards the palette's text colour just far enough to (the text colour when none does).
QColor shadeAgainst(const QColor& fill, const QPalette& palette,
                    std::initializer_list<QColor> grounds, double ratio);
// The ratio a round edge (a radio button, a dot) is drawn for: no pixel of an antialiased circle
// takes the whole of its colour, so the colour keeps some room over 3:1 for the drawn pixels to
// reach 3:1.
inline constexpr double kRoundEdgeRatio = 3.4;

}  // namespace BrantelRuntime
