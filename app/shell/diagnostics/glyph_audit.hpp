// "--glyph-audit": reads symbol names from standard input (one per line, blank lines skipped, no
// trimming) and checks that each one resolves in the glyph table and draws as a template image,
// that is only in the tint it is given. Prints one GLYPH line per name and a GLYPH-AUDIT summary;
// status 1 when any name failed, else 0. Runs before any application object exists and makes
// its own on the offscreen platform, so it needs no display.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <functional>

class QPainter;

namespace Brantel::GlyphAudit {

// Where symbols come from: whether a name resolves, and drawing it in a tint.
struct GlyphSource {
    std::function<bool(const QString&)> has;
    std::function<void(QPainter&, const QRectF&, const QString&, const QColor&)> paint;
    static GlyphSource table();  // the application's glyph table
};

struct Report {
    QStringList lines;  // the per-name lines, then the summary
    int audited = 0;
    int failures = 0;
    int status() const { return failures > 0 ? 1 : 0; }
};

// The names in standard input's bytes: none when they are not UTF-8.
QStringList names(const QByteArray& input);
// Whether `name` draws only in the tint it is given: drawn in two tints, every covered pixel
// must carry the same coverage in both and the tint's own colour.
bool isTemplate(const GlyphSource& source, const QString& name);
Report audit(const QStringList& names, const GlyphSource& source);

}  // namespace Brantel::GlyphAudit
