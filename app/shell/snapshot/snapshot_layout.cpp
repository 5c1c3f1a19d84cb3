/*
 * Converts the harness's standard strings and paths to Qt types and passes them to the
 * process-wide probe store, which does the writing and clearing.
 */
#include "app/shell/snapshot/snapshot_layout.hpp"

#include "app/connect-ui/connect_probes.hpp"
#include "app/shell/ui/grid_probes.hpp"

namespace Brantel::Snapshot {

namespace {
std::set<QString> qset(const std::set<std::string>& names) {
    std::set<QString> out;
    for (const auto& n : names) out.insert(QString::fromStdString(n));
    return out;
}
}  // namespace

void writeLayout(const std::filesystem::path& path, QSize window, LayoutSource source,
                 const std::optional<std::set<std::string>>& areas) {
    // No set stays no set, while an empty set is still passed on as a filter.
    std::optional<std::set<QString>> only;
    if (areas) only = qset(*areas);
    // The null store for the other source keeps connection probes out of the file.
    GridProbes::shared().write(
        QString::fromStdString(path.string()), QSizeF(window),
        source == LayoutSource::mergingConnect ? &BrantelConnect::ConnectProbesStore::shared()
                                               : nullptr,
        only);
}

void clearLayoutAreas(const std::set<std::string>& areas) {
    GridProbes::shared().clear(qset(areas));
}

void markLayoutArea(QWidget* widget, const QString& name, double inset) {
    gridArea(widget, name, inset);
}

}  // namespace Brantel::Snapshot
