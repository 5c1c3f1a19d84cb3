/*
 * Keeps a process-wide map from a mark's name to the latest frame and description of its widget.
 * connectArea and connectProbe write the mark's properties on the widget, then hand it to a frame
 * watch whose two callbacks feed record and remove. Readers take the contents out through merged
 * or probeNames, both in the map's order.
 */
#include "app/connect-ui/connect_probes.hpp"

#include <QWidget>

#include "app/runtime/frame_watch.hpp"

namespace BrantelConnect {
namespace {

void mark(QWidget* widget, const QString& name, ConnectProbesStore::Meta meta) {
    BrantelRuntime::FrameWatch::attach(
        widget, "connectMark",
        [name, meta](const QRectF& frame) { ConnectProbesStore::shared().record(name, frame, meta); },
        [name] { ConnectProbesStore::shared().remove(name); });
}

}  // namespace

// QString's own order compares UTF-16 units, which puts U+1F600 (D83D DE00) before U+FF01; in
// UTF-8 the first bytes are F0 and EF, so U+FF01 comes first.
bool ConnectProbesStore::CodePointLess::operator()(const QString& a, const QString& b) const {
    // UTF-8 byte order is code-point order.
    return a.toUtf8() < b.toUtf8();
}

ConnectProbesStore& ConnectProbesStore::shared() {
    static ConnectProbesStore store;
    return store;
}

void ConnectProbesStore::record(const QString& name, const QRectF& frame, Meta meta) {
    // The values follow the field order of Probe, which differs from that of Meta: kind comes
    // first here and last there.
    probes_[name] = Probe{std::move(meta.kind),
                          name,
                          std::move(meta.area),
                          std::move(meta.edge),
                          meta.inset,
                          frame.x(),
                          frame.y(),
                          frame.width(),
                          frame.height()};
}

void ConnectProbesStore::remove(const QString& name) {
    probes_.erase(name);
}

std::vector<ConnectProbesStore::Probe> ConnectProbesStore::merged(std::vector<Probe> into) const {
    for (const auto& entry : probes_) into.push_back(entry.second);
    return into;
}

std::vector<QString> ConnectProbesStore::probeNames() const {
    std::vector<QString> names;
    names.reserve(probes_.size());
    for (const auto& entry : probes_) names.push_back(entry.first);
    return names;
}

void connectArea(QWidget* widget, const QString& name, double inset) {
    widget->setProperty("connectArea", name);
    widget->setProperty("connectInset", inset);
    // An area names itself as its own area and has no edge.
    mark(widget, name, {name, std::nullopt, inset, QStringLiteral("area")});
}

void connectProbe(QWidget* widget, const QString& name, const QString& area,
                  const std::optional<QString>& edge) {
    widget->setProperty("connectProbe", name);
    widget->setProperty("connectProbeArea", area);
    // Without an edge the property stays unset, so its absence means "none".
    if (edge) widget->setProperty("connectProbeEdge", *edge);
    mark(widget, name, {area, edge, 0, QStringLiteral("probe")});
}

}  // namespace BrantelConnect
