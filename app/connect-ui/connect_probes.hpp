// The layout marks of the connection screens and their store. A screen's outer frame is a named
// area (`connectArea`), a notable control a named probe in an area (`connectProbe`). The marks are
// always on: each follows its widget's frame in its window's coordinates and records it in
// `ConnectProbesStore::shared()` under its name, and drops the name when the widget is hidden or
// destroyed, whoever recorded it last. The application's layout writer appends the store's
// probes to its own; nothing else reads them. The marks also name the widget (properties
// "connectArea", "connectInset", "connectProbe", "connectProbeArea", "connectProbeEdge").
#pragma once

#include <QRectF>
#include <QString>
#include <map>
#include <optional>
#include <vector>

class QWidget;

namespace BrantelConnect {

class ConnectProbesStore {
  public:
    // One probe of the connection screens.
    struct Probe {
        QString kind;  // "area" or "probe"
        QString name;
        QString area;
        std::optional<QString> edge;
        double inset = 0;
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        bool operator==(const Probe&) const = default;
    };
    struct Meta {
        QString area;
        std::optional<QString> edge;
        double inset = 0;
        QString kind;
    };

    static ConnectProbesStore& shared();

    // Records `frame` and the mark's description under `name`, replacing what either held.
    void record(const QString& name, const QRectF& frame, Meta meta);
    // Drops `name`, unconditionally.
    void remove(const QString& name);
    // `into`, unchanged, followed by one record per name in ascending name order.
    std::vector<Probe> merged(std::vector<Probe> into) const;
    // The recorded names, ascending.
    std::vector<QString> probeNames() const;

  private:
    struct CodePointLess {
        bool operator()(const QString& a, const QString& b) const;
    };
    std::map<QString, Probe, CodePointLess> probes_;
};

void connectArea(QWidget* widget, const QString& name, double inset);
void connectProbe(QWidget* widget, const QString& name, const QString& area,
                  const std::optional<QString>& edge = std::nullopt);

}  // namespace BrantelConnect
