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

bool ConnectProbesStore::CodePointLess::operator()(const QString& a, const QString& b) const {
    // UTF-8 byte order is code-point order.
    return a.toUtf8() < b.toUtf8();
}

ConnectProbesStore& ConnectProbesStore::shared() {
    static ConnectProbesStore store;
    return store;
}

void ConnectProbesStore::record(const QString& name, const QRectF& frame, Meta meta) {
    frames_[name] = frame;
    meta_[name] = std::move(meta);
}

void ConnectProbesStore::remove(const QString& name) {
    frames_.erase(name);
    meta_.erase(name);
}

std::vector<ConnectProbesStore::Probe> ConnectProbesStore::merged(std::vector<Probe> into) const {
    for (const auto& [name, frame] : frames_) {
        const Meta& m = meta_.at(name);
        into.push_back(Probe{m.kind, name, m.area, m.edge, m.inset, frame.x(), frame.y(),
                             frame.width(), frame.height()});
    }
    return into;
}

std::vector<QString> ConnectProbesStore::probeNames() const {
    std::vector<QString> names;
    names.reserve(frames_.size());
    for (const auto& entry : frames_) names.push_back(entry.first);
    return names;
}

void connectArea(QWidget* widget, const QString& name, double inset) {
    widget->setProperty("connectArea", name);
    widget->setProperty("connectInset", inset);
    mark(widget, name, {name, std::nullopt, inset, QStringLiteral("area")});
}

void connectProbe(QWidget* widget, const QString& name, const QString& area,
                  const std::optional<QString>& edge) {
    widget->setProperty("connectProbe", name);
    widget->setProperty("connectProbeArea", area);
    if (edge) widget->setProperty("connectProbeEdge", *edge);
    mark(widget, name, {area, edge, 0, QStringLiteral("probe")});
}

}  // namespace BrantelConnect
