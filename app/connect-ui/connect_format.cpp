/*
 * Makes display text from keys and errors; both typed errorLine overloads hand over to the
 * optional-string one, so the fallback sentence is chosen in one place.
 */
#include "app/connect-ui/connect_format.hpp"

#include <QTextBoundaryFinder>
#include <vector>

#include "app/connect-ui/connect_ui_strings.hpp"

namespace BrantelConnect::ConnectFormat {

QString shortKey(const QString& key) {
    std::vector<qsizetype> starts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, key);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        starts.push_back(at);
    }
    // `starts` holds the end of every character.
    const auto count = static_cast<qsizetype>(starts.size());
    if (count < 13) return key;
    // Both indexes are ends of characters: with 13 of them, starts[5] ends the sixth and starts[8]
    // ends the ninth, which leaves exactly four for the tail.
    const qsizetype headEnd = starts[5];
    const qsizetype tailStart = starts[static_cast<std::size_t>(count - 5)];
    return key.left(headEnd) + QChar(0x2026) + key.mid(tailStart);
}

QString errorLine(const std::optional<std::string>& ownDescription) {
    if (ownDescription && !ownDescription->empty()) {
        return QString::fromStdString(*ownDescription);
    }
    return uiText("format.error.fallback");
}

QString errorLine(const ConnectKit::S3Probe::Failure& failure) {
    return errorLine(std::optional<std::string>(failure.description()));
}

QString errorLine(const ConnectKit::ProviderError&) { return errorLine(std::nullopt); }

}  // namespace BrantelConnect::ConnectFormat
