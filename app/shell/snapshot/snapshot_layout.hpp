// The harness's layout files: a screen's window size and the layout probes recorded for it,
// written beside its screenshot.
#pragma once

#include <QSize>
#include <QString>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

class QWidget;

namespace Brantel::Snapshot {

enum class LayoutSource { none, mergingConnect };

// Writes the layout file at `path`: the window size and the application's probes (only those of
// `areas` when given), merged with the connection screens' probes for `mergingConnect`.
void writeLayout(const std::filesystem::path& path, QSize window, LayoutSource source,
                 const std::optional<std::set<std::string>>& areas);
// Forgets the recorded probes of `areas`.
void clearLayoutAreas(const std::set<std::string>& areas);
// Marks `widget` as the layout area `name`.
void markLayoutArea(QWidget* widget, const QString& name, double inset);

}  // namespace Brantel::Snapshot
