#include "app/connect-ui/connect_probes.hpp"

#include <QWidget>

namespace BrantelConnect {

void connectArea(QWidget* widget, const QString& name, double inset) {
    widget->setProperty("connectArea", name);
    widget->setProperty("connectInset", inset);
}

void connectProbe(QWidget* widget, const QString& name, const QString& area, const QString& edge) {
    widget->setProperty("connectProbe", name);
    widget->setProperty("connectProbeArea", area);
    if (!edge.isEmpty()) widget->setProperty("connectProbeEdge", edge);
}

}  // namespace BrantelConnect
