// The layout marks of the connection screens: a screen's outer frame is a named area, a notable
// control a named probe in an area. The marks are kept on the widget (properties
// "connectArea", "connectProbe", "connectProbeArea", "connectProbeEdge", "connectInset") and
// have no visible effect; the screenshot tooling's store is what records their frames, and until
// it is wired in nothing is recorded.
#pragma once

#include <QString>

class QWidget;

namespace BrantelConnect {

void connectArea(QWidget* widget, const QString& name, double inset);
void connectProbe(QWidget* widget, const QString& name, const QString& area,
                  const QString& edge = {});

}  // namespace BrantelConnect
