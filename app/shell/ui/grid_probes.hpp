// The layout grid: views name the regions of their layout (areas) and their notable elements
// (probes), and while the facility is on every marked widget reports its frame, in its window's
// coordinates, into one process-wide table. The screenshot tooling writes that table beside each
// screenshot as a layout file; `GridOverlay` draws an 8-point grid with the recorded frames over
// the popover for looking at a layout by eye. Off in ordinary use: a mark then attaches nothing.
// Also the application's spacing scale, `Space`.
#pragma once

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrantelConnect {
class ConnectProbesStore;
}

namespace Brantel {

// Spacing constants, in points.
namespace Space {
inline constexpr double xs = 4;
inline constexpr double sm = 8;
inline constexpr double md = 12;
inline constexpr double lg = 16;
inline constexpr double xl = 20;
inline constexpr double xxl = 24;
inline constexpr double section = 32;
inline constexpr double margin = 20;
}  // namespace Space

class GridProbes : public QObject {
    Q_OBJECT
  public:
    enum class Kind { area, probe };
    static const char* rawValue(Kind kind);
    static std::optional<Kind> kindFrom(std::string_view raw);

    // One recorded view.
    struct Probe {
        Kind kind = Kind::probe;
        QString name;
        QString area;
        std::optional<QString> edge;
        double inset = 0;
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        bool operator==(const Probe&) const = default;

        // The layout file's form ("edge" left out when absent); none for a non-finite number.
        std::optional<nlohmann::json> toJson() const;
        static std::optional<Probe> fromJson(const nlohmann::json& json);
    };

    // The process-wide table.
    static GridProbes& shared();
    // Whether marks record: APP_SNAPSHOT present (whatever its value), or GridOverlay::enabled().
    // Worked out once per process.
    static bool enabled();
    // Tests: forces the flag (the environment is still read once).
    static void overrideEnabledForTesting(std::optional<bool> on);

    // The entries, keyed by kind, ":" and name.
    const std::map<QString, Probe>& probes() const { return probes_; }
    static QString key(Kind kind, const QString& name);

    // Records or replaces an entry, owned by `owner`.
    void update(const Probe& probe, const QUuid& owner);
    // Drops an entry when `owner` still owns it.
    void remove(Kind kind, const QString& name, const QUuid& owner);
    // Drops every entry whose area is in `areas`.
    void clear(const std::set<QString>& areas);
    // Writes the layout file at `path`: the table's probes sorted by area, y and x; only those of
    // `areas` when given, else with the connection screens' probes of `merging` when given. Reports
    // nothing: a value that cannot be encoded leaves the file as it was, an unwritable path
    // writes nothing.
    void write(const QString& path, QSizeF window,
               const BrantelConnect::ConnectProbesStore* merging = nullptr,
               const std::optional<std::set<QString>>& areas = std::nullopt) const;
    // The probes `write` would put in the file, in order.
    std::vector<Probe> ordered(const BrantelConnect::ConnectProbesStore* merging,
                               const std::optional<std::set<QString>>& areas) const;

  signals:
    void probesChanged();

  private:
    std::map<QString, Probe> probes_;
    std::map<QString, QUuid> owners_;
};

// Marks `widget` as the layout area `name`. While the facility is off nothing is attached.
void gridArea(QWidget* widget, const QString& name, double inset = 0);
// Marks `widget` as the probe `name` of `area`, with an optional edge label.
void gridProbe(QWidget* widget, const QString& name, const QString& area,
               const std::optional<QString>& edge = std::nullopt);

// The 8-point grid and the recorded frames, drawn over the widget it is laid on; clicks pass
// through. The popover lays it over its content when enabled().
class GridOverlay : public QWidget {
    Q_OBJECT
  public:
    explicit GridOverlay(QWidget* parent = nullptr);
    // APP_GRID is exactly "1"; worked out once per process.
    static bool enabled();
    // Lays an overlay over the whole of `host`, following its size; answers it.
    static GridOverlay* layOver(QWidget* host);
    // The positions of the vertical and horizontal grid lines for a canvas of `size`.
    static std::vector<double> gridLines(double length);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace Brantel
