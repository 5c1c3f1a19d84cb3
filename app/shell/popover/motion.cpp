/*
 * Supplies the easing curve and the duration that animations share; a zero duration tells callers
 * to jump straight to the end value.
 */
#include "app/shell/popover/motion.hpp"

#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace Brantel::Motion {

QEasingCurve curve() {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.2, 0.0), QPointF(0.0, 1.0), QPointF(1.0, 1.0));
    return c;
}

int durationMs(const QWidget* widget) {
    return Themed::desktopOf(widget).animationsEnabled() ? kDurationMs : 0;
}

}  // namespace Brantel::Motion
