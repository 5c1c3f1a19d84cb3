/*
 * Draws one named glyph in a widget of fixed size, asking for its colour afresh at each paint; the
 * setters store the new value and schedule a repaint.
 */
#include "app/runtime/glyph_view.hpp"

#include <QPainter>

#include "app/runtime/glyphs.hpp"

namespace BrantelRuntime {

GlyphView::GlyphView(QString name, int size, ColorPick pick, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), pick_(std::move(pick)) {
    setFixedSize(size, size);
    setAccessibleName(QString());
}

void GlyphView::setName(const QString& name) {
    name_ = name;
    update();
}

void GlyphView::setPick(ColorPick pick) {
    pick_ = std::move(pick);
    update();
}

QColor GlyphView::color() const {
    if (pick_) {
        const QColor c = pick_(this);
        // An invalid colour from the pick falls through to the palette's, as an empty pick does.
        if (c.isValid()) return c;
    }
    return palette().color(QPalette::Active, QPalette::PlaceholderText);
}

void GlyphView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Glyphs::paint(p, QRectF(rect()), name_, color());
}

}  // namespace BrantelRuntime
