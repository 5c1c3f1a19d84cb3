/*
 * Supplies the labels, boxes and rows that settings panes are put together from. Its labels all
 * come from styledLabel, which sets font, colour role and wrapping in one place, and callers then
 * override what differs. FormSection stacks an optional header, a RoundedPanel and an optional
 * footer, and hands out the panel's inner layout for the rows.
 */
#include "app/shell/settings/settings_form.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/palette_tint.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;

QLabel* styledLabel(const QString& text, QWidget* parent, TextStyle style, bool secondary,
                    bool monospaced) {
    QLabel* l = BrantelRuntime::plainLabel(text, parent);
    l->setFont(BrantelRuntime::font(style, monospaced));
    // Picks a palette role instead of a fixed colour, so the label follows later palette changes.
    if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
    l->setWordWrap(true);
    return l;
}

void paintFailure(QLabel* label) {
    BrantelRuntime::keepTinted(label, QPalette::WindowText,
                               [](const QWidget* w) { return Surfaces::failure().resolve(w); });
    // A secondary label draws with the PlaceholderText role, where a WindowText tint would not
    // show; this moves the label to the tinted role.
    label->setForegroundRole(QPalette::WindowText);
}

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // An empty header adds no label at all, so no blank line or spacing is left above the box.
    if (!header.isEmpty()) {
        QLabel* h = styledLabel(header, this, TextStyle::headline);
        h->setObjectName("sectionHeader");
        column->addWidget(h);
    }
    box_ = new RoundedPanel(true, this);
    box_->setObjectName("sectionBox");
    // This layout belongs to the panel, so rows added through rows() become its children and are
    // drawn on top of its background.
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(10, 8, 10, 8);
    rows_->setSpacing(6);
    column->addWidget(box_);
}

// Appends to the column made in the constructor, which places the footer under the box. Each call
// adds a new label, so call it once per section.
void FormSection::setFooter(const QString& footer) {
    QLabel* f = styledLabel(footer, this, TextStyle::footnote, true);
    f->setObjectName("sectionFooter");
    layout()->addWidget(f);
}

EmptyStateView::EmptyStateView(const QString& symbol, const QString& label,
                               const QString& description, QWidget* parent)
    : QWidget(parent) {
    setObjectName("emptyState");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 16, 12, 16);
    column->setSpacing(6);
    auto* glyph = new BrantelConnect::SymbolView(symbol, 36, std::nullopt, this);
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    label_ = styledLabel(label, this, TextStyle::title3);
    label_->setObjectName("emptyStateLabel");
    label_->setAlignment(Qt::AlignHCenter);
    column->addWidget(label_);
    description_ = styledLabel(description, this, TextStyle::callout, true);
    description_->setObjectName("emptyStateDescription");
    description_->setAlignment(Qt::AlignHCenter);
    column->addWidget(description_);
}

QString EmptyStateView::labelText() const { return label_->text(); }
QString EmptyStateView::descriptionText() const { return description_->text(); }

QWidget* labelledRow(const QString& label, const QString& value, QWidget* parent, bool selectable,
                     const char* valueName, TextStyle style) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QLabel* l = styledLabel(label, row, style);
    // Wrapping, which styledLabel turns on, is switched off for both labels so that each stays on
    // one line and the stretch between them takes up the spare width.
    l->setWordWrap(false);
    line->addWidget(l);
    line->addStretch(1);
    QLabel* v = styledLabel(value, row, style, false, true);
    v->setWordWrap(false);
    // A null name leaves the value label's object name unset.
    if (valueName) v->setObjectName(valueName);
    if (selectable) v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(v);
    return row;
}

RoundedPanel::RoundedPanel(bool bordered, QWidget* parent) : QWidget(parent), bordered_(bordered) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset centres the 1-pixel border on whole pixels and keeps it inside the
    // widget: a 100 by 40 panel is outlined from (0.5, 0.5) to (99.5, 39.5). On the bare
    // rectangle, half of the stroke would be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // Filled before the border is drawn, as the fill would otherwise cover the inner half of the
    // stroke.
    p.fillPath(path, palette().color(QPalette::Base));
    if (bordered_) {
        p.setPen(QPen(palette().color(QPalette::Mid), 1));
        p.drawPath(path);
    }
}

}  // namespace Brantel
