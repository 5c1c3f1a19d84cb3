/*
 * Turns a colour token into a colour for a given palette. Some tokens choose between a dark and a
 * light value, some are fixed, and the quiet ones are the window's text colour made nearly
 * transparent.
 */
#include "app/connect-ui/surfaces_token.hpp"

#include <QWidget>

namespace BrantelConnect {

namespace {

QColor rgb(unsigned value) {
    // 0xE3B563 splits into 227, 181 and 99.
    return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFF),
                           static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF));
}

QColor adaptive(const QPalette& palette, unsigned dark, unsigned light) {
    return rgb(isDark(palette) ? dark : light);
}

QColor primaryAt(const QPalette& palette, double opacity) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

}  // namespace

// A lightness of exactly 0.5 counts as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor color(SurfacesToken token, const QPalette& palette) {
    switch (token) {
        case SurfacesToken::rail: return adaptive(palette, 0x323B45, 0xE2DED7);
        case SurfacesToken::failure: return adaptive(palette, 0xF09A90, 0xA63A2E);
        case SurfacesToken::success: return adaptive(palette, 0x7CC79A, 0x2E6B45);
        case SurfacesToken::successOn: return adaptive(palette, 0x14171B, 0xFFFFFF);
        case SurfacesToken::accent: return rgb(0xE3B563);
        case SurfacesToken::accentOn: return rgb(0x14171B);
        case SurfacesToken::accentText: return adaptive(palette, 0xE3B563, 0x7A5A22);
        case SurfacesToken::quietFill: return primaryAt(palette, 0.06);
        case SurfacesToken::quietHover: return primaryAt(palette, 0.1);
    }
    // Reached only by a value outside the enumeration; the colour returned is invalid.
    return {};
}

QColor color(SurfacesToken token, const QWidget* widget) {
    // Without a widget the default palette, the application's, decides.
    return color(token, widget != nullptr ? widget->palette() : QPalette());
}

}  // namespace BrantelConnect
