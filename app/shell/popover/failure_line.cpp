/*
 * Lays out a fixed-size symbol beside a wrapping label and repaints the symbol when the palette
 * changes. The text is set once, at construction, and also serves as the accessible name of the
 * whole widget; text() reads it back from the label.
 */
#include "app/shell/popover/failure_line.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {

FailureLine::FailureLine(const QString& text, QWidget* parent) : QWidget(parent) {
    setObjectName("failureLine");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    symbol_ = new QLabel(this);
    symbol_->setFixedSize(16, 16);
    // An empty name and description give assistive technologies nothing to read for the symbol.
    symbol_->setAccessibleName(QString());
    symbol_->setAccessibleDescription(QString());
    label_ = BrantelRuntime::plainLabel(text, this);
    label_->setObjectName("failureText");
    label_->setWordWrap(true);
    label_->setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::body));
    // Wrapped, the sentence takes the height its width gives it.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label_->setSizePolicy(policy);
    setAccessibleName(text);
    // Aligned to the top, the symbol stays beside the first line when the sentence wraps; the
    // label's stretch gives it the remaining width.
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(label_, 1);
    paintSymbol();
}

QString FailureLine::text() const { return label_->text(); }

void FailureLine::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // The pixmap has its colour baked in, so a new palette needs a new pixmap.
    if (e->type() == QEvent::PaletteChange) paintSymbol();
}

void FailureLine::paintSymbol() {
    const QColor color = Surfaces::failure().resolve(this);
    symbol_->setPixmap(BrantelRuntime::Glyphs::pixmap("exclamationmark.triangle.fill", color, 16,
                                                      devicePixelRatioF()));
}

}  // namespace Brantel
