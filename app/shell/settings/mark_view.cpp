/*
 * Paints the menu-bar mark, alone or with its word, through the drawing code of the menu bar
 * itself. The setters store a value and request a repaint. Colours are worked out again in each
 * paintEvent from the current appearance, theme and ground, so a theme change needs no more than
 * update().
 */
#include "app/shell/settings/mark_view.hpp"

#include <QPainter>
#include <cmath>

#include "app/shell/menubar/menu_bar_mark.hpp"
#include "app/shell/menubar/status_view_icon.hpp"
#include "app/shell/menubar/surfaces.hpp"
#include "app/shell/ui/kit_strings.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {

MarkView::MarkView(ThemeStore& store, Content content, QWidget* parent)
    : QWidget(parent), store_(store), content_(content) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&store_, &ThemeStore::changed, this, qOverload<>(&QWidget::update));
}

QString MarkView::word() {
    return kitText("Backing up");
}

void MarkView::setGround(std::function<QColor(const QWidget*)> ground) {
    ground_ = std::move(ground);
    update();
}

void MarkView::setContent(Content content) {
    if (content == content_) return;
    content_ = content;
    // The two contents have separate widths, so the layout has to ask sizeHint() again; a repaint
    // alone would keep the old width.
    updateGeometry();
    update();
}

QSize MarkView::sizeHint() const {
    // Rounded up below, so a width of 40.2 would get 41 pixels and lose nothing at its edge.
    const double width =
        content_ == Content::mark ? PaddedMark::kWidth : MenuBarReadout::width(word());
    return {static_cast<int>(std::ceil(width)), static_cast<int>(MenuBarMark::kHeight) + 4};
}

void MarkView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    MarkColors colors = markColors(Appearance::of(this), store_.theme());
    const QColor ground = ground_ ? ground_(this) : palette().color(QPalette::Window);
    colors.accentText = StatusView::wordColorOn(colors.accentText, ground);
    const QRectF canvas(rect());
    // Up to date: the bar does not pulse, so the drawing time does not matter.
    if (content_ == Content::mark)
        PaddedMark::paint(p, canvas, MenuBarPhase::upToDate, 0, colors);
    else
        MenuBarReadout::paint(p, canvas, MenuBarPhase::upToDate, word(), 0, colors);
}

}  // namespace Brantel
