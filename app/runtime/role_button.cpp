/*
 * Draws a push button in one of four looks and measures it to match: sizeHint and paintEvent share
 * the shown title, the padding and the glyph's size, so a change in one needs its counterpart in
 * the other. Setters store a value, then ask for a new layout and a repaint. The event and focus
 * handlers maintain keyboardFocus_, which together with the actual focus decides whether
 * paintEvent draws a ring. Separately, an event filter clicks a default button when Return reaches
 * its window unclaimed.
 */
#include "app/runtime/role_button.hpp"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>

#include "app/runtime/button_keys.hpp"
#include "app/runtime/focus_ring.hpp"
#include "app/runtime/glyphs.hpp"

namespace BrantelRuntime {

namespace {

// The title as shown: "&&" is one "&", a lone "&" marks a shortcut and is not drawn.
QString shownTitle(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            // The bound is tested first, so a "&" at the very end is simply dropped. "A && &B"
            // comes out as "A & B".
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                out.append(QLatin1Char('&'));
                ++i;
            }
            continue;
        }
        out.append(text[i]);
    }
    return out;
}

constexpr int kGlyphGap = 6;

// Watches the window of its button (parent) for a Return that no control took.
class ReturnPress final : public QObject {
  public:
    // The button owns this object as its QObject parent, and is itself watched to learn when its
    // window may have changed.
    explicit ReturnPress(QPushButton* button) : QObject(button), button_(button) {
        button->installEventFilter(this);
        attach();
    }

    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == button_) {
            // A button is often built before it stands in its final window, so the window is
            // looked up again on these events.
            if (e->type() == QEvent::Show || e->type() == QEvent::ParentChange) attach();
            return false;
        }
        if (watched != window_ || e->type() != QEvent::KeyPress) return false;
        QWidget* focus = QApplication::focusWidget();
        if (!isReturnKey(static_cast<QKeyEvent*>(e)) ||
            (focus != nullptr && focus != window_ && focus != button_))
            return false;
        if (!button_->isVisible() || !button_->isEnabled() || !button_->isDefault()) return false;
        // Accepting the key and returning true keeps it from the window, where a QDialog would
        // otherwise act on Return as well.
        e->accept();
        button_->click();
        return true;
    }

  private:
    void attach() {
        QWidget* w = button_->window();
        if (w == window_) return;
        // The QPointer is null on the first call and after the old window was destroyed; there is
        // then no filter to remove.
        if (window_) window_->removeEventFilter(this);
        window_ = w;
        window_->installEventFilter(this);
    }

    QPushButton* button_;
    QPointer<QWidget> window_;
};

}  // namespace

void pressedByReturnInItsWindow(QPushButton* button) {
    new ReturnPress(button);
}

RoleButton::RoleButton(Role role, const QString& title, Colors colors, QWidget* parent)
    : QPushButton(title, parent), role_(role), colors_(std::move(colors)) {
    // Makes Qt send the HoverEnter and HoverLeave events on which event() repaints.
    setAttribute(Qt::WA_Hover);
    // Clicking does not leave a focus ring behind; Tab still reaches the button.
    setFocusPolicy(Qt::TabFocus);
    // In a QDialog, push buttons are auto-default unless told otherwise, and merely focusing one
    // would make it the default, changing its edge and what Return presses.
    setAutoDefault(false);
    setCursor(role == Role::plain ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Return and Enter press a focused button, this one as any other.
    ensureButtonKeys();
}

void RoleButton::setRole(Role role) {
    role_ = role;
    setCursor(role == Role::plain ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The role decides the default padding and the height rule as well as the colours, so the
    // layout must be asked again, not just the picture.
    updateGeometry();
    update();
}

void RoleButton::setGlyph(const QString& name, int degrees) {
    glyph_ = name;
    glyphTurn_ = degrees;
    updateGeometry();
    update();
}

// An empty pick and a pick that returns an invalid colour both end at the palette. The Active
// group is named explicitly, so the fallback does not change when the window loses activation.
QColor RoleButton::pick(const ColorPick& p, QPalette::ColorRole fallback) const {
    if (p) {
        const QColor c = p(this);
        if (c.isValid()) return c;
    }
    return palette().color(QPalette::Active, fallback);
}

QColor RoleButton::fillColor() const {
    const QPalette& pal = palette();
    // Tested before the role, so a disabled primary button drops its accent for the same faded box
    // as the others.
    if (!isEnabled()) {
        if (role_ == Role::plain) return Qt::transparent;
        QColor c = pal.color(QPalette::Active, QPalette::Button);
        c.setAlphaF(0.6f);
        return c;
    }
    switch (role_) {
        case Role::primary:
            return pick(colors_.accent, QPalette::Highlight);
        case Role::secondary:
        case Role::destructive:
            return pal.color(QPalette::Active, QPalette::Button);
        case Role::plain:
            break;
    }
    return Qt::transparent;
}

QColor RoleButton::titleColor() const {
    const QPalette& pal = palette();
    if (!isEnabled()) {
        QColor c = pal.color(QPalette::Active, QPalette::WindowText);
        c.setAlphaF(0.55f);
        return c;
    }
    switch (role_) {
        case Role::primary:
            return pick(colors_.onAccent, QPalette::HighlightedText);
        case Role::secondary:
            return pal.color(QPalette::Active, QPalette::ButtonText);
        case Role::plain:
            return pick(colors_.accentText, QPalette::Link);
        case Role::destructive:
            return pick(colors_.failure, QPalette::WindowText);
    }
    return pal.color(QPalette::Active, QPalette::ButtonText);
}

void RoleButton::setPadding(const QMargins& padding) {
    padding_ = padding;
    updateGeometry();
    update();
}

QMargins RoleButton::padding() const {
    // A padding that was set outlives a change of role; only the defaults depend on it.
    if (padding_) return *padding_;
    if (role_ == Role::plain) return {2, 2, 2, 2};
    return {12, 4, 12, 4};
}

QSize RoleButton::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    const QString title = shownTitle(text());
    // Rounded up with a pixel to spare: a title that just fits is never cut.
    int w = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(title))) + 1;
    // The glyph takes a square as high as a text line. The gap separates it from a title, so a
    // button with a glyph alone gets none.
    if (!glyph_.isEmpty()) w += fm.height() + (title.isEmpty() ? 0 : kGlyphGap);
    const QMargins m = padding();
    int h = fm.height() + m.top() + m.bottom();
    // With the default padding, a line height of 17 gives 25 + 2 = 27, while one of 12 gives 20 +
    // 2 = 22 and is raised to 24.
    if (role_ != Role::plain) h = std::max(h + 2, 24);
    return {w + m.left() + m.right(), h};
}

QSize RoleButton::minimumSizeHint() const {
    const QSize hint = sizeHint();
    // Lets a layout squeeze a long title, which paintEvent then elides. At a line height of 16 a
    // hint 120 wide may shrink to 48; a hint of 40 stays 40.
    return {std::min(hint.width(), fontMetrics().height() * 3), hint.height()};
}

bool RoleButton::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            // Tab that leaves the focus where it is (a window's only stop) still tells that the
            // keyboard holds it: the ring shows.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && !keyboardFocus_) {
                // The base class goes first because it may move the focus away; the ring is wanted
                // only if the focus is still here afterwards. Returning its result avoids handling
                // the key twice.
                const bool handled = QPushButton::event(event);
                if (hasFocus()) {
                    keyboardFocus_ = true;
                    update();
                }
                return handled;
            }
            break;
        }
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
        case QEvent::EnabledChange:
            update();
            break;
        case QEvent::FontChange:
            updateGeometry();
            break;
        default:
            break;
    }
    return QPushButton::event(event);
}

void RoleButton::focusInEvent(QFocusEvent* event) {
    // No update() is needed here: the base handler asks for the repaint.
    keyboardFocus_ = FocusRing::fromKeyboard(this, event->reason());
    QPushButton::focusInEvent(event);
}

void RoleButton::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QPushButton::focusOutEvent(event);
}

void RoleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // Half a pixel in on each side, so a stroke one pixel wide, centred on the path, covers whole
    // pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool enabled = isEnabled();
    const bool hovered = enabled && underMouse();
    const bool pressed = enabled && isDown();
    const bool dark = pal.color(QPalette::Window).lightnessF() < 0.5;

    const bool ringed = hasFocus() && keyboardFocus_;
    // ringRound is decided from this resting fill, so hovering or pressing does not resize the
    // capsule. The ring's colour is chosen later, from the fill as shaded.
    QColor fill = fillColor();
    const QColor accent = pick(colors_.accent, QPalette::Highlight);
    // A capsule with the focus stands a gap inside the ring round it where one colour reads on
    // its fill and on the window; else (a pale accent in the dark appearance) the ring goes
    // inside the fill.
    const bool ringRound =
        role_ == Role::primary && ringed && FocusRing::standsRound(pal, accent, fill);
    if (role_ != Role::plain) {
        QPainterPath shape;
        const QRectF body = ringRound ? FocusRing::inset(box) : box;
        // Half the height rounds the ends fully: a body 25 high gets a radius of 12.5.
        const double radius = role_ == Role::primary ? body.height() / 2 : 6;
        shape.addRoundedRect(body, radius, radius);
        // Pressed is tested before hovered, since both usually hold at once and the stronger shade
        // must win.
        if (pressed)
            fill = dark ? fill.lighter(125) : fill.darker(112);
        else if (hovered)
            fill = dark ? fill.lighter(112) : fill.darker(104);
        p.fillPath(shape, fill);
        // An enabled primary capsule stands out by its fill alone; disabled, it has lost the
        // accent and gets a faint edge.
        if (role_ != Role::primary || !enabled) {
            QColor edge = fieldEdge(pal);
            if (!enabled) {
                edge.setAlphaF(0.35f);
            } else if (isDefault()) {
                edge = role_ == Role::destructive ? titleColor()
                                                  : pick(colors_.accent, QPalette::Highlight);
            }
            p.strokePath(shape, QPen(edge, isDefault() && enabled ? 1.5 : 1));
        }
    }
    if (ringed) {
        // Inside a box's edge; on the outline of a capsule or a plain title, which have none.
        // Its colour keeps 3:1 on what it touches: the button's own fill inside a box, the
        // window round a capsule (and, where a colour can, its accent), the window round a plain
        // title.
        const QRectF whole(rect());
        if (role_ == Role::secondary || role_ == Role::destructive)
            FocusRing::paintInside(p, whole, 6, FocusRing::colorInside(pal, accent, fill),
                                   isDefault() ? 1.5 : 1);
        else if (ringRound)
            FocusRing::paint(p, whole, whole.height() / 2,
                             FocusRing::colorOnFill(pal, accent, fill));
        else if (role_ == Role::primary)
            FocusRing::paintInside(p, whole, whole.height() / 2,
                                   FocusRing::colorInside(pal, accent, fill));
        else
            FocusRing::paint(p, whole, 4, FocusRing::color(pal, accent));
    }

    QColor ink = titleColor();
    // A plain button has no fill to shade, so its title shows the press.
    if (pressed && role_ == Role::plain) ink = dark ? ink.lighter(120) : ink.darker(120);
    // On the accent as drawn now (hovered, pressed), the ink that reads on it.
    if (role_ == Role::primary && enabled) ink = inkOn(fill, ink);
    const QMargins m = padding();
    const QRect inner = rect().marginsRemoved(m);
    const QFontMetrics fm = fontMetrics();
    const QString title = shownTitle(text());
    const int glyphSize = glyph_.isEmpty() ? 0 : fm.height();
    const int gap = glyph_.isEmpty() || title.isEmpty() ? 0 : kGlyphGap;
    // The width is held at zero or more for a button narrower than its glyph, gap and padding.
    const QString shown =
        fm.elidedText(title, Qt::ElideRight, std::max(0, inner.width() - glyphSize - gap));
    const int contentWidth = glyphSize + gap + fm.horizontalAdvance(shown);
    // Centres glyph and title as one block: with 100 pixels inside, a glyph of 16, a gap of 6 and
    // a title of 40, the block is 62 wide and starts 19 in. Content that is too wide starts at the
    // left padding.
    int x = inner.left() + std::max(0, (inner.width() - contentWidth) / 2);
    if (!glyph_.isEmpty()) {
        const QRectF square(x, inner.center().y() - glyphSize / 2.0 + 0.5, glyphSize, glyphSize);
        p.save();
        // The origin moves to the square's centre, so the glyph turns in place; restore() then
        // leaves the title unturned.
        p.translate(square.center());
        p.rotate(glyphTurn_);
        Glyphs::paint(p, square.translated(-square.center()), glyph_, ink);
        p.restore();
        x += glyphSize + gap;
    }
    QFont f = font();
    // Underlining a copy leaves the widget's own font alone, so hovering causes no FontChange and
    // no new layout.
    if (hovered && role_ == Role::plain) f.setUnderline(true);
    p.setFont(f);
    p.setPen(ink);
    // QRect::right() is left + width - 1, hence the + 1: from 12 and 100 wide it is 111, leaving
    // 81 pixels for a title at 31.
    p.drawText(QRect(x, inner.top(), inner.right() - x + 1, inner.height()),
               Qt::AlignLeft | Qt::AlignVCenter, shown);
}

}  // namespace BrantelRuntime
