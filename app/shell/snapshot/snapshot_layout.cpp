#include "app/shell/snapshot/snapshot_layout.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace Brantel::Snapshot {

void writeLayout(const std::filesystem::path& path, QSize window, LayoutSource,
                 const std::optional<std::set<std::string>>&) {
    nlohmann::json doc;
    doc["window"] = {{"width", window.width()}, {"height", window.height()}};
    doc["probes"] = nlohmann::json::array();
    std::ofstream out(path, std::ios::trunc);
    if (out) out << doc.dump(2) << "\n";
}

void clearLayoutAreas(const std::set<std::string>&) {}

void markLayoutArea(QWidget*, const QString&, double) {}

}  // namespace Brantel::Snapshot
