/*
 * Checks glyph names read from standard input, one per line, and prints a verdict for each and a
 * closing summary. Each name must be known to the glyph source and must draw as a plain shape in
 * whatever tint it is given. Looking up and painting both go through GlyphSource, so the same
 * audit can run over something other than the runtime's table. The run returns the report's
 * status.
 */
#include "app/shell/diagnostics/glyph_audit.hpp"

#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringDecoder>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/runtime/glyphs.hpp"
#include "app/shell/launch_hooks.hpp"

namespace Brantel::GlyphAudit {
namespace {

constexpr int kSize = 48;

QImage render(const GlyphSource& source, const QString& name, const QColor& tint) {
    QImage image(kSize, kSize, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, and the audit reads every one of them, so the
    // background must be cleared first.
    image.fill(Qt::transparent);
    QPainter p(&image);
    source.paint(p, QRectF(0, 0, kSize, kSize), name, tint);
    // The painter has to let go of the image before it is handed back.
    p.end();
    return image;
}

// A covered pixel matches its tint when its colour, read back from the stored (unpremultiplied)
// value, lies within a small rounding distance of the tint.
bool near(QRgb pixel, const QColor& tint) {
    // With 8 per channel, (250, 3, 0) still matches pure red, while (240, 0, 0) is 15 away and
    // does not.
    constexpr int kSlack = 8;
    return std::abs(qRed(pixel) - tint.red()) <= kSlack &&
           std::abs(qGreen(pixel) - tint.green()) <= kSlack &&
           std::abs(qBlue(pixel) - tint.blue()) <= kSlack;
}

QByteArray readAll(FILE* in) {
    QByteArray bytes;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, qsizetype(n));
    return bytes;
}

}  // namespace

GlyphSource GlyphSource::table() {
    return {[](const QString& name) { return BrantelRuntime::Glyphs::has(name); },
            [](QPainter& p, const QRectF& box, const QString& name, const QColor& tint) {
                BrantelRuntime::Glyphs::paint(p, box, name, tint);
            }};
}

QStringList names(const QByteArray& input) {
    // Stateless makes a multi-byte sequence cut off at the end of the input an error, instead of
    // being held back for a further call.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(input);
    // One malformed sequence discards the whole input, not just its own line.
    if (decode.hasError()) return {};
    return text.split(QChar('\n'), Qt::SkipEmptyParts);
}

// Drawing in two tints exposes built-in colour: a glyph that is always red passes against the red
// tint but fails against the blue one.
bool isTemplate(const GlyphSource& source, const QString& name) {
    const QColor first(255, 0, 0), second(0, 0, 255);
    const QImage a = render(source, name, first);
    const QImage b = render(source, name, second);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const QRgb pa = a.pixel(x, y), pb = b.pixel(x, y);
            // A fully transparent pixel carries no usable colour, so it is not compared.
            if (qAlpha(pa) == 0 && qAlpha(pb) == 0) continue;
            // Coverage must not depend on the tint, edges included.
            if (qAlpha(pa) != qAlpha(pb)) return false;
            if (!near(pa, first) || !near(pb, second)) return false;
        }
    }
    return true;
}

Report audit(const QStringList& list, const GlyphSource& source) {
    Report report;
    for (const QString& name : list) {
        ++report.audited;
        // Tested first, so a name the source lacks is never drawn. Repeated names are audited and
        // counted again each time.
        if (!source.has(name)) {
            report.lines << "GLYPH FAIL " + name + " \u2014 no such SF Symbol";
            ++report.failures;
        } else if (!isTemplate(source, name)) {
            report.lines << "GLYPH FAIL " + name + " \u2014 not a template image";
            ++report.failures;
        } else {
            report.lines << "GLYPH OK " + name + " (resolves, template)";
        }
    }
    report.lines << QString("GLYPH-AUDIT %1 \u2014 %2 glyphs audited, %3 failures")
                        .arg(report.failures == 0 ? "PASS" : "FAIL")
                        .arg(report.audited)
                        .arg(report.failures);
    return report;
}

}  // namespace Brantel::GlyphAudit

namespace Brantel {

int GlyphAudit::run() {
    // Must precede any output on stdout; line buffering then sends out each verdict as it is
    // printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QByteArray input = readAll(stdin);
    // Drawing needs an application object; the offscreen platform needs no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QGuiApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char arg0[] = "brantel";
    static char* argv[] = {arg0, nullptr};
    QGuiApplication app(argc, argv);
    const Report report = audit(names(input), GlyphSource::table());
    for (const QString& line : report.lines) std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    return report.status();
}

}  // namespace Brantel
