/*
 * Keeps one shared table of named widget frames, writes it out as JSON and paints it over a host
 * widget. gridArea and gridProbe tag a widget with properties and, when recording is on, attach a
 * frame watch whose callbacks feed update and remove. Each change to the table emits
 * probesChanged, which makes overlays repaint from the same table. write takes its selection and
 * order from ordered, then encodes entry by entry. Recording is decided when a widget is marked,
 * so an override set later does not reach widgets already marked.
 */
#include "app/shell/ui/grid_probes.hpp"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/connect-ui/connect_probes.hpp"
#include "app/runtime/frame_watch.hpp"

namespace Brantel {
namespace {

// The test override. Empty means that the environment decides; the function-local static exists
// from its first use on.
std::optional<bool>& enabledOverride() {
    static std::optional<bool> on;
    return on;
}

// UTF-8 bytes sort in code point order. QString's own comparison goes by UTF-16 units, which puts
// a character above U+FFFF (surrogates from 0xD800) before one such as U+FF01.
bool codePointLess(const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); }

// Stable, so entries with equal area, y and x keep the order they came in: table entries by key,
// then merged ones. That keeps the written file repeatable.
void sortForFile(std::vector<GridProbes::Probe>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const GridProbes::Probe& a, const GridProbes::Probe& b) {
                         if (a.area != b.area) return codePointLess(a.area, b.area);
                         if (a.y != b.y) return a.y < b.y;
                         return a.x < b.x;
                     });
}

// Both callbacks carry an owner id made afresh for this call. If a second widget is marked with
// the same kind and name, it takes over the entry, and the first widget's later removal no longer
// matches and leaves the newer entry alone.
void mark(QWidget* widget, GridProbes::Probe description) {
    const QUuid owner = QUuid::createUuid();
    BrantelRuntime::FrameWatch::attach(
        widget, "gridMark",
        [description, owner](const QRectF& frame) mutable {
            // The lambda is mutable because it keeps its own copy of the description; between
            // reports only these four numbers change.
            description.x = frame.x();
            description.y = frame.y();
            description.width = frame.width();
            description.height = frame.height();
            GridProbes::shared().update(description, owner);
        },
        [kind = description.kind, name = description.name, owner] {
            GridProbes::shared().remove(kind, name, owner);
        });
}

}  // namespace

const char* GridProbes::rawValue(Kind kind) { return kind == Kind::area ? "area" : "probe"; }

std::optional<GridProbes::Kind> GridProbes::kindFrom(std::string_view raw) {
    if (raw == "area") return Kind::area;
    if (raw == "probe") return Kind::probe;
    return std::nullopt;
}

std::optional<nlohmann::json> GridProbes::Probe::toJson() const {
    // JSON has no form for NaN or infinity, so one such number makes the whole entry unencodable.
    for (double v : {inset, x, y, width, height})
        if (!std::isfinite(v)) return std::nullopt;
    nlohmann::json j = {{"kind", rawValue(kind)},
                        {"name", name.toStdString()},
                        {"area", area.toStdString()},
                        {"inset", inset},
                        {"x", x},
                        {"y", y},
                        {"width", width},
                        {"height", height}};
    if (edge) j["edge"] = edge->toStdString();
    return j;
}

std::optional<GridProbes::Probe> GridProbes::Probe::fromJson(const nlohmann::json& j) {
    // at() throws for a missing key and get() for a wrong type; both arrive in the catch below, so
    // a malformed entry gives nullopt and not a half-filled probe.
    try {
        Probe p;
        const auto kind = kindFrom(j.at("kind").get<std::string>());
        if (!kind) return std::nullopt;
        p.kind = *kind;
        p.name = QString::fromStdString(j.at("name").get<std::string>());
        p.area = QString::fromStdString(j.at("area").get<std::string>());
        // The one optional key. When present it still has to be a string, or the entry is
        // rejected.
        if (j.contains("edge")) p.edge = QString::fromStdString(j.at("edge").get<std::string>());
        p.inset = j.at("inset").get<double>();
        p.x = j.at("x").get<double>();
        p.y = j.at("y").get<double>();
        p.width = j.at("width").get<double>();
        p.height = j.at("height").get<double>();
        return p;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

GridProbes& GridProbes::shared() {
    // Allocated once and not destroyed at exit, so a widget torn down late can still reach the
    // table.
    static GridProbes* table = new GridProbes;
    return *table;
}

bool GridProbes::enabled() {
    // Tested before the static below, so a test can switch the override at any time; with an
    // override in place the environment is not consulted.
    if (enabledOverride()) return *enabledOverride();
    static const bool on = std::getenv("APP_SNAPSHOT") != nullptr || GridOverlay::enabled();
    return on;
}

void GridProbes::overrideEnabledForTesting(std::optional<bool> on) { enabledOverride() = on; }

// An area and a probe may share a name without colliding: "area:list" and "probe:list" are
// separate entries.
QString GridProbes::key(Kind kind, const QString& name) {
    return QString::fromLatin1(rawValue(kind)) + u':' + name;
}

// The latest caller becomes the owner, whoever held the key before. Both maps are written together
// so that they hold the same keys, and the signal goes out even when the frame is unchanged.
void GridProbes::update(const Probe& probe, const QUuid& owner) {
    const QString k = key(probe.kind, probe.name);
    probes_[k] = probe;
    owners_[k] = owner;
    emit probesChanged();
}

void GridProbes::remove(Kind kind, const QString& name, const QUuid& owner) {
    const QString k = key(kind, name);
    const auto it = owners_.find(k);
    // An unknown key or another owner's entry is left as it is, without a signal.
    if (it == owners_.end() || it->second != owner) return;
    owners_.erase(it);
    probes_.erase(k);
    emit probesChanged();
}

void GridProbes::clear(const std::set<QString>& areas) {
    bool changed = false;
    for (auto it = probes_.begin(); it != probes_.end();) {
        if (areas.count(it->second.area) != 0) {
            // it->first is needed here, so the owner goes before the probe is erased. The marked
            // widget's watch stays attached: its next frame report puts the entry back.
            owners_.erase(it->first);
            it = probes_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // One signal for the whole sweep, and none when nothing matched.
    if (changed) emit probesChanged();
}

std::vector<GridProbes::Probe> GridProbes::ordered(
    const BrantelConnect::ConnectProbesStore* merging,
    const std::optional<std::set<QString>>& areas) const {
    std::vector<Probe> list;
    list.reserve(probes_.size());
    for (const auto& entry : probes_) list.push_back(entry.second);
    // A given set wins over `merging`, which is then ignored. A set that is given but empty
    // selects nothing, unlike nullopt, which keeps the whole table.
    if (areas) {
        std::erase_if(list, [&](const Probe& p) { return areas->count(p.area) == 0; });
    } else if (merging != nullptr) {
        // Any kind other than "area" becomes a probe. Merged rows are appended without a key
        // check, so one may repeat a name from the table.
        for (const auto& r : merging->merged({}))
            list.push_back(Probe{r.kind == QLatin1String("area") ? Kind::area : Kind::probe,
                                 r.name, r.area, r.edge, r.inset, r.x, r.y, r.width, r.height});
    }
    sortForFile(list);
    return list;
}

void GridProbes::write(const QString& path, QSizeF window,
                       const BrantelConnect::ConnectProbesStore* merging,
                       const std::optional<std::set<QString>>& areas) const {
    if (!std::isfinite(window.width()) || !std::isfinite(window.height())) return;
    nlohmann::json probes = nlohmann::json::array();
    // Everything is encoded before the file is opened, because opening truncates it; an early
    // return here leaves the old contents in place.
    for (const Probe& p : ordered(merging, areas)) {
        std::optional<nlohmann::json> j = p.toJson();
        if (!j) return;
        probes.push_back(std::move(*j));
    }
    const nlohmann::json file = {
        {"probes", std::move(probes)},
        {"window", {{"width", window.width()}, {"height", window.height()}}}};
    const std::string bytes = file.dump(2);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    out.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// The properties are set even while recording is off. An area is recorded with its own name as its
// area, so a selection by area keeps it together with its probes.
void gridArea(QWidget* widget, const QString& name, double inset) {
    widget->setProperty("gridArea", name);
    widget->setProperty("gridInset", inset);
    if (!GridProbes::enabled()) return;
    mark(widget, GridProbes::Probe{GridProbes::Kind::area, name, name, std::nullopt, inset});
}

void gridProbe(QWidget* widget, const QString& name, const QString& area,
               const std::optional<QString>& edge) {
    widget->setProperty("gridProbe", name);
    widget->setProperty("gridArea", area);
    if (edge) widget->setProperty("gridEdge", *edge);
    if (!GridProbes::enabled()) return;
    mark(widget, GridProbes::Probe{GridProbes::Kind::probe, name, area, edge, 0});
}

// ---- GridOverlay

GridOverlay::GridOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName("gridOverlay");
    // Clicks go to the widgets underneath, and the next two attributes keep the overlay from
    // painting a background over them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    connect(&GridProbes::shared(), &GridProbes::probesChanged, this,
            qOverload<>(&QWidget::update));
}

bool GridOverlay::enabled() {
    static const bool on = [] {
        const char* v = std::getenv("APP_GRID");
        return v != nullptr && std::string_view(v) == "1";
    }();
    return on;
}

GridOverlay* GridOverlay::layOver(QWidget* host) {
    auto* overlay = new GridOverlay(host);
    overlay->setGeometry(host->rect());
    // The overlay is a plain child outside any layout, so it learns of the host's resizes through
    // this filter. The host owns it as its parent.
    host->installEventFilter(overlay);
    overlay->raise();
    overlay->show();
    return overlay;
}

bool GridOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent()) {
        if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        // Stay above whatever the host adds later.
        if (event->type() == QEvent::ChildAdded || event->type() == QEvent::LayoutRequest) raise();
    }
    // Only watches: the host still handles each event itself.
    return false;
}

// Both ends count: 16 gives 0, 8, 16 and 20 gives the same three. A length of 0 gives one line, a
// negative one none.
std::vector<double> GridOverlay::gridLines(double length) {
    std::vector<double> at;
    for (double x = 0; x <= length; x += 8) at.push_back(x);
    return at;
}

void GridOverlay::paintEvent(QPaintEvent*) {
    // Shades of the system colours.
    static const QColor cyan(50, 173, 230);
    static const QColor pink(255, 45, 85);
    static const QColor blue(0, 122, 255);
    const double w = width();
    const double h = height();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath grid;
    // The lines are half-point rectangles gathered in one path and filled once, so the translucent
    // colour is not laid twice where they cross.
    for (double x : gridLines(w)) grid.addRect(QRectF(x, 0, 0.5, h));
    for (double y : gridLines(h)) grid.addRect(QRectF(0, y, w, 0.5));
    QColor gridColor = cyan;
    gridColor.setAlphaF(0.12f);
    p.fillPath(grid, gridColor);

    // Recorded frames are in window coordinates. With the overlay at (0, 40), a probe at (16, 100)
    // is drawn at (16, 60).
    const QRectF own = BrantelRuntime::FrameWatch::frameInWindow(this);
    QFont label = font();
    label.setPointSizeF(9);
    label.setWeight(QFont::Medium);
    for (const auto& [key, probe] : GridProbes::shared().probes()) {
        const QRectF r(probe.x - own.x(), probe.y - own.y(), probe.width, probe.height);
        if (probe.kind == GridProbes::Kind::probe) {
            QColor stroke = pink;
            stroke.setAlphaF(0.8f);
            p.setPen(QPen(stroke, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r);
            p.setPen(pink);
            p.setFont(label);
            const QFontMetricsF metrics(label);
            const QPointF anchor(r.left() + 2, r.top() - 6);
            // drawText takes a baseline, so this shift centres the text on the anchor: with ascent
            // 9 and descent 3 the baseline lies 3 lower and the text reaches 6 either way.
            p.drawText(QPointF(anchor.x(), anchor.y() + (metrics.ascent() - metrics.descent()) / 2),
                       probe.name);
        } else {
            QColor outer = blue;
            outer.setAlphaF(0.6f);
            p.setPen(QPen(outer, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(r);
            QColor inner = blue;
            inner.setAlphaF(0.35f);
            QPen dashed(inner, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
            dashed.setMiterLimit(10);
            // Qt's dash pattern is in units of the pen width: 4 on, 4 off at width 1.
            dashed.setDashPattern({4, 4});
            dashed.setDashOffset(0);
            p.setPen(dashed);
            // The dashed line shows the area's inset: 16 in an area 100 wide leaves 68. With an
            // inset of 0 it runs along the solid outline.
            p.drawRect(r.adjusted(probe.inset, probe.inset, -probe.inset, -probe.inset));
        }
    }
}

}  // namespace Brantel
