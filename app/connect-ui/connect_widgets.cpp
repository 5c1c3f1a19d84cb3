/*
 * Paints the small controls of the connection screens and builds their labels, buttons and marked
 * rows. Colours travel as tokens or as functions of a widget rather than as fixed values, so they
 * are worked out against the palette in force when they are needed. The button builders share
 * buttonColors and buttonTitle, and secondaryOn serves both the captions and the quiet buttons
 * that stand on a fill. Painted widgets keep a little state, and a change of it asks for a
 * repaint.
 */
#include "app/connect-ui/connect_widgets.hpp"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "app/runtime/focus_ring.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/palette_tint.hpp"
#include "app/runtime/plain_text.hpp"

namespace BrantelConnect {

RoundedBox::RoundedBox(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

// Passing no token clears the box: paintEvent then returns before drawing and whatever lies behind
// shows through.
void RoundedBox::setFill(std::optional<SurfacesToken> token, double opacity) {
    fill_ = token;
    opacity_ = opacity;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
    if (!fill_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = color(*fill_, this);
    // The opacity multiplies the token's own alpha instead of replacing it: a token at 0.5 with
    // opacity 0.5 is drawn at 0.25.
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity_));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.fillPath(path, c);
}

namespace {
// A token's colour, or the secondary text colour without one.
BrantelRuntime::ColorPick pickOf(std::optional<SurfacesToken> token) {
    if (!token) return {};
    // Captures the token, not a colour, so that each call resolves it for the widget given.
    return [t = *token](const QWidget* w) { return color(t, w); };
}
}  // namespace

SymbolView::SymbolView(QString name, int size, std::optional<SurfacesToken> token, QWidget* parent)
    : GlyphView(std::move(name), size, pickOf(token), parent) {}

void SymbolView::setToken(std::optional<SurfacesToken> token) {
    setPick(pickOf(token));
}

Dot::Dot(SurfacesToken token, QWidget* parent) : QWidget(parent), token_(token) {
    setFixedSize(8, 8);
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color(token_, this));
    p.drawEllipse(QRectF(rect()));
}

Spinner::Spinner(int size, QWidget* parent)
    : QWidget(parent), size_(size), timer_(new QTimer(this)) {
    setFixedSize(size, size);
    // Eight steps of 80 ms make one turn in 640 ms. The timer is a child of the spinner and ends
    // with it.
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 8;
        update();
    });
    timer_->start();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = size_ / 2.0;
    for (int i = 0; i < 8; ++i) {
        QColor c = palette().color(QPalette::WindowText);
        // Adding 8 keeps the remainder from going negative. At step 3, spoke 3 gives 0 and is
        // faintest at 0.15, while spoke 2 gives 7 and is strongest at about 0.89; as the step
        // grows, the strong spoke moves clockwise with a fading tail behind it.
        c.setAlphaF(static_cast<float>(0.15 + 0.85 * ((i + 8 - step_) % 8) / 8.0));
        // The stroke is a quarter of the radius but at least 1.5: size 16 gives 2, size 10 would
        // give 1.25 and gets 1.5.
        p.setPen(QPen(c, std::max(1.5, r / 4), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.rotate(45);
    }
}

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()};
}

// Far below the size hint, which is the full text width, so a layout may squeeze the label; the
// text is then cut at paint time to the width it really has.
QSize ElidedLabel::minimumSizeHint() const { return {20, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(text_, Qt::ElideRight, width()));
}

// The line starts with empty text, which the caller fills in through the returned pointers. They
// stay valid only as long as the row, which owns both the mark and the label.
MarkedLine markedLine(const QString& symbol, SurfacesToken token, const QString& textName,
                      QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* mark = new SymbolView(symbol, 16, token, row);
    line->addWidget(mark, 0, Qt::AlignTop);
    auto* text = styledLabel(QString(), BrantelRuntime::TextStyle::callout, true, row);
    text->setObjectName(textName);
    line->addWidget(text, 1);
    return {row, mark, text};
}

MarkedLine failureLine(const QString& textName, QWidget* parent) {
    MarkedLine line = markedLine(QStringLiteral("xmark.circle.fill"), SurfacesToken::failure,
                                 textName, parent);
    tint(line.text, SurfacesToken::failure);
    return line;
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden before it loses its parent, since a widget without one counts as a window.
            // The deletion waits because the widget may be the very button whose click is being
            // handled.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // A nested layout is its own item, so it is emptied first and the delete below then frees
        // it. takeAt hands over ownership, which is why the items have to be deleted here.
        if (QLayout* l = item->layout()) clearLayout(l);
        delete item;
    }
}

QString buttonTitle(const QString& text) {
    QString escaped = text;
    // Qt shows "&&" as one "&", so "Verify & connect" becomes "Verify && connect" and reads as
    // written. roleButton and quietButton already call this; a title escaped beforehand would show
    // two.
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString qs(std::string_view text) {
    // The length is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* styledLabel(const QString& text, BrantelRuntime::TextStyle style, bool wrap,
                    QWidget* parent) {
    QLabel* label = BrantelRuntime::plainLabel(text, parent);
    label->setFont(BrantelRuntime::font(style));
    label->setWordWrap(wrap);
    return label;
}

void tint(QLabel* label, SurfacesToken token) {
    BrantelRuntime::keepTinted(label, QPalette::WindowText,
                               [token](const QWidget* w) { return color(token, w); });
    // The tint is kept in the WindowText role, so the label has to draw with that role; this also
    // undoes an earlier switch to the placeholder role by secondary.
    label->setForegroundRole(QPalette::WindowText);
}

void secondary(QLabel* label) {
    label->setForegroundRole(QPalette::PlaceholderText);
}

QColor secondaryOn(const QWidget* widget, Ground ground) {
    // A caption's stems are a pixel or less: the colour keeps some room over 4.5:1 so the letters
    // as drawn reach it.
    constexpr double kRatio = 4.8;
    // The fill and the colours are those of the widget it stands on: a label's own text colour
    // is the one picked here.
    const QWidget* on = widget->parentWidget() != nullptr ? widget->parentWidget() : widget;
    const QPalette& palette = on->palette();
    QColor fill = color(ground.fill, on);
    fill.setAlphaF(static_cast<float>(fill.alphaF() * ground.opacity));
    // The fill may be translucent, so contrast is measured against what is really seen: the fill
    // laid over the window colour. The Active group is named so that the result does not shift
    // when the window loses focus.
    const QColor under =
        BrantelRuntime::over(fill, palette.color(QPalette::Active, QPalette::Window));
    return BrantelRuntime::readableOn(palette.color(QPalette::Active, QPalette::PlaceholderText),
                                      under, kRatio);
}

void secondary(QLabel* label, Ground ground) {
    BrantelRuntime::keepTinted(label, QPalette::WindowText,
                               [ground](const QWidget* w) { return secondaryOn(w, ground); });
    label->setForegroundRole(QPalette::WindowText);
}

BrantelRuntime::RoleButton::Colors buttonColors() {
    auto token = [](SurfacesToken t) { return [t](const QWidget* w) { return color(t, w); }; };
    // The order is that of the fields in Colors: accent fill, ink on it, accent text, failure.
    return {token(SurfacesToken::accent), token(SurfacesToken::accentOn),
            token(SurfacesToken::accentText), token(SurfacesToken::failure)};
}

BrantelRuntime::RoleButton* roleButton(Role role, const QString& title,
                                       BrantelRuntime::TextStyle style, QWidget* parent) {
    auto* b = new BrantelRuntime::RoleButton(role, buttonTitle(title), buttonColors(), parent);
    b->setFont(BrantelRuntime::font(style));
    return b;
}

BrantelRuntime::RoleButton* quietButton(const QString& title, BrantelRuntime::TextStyle style,
                                        QWidget* parent, std::optional<Ground> ground) {
    auto colors = buttonColors();
    // Only the title colour of the plain role is swapped. With a ground it is the
    // contrast-adjusted shade, without one the palette's placeholder colour.
    colors.accentText = [ground](const QWidget* w) {
        return ground ? secondaryOn(w, *ground)
                      : w->palette().color(QPalette::Active, QPalette::PlaceholderText);
    };
    auto* b = new BrantelRuntime::RoleButton(Role::plain, buttonTitle(title), colors, parent);
    b->setFont(BrantelRuntime::font(style));
    return b;
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Mid));
}

FieldEdit::FieldEdit(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setTextMargins(8, 4, 8, 4);
    // Turns off the focus ring macOS would add, as paintEvent draws the field's own.
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::callout));
    connect(this, &QLineEdit::textChanged, this, [this] { followText(); });
    followText();
}

bool FieldEdit::showsMonospace() const {
    return mono_;
}

void FieldEdit::followText() {
    const bool mono = !text().isEmpty();
    // The font changes only when the field turns from empty to filled or back; typing a second
    // character leaves here.
    if (mono == mono_) return;
    mono_ = mono;
    setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::callout, mono));
}

void FieldEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
}

void FieldEdit::paintEvent(QPaintEvent* event) {
    // The field fills its box with the base colour and draws its text; the edge goes over it.
    QLineEdit::paintEvent(event);
    // Focused, the edge gives way to the focus ring, as on every field.
    QPainter p(this);
    BrantelRuntime::FocusRing::paintFieldEdge(p, QRectF(rect()), 5, palette(),
                                              color(SurfacesToken::accent, this), hasFocus(),
                                              isEnabled());
}

// Hover tracking makes Qt repaint as the pointer enters and leaves, which the hover fill in
// paintEvent depends on.
GlyphToolButton::GlyphToolButton(QString glyph, QWidget* parent)
    : QToolButton(parent), glyph_(std::move(glyph)) {
    setAutoRaise(true);
    setAttribute(Qt::WA_Hover);
}

void GlyphToolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown()) {
        QPainterPath back;
        back.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        p.fillPath(back, color(SurfacesToken::quietHover, this));
    }
    // The symbol is a centred square with 4 pixels to spare on the shorter side: a 28 by 24 button
    // gives a side of 16 at (6, 4).
    const int side = std::min(width(), height()) - 8;
    const QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    BrantelRuntime::Glyphs::paint(p, box, glyph_, palette().color(QPalette::PlaceholderText));
    if (hasFocus() && keyboardFocus_)
        BrantelRuntime::FocusRing::paint(
            p, QRectF(rect()), 6,
            BrantelRuntime::FocusRing::color(palette(), color(SurfacesToken::accent, this)));
}

void GlyphToolButton::focusInEvent(QFocusEvent* event) {
    // The reason for the focus is known only in this event, so the answer is stored for later
    // paints. A click leaves the flag false and the ring hidden.
    keyboardFocus_ = BrantelRuntime::FocusRing::fromKeyboard(this, event->reason());
    QToolButton::focusInEvent(event);
}

void GlyphToolButton::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QToolButton::focusOutEvent(event);
}

}  // namespace BrantelConnect
