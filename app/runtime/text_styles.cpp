#include "app/runtime/text_styles.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <cmath>

namespace BrantelRuntime {
namespace {

struct Row {
    double size;  // pixels, for a 13-pixel body text
    QFont::Weight weight;
};

Row row(TextStyle s) {
    switch (s) {
        case TextStyle::largeTitle:
            return {26, QFont::Normal};
        case TextStyle::title:
            return {22, QFont::Normal};
        case TextStyle::title2:
            return {17, QFont::Normal};
        case TextStyle::title3:
            return {15, QFont::Normal};
        case TextStyle::headline:
            return {13, QFont::Bold};
        case TextStyle::body:
            return {13, QFont::Normal};
        case TextStyle::callout:
            return {12, QFont::Normal};
        case TextStyle::subheadline:
            return {11, QFont::Normal};
        // Helper texts (footnotes, captions) are never below the desktop's small size of 11.
        case TextStyle::footnote:
            return {11, QFont::Normal};
        case TextStyle::caption:
            return {11, QFont::Normal};
        case TextStyle::caption2:
            return {10, QFont::Normal};
    }
    return {13, QFont::Normal};
}

// The desktop's body text in pixels (never below the 13 the table is written for).
double bodyPixels() {
    const QFont base = QGuiApplication::font();
    return std::max(13.0, double(QFontInfo(base).pixelSize()));
}

}  // namespace

double pixelSize(TextStyle style) {
    return row(style).size;
}

QFont font(TextStyle style, bool monospaced) {
    QFont f =
        monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
    const Row r = row(style);
    f.setPixelSize(static_cast<int>(std::lround(r.size * bodyPixels() / 13.0)));
    f.setWeight(r.weight);
    return f;
}

}  // namespace BrantelRuntime
