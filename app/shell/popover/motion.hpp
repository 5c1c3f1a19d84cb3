// The one animation of every state change of the interface: the curve through (0.2, 0) and
// (0, 1) over 0.18 seconds, and no animation while the desktop asks for less motion.
#pragma once

#include <QEasingCurve>

class QWidget;

namespace Brantel::Motion {

inline constexpr int kDurationMs = 180;
QEasingCurve curve();
// The duration for the desktop settings of the window showing `widget`: 0 with reduce motion.
int durationMs(const QWidget* widget);

}  // namespace Brantel::Motion
