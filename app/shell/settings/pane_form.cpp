#include "app/shell/settings/pane_form.hpp"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/runtime/text_styles.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;

QLabel* secondaryLabel(const QString& text, QWidget* parent, bool caption) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(BrantelRuntime::font(caption ? TextStyle::caption : TextStyle::callout));
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}

PaneSection::PaneSection(const QString& header, const QString& footer, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isEmpty()) {
        header_ = new QLabel(header, this);
        header_->setTextFormat(Qt::PlainText);
        QFont f = BrantelRuntime::font(TextStyle::headline);
        header_->setFont(f);
        column->addWidget(header_);
    }
    auto* plate = new QFrame(this);
    plate->setObjectName("paneSectionPlate");
    plate->setFrameShape(QFrame::StyledPanel);
    plate->setAutoFillBackground(true);
    plate->setBackgroundRole(QPalette::Base);
    rows_ = new QVBoxLayout(plate);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(8);
    column->addWidget(plate);
    if (!footer.isEmpty()) {
        footer_ = secondaryLabel(footer, this, true);
        column->addWidget(footer_);
    }
}

PaneColumn::PaneColumn(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(18);
    column_->addStretch(1);
}

void PaneColumn::add(QWidget* section) {
    section->setParent(this);
    column_->insertWidget(column_->count() - 1, section);
}

}  // namespace Brantel
