/*
 * Paints the small status widgets by hand and shows content in popups that stay by their anchor.
 * Colours are resolved while painting, from the palette and the theme store found for the widget,
 * so a repaint is enough to follow a change. The rail keeps two numbers, the fraction it was
 * given, which assistive technology reads, and the clamped share it draws, which an animation
 * moves towards the first. A confirmation closes the window that holds it, and a popup made by
 * present deletes itself and its content on that close.
 */
#include "app/shell/ui/components.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "app/kit/byte_format.hpp"
#include "app/runtime/palette_tint.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/kit_strings.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;

namespace {

QColor secondary(const QWidget* w) {
    return w->palette().color(QPalette::PlaceholderText);
}

// The store of the Themed object found for the widget, or the shared one where there is none, so a
// widget outside a themed window still gets colours.
ThemeStore& storeOf(const QWidget* w) {
    if (const Themed* t = Themed::of(w)) return t->store();
    return ThemeStore::shared();
}

}  // namespace

// ---- StepDots

StepDots::StepDots(int count, Fill fill, QWidget* parent)
    : QWidget(parent), count_(count), fill_(std::move(fill)) {
    setObjectName("stepDots");
    // Gaps lie just between dots: three dots take 3 * 8 + 2 * 8 = 40. The max keeps a count of 0
    // from adding a negative gap.
    setFixedSize(count * kDot + std::max(0, count - 1) * kGap, kDot);
    setAccessibleName(QString());
}

QRect StepDots::dotRect(int index) const {
    return QRect(index * (kDot + kGap), 0, kDot, kDot);
}

void StepDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < count_; ++i) {
        // The colour is asked for at every paint, so a change of step needs no more than an
        // update() of the widget.
        const QColor fill = fill_(i);
        p.setPen(
            QPen(BrantelRuntime::edgeShade(fill, palette(), BrantelRuntime::kRoundEdgeRatio), 1.5));
        p.setBrush(fill);
        // The inset is half the 1.5 pen, which is centred on the outline; without it the ring
        // would be cut at the widget's edge.
        p.drawEllipse(QRectF(dotRect(i)).adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

// ---- StatusPill

StatusPill::StatusPill(Kind kind, std::string title, QWidget* parent)
    : QWidget(parent), kind_(kind), title_(std::move(title)) {
    setFont(BrantelRuntime::font(TextStyle::caption, true));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(titleText());
}

ThemeStore& StatusPill::store() const {
    return storeOf(this);
}

void StatusPill::setKind(Kind kind) {
    kind_ = kind;
    update();
}

void StatusPill::setTitle(std::string title) {
    title_ = std::move(title);
    setAccessibleName(titleText());
    // The width depends on the text, so the layout has to ask for sizeHint again; a repaint alone
    // would leave the old width.
    updateGeometry();
    update();
}

QString StatusPill::titleText() const {
    return kitText(title_);
}

QColor StatusPill::dotColor() const {
    switch (kind_) {
        case Kind::ready:
            return Surfaces::success().resolve(this);
        case Kind::busy:
            return store().theme().accent().resolve(this);
        case Kind::idle:
            return secondary(this);
        case Kind::failed:
            return Surfaces::failure().resolve(this);
    }
    // Reached just for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return secondary(this);
}

QSize StatusPill::sizeHint() const {
    const QFontMetricsF fm(font());
    // Across: 8 margin, 7 dot, 6 gap, the text, 8 margin, so a text 40 wide gives 69. Down: the
    // taller of dot and text, plus 3 on each side. paintEvent repeats these numbers and must
    // change with them.
    return QSize(int(std::ceil(8 + 7 + 6 + fm.horizontalAdvance(titleText()) + 8)),
                 int(std::ceil(std::max(7.0, fm.height()) + 6)));
}

void StatusPill::paintEvent(QPaintEvent*) {
    // The busy dot follows the theme of the window it shows in.
    if (ThemeStore* s = &store(); s != watched_) {
        // The store is looked up at each paint because a pill can be moved to another window after
        // it is built. The former store is disconnected first, so its changes no longer repaint
        // this pill.
        if (watched_) disconnect(watched_, nullptr, this, nullptr);
        watched_ = s;
        connect(s, &ThemeStore::changed, this, qOverload<>(&QWidget::update));
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, the 1-wide outline falls on whole pixels and stays sharp.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, 6, 6);
    p.fillPath(shape, palette().color(QPalette::Base));
    p.strokePath(shape, QPen(palette().color(QPalette::Mid), 1));
    p.setPen(Qt::NoPen);
    p.setBrush(dotColor());
    p.drawEllipse(QRectF(8, height() / 2.0 - 3.5, 7, 7));
    p.setPen(kind_ == Kind::failed ? Surfaces::failure().resolve(this)
                                   : palette().color(QPalette::WindowText));
    // The text starts after margin, dot and gap, 21 in all, and may run to the right edge.
    p.drawText(QRectF(8 + 7 + 6, 0, width() - 21, height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleText());
}

// ---- ReadingRow

ReadingRow::ReadingRow(std::string label, QString value, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(kitText(label), this);
    // Plain text on both labels, since a QLabel otherwise guesses the format and could render a
    // value that looks like markup.
    label_->setTextFormat(Qt::PlainText);
    value_ = new QLabel(value, this);
    value_->setTextFormat(Qt::PlainText);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(label_);
    row->addStretch(1);
    row->addWidget(value_);
}

void ReadingRow::setValue(const QString& value) {
    value_->setText(value);
}
QString ReadingRow::labelText() const {
    return label_->text();
}
QString ReadingRow::valueText() const {
    return value_->text();
}

// ---- UploadRail

namespace {

// The rail for assistive technology: one progress element (no children) whose value is the
// unclamped percentage.
class RailAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    // The cast in rail() relies on the factory below, which builds this object for an UploadRail.
    explicit RailAccessible(UploadRail* rail) : QAccessibleWidget(rail, QAccessible::ProgressBar) {}
    UploadRail* rail() const { return static_cast<UploadRail*>(widget()); }

    int childCount() const override { return 0; }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return rail()->accessibilityValue();
        return QAccessibleWidget::text(t);
    }
    // Qt asks for the value interface here. Without this answer the rail would be announced as a
    // progress bar with no readable value.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    // May lie above maximumValue: a fraction of 1.2 reads as 120, while the drawn stream stops at
    // full width.
    QVariant currentValue() const override { return int(std::lround(rail()->fraction() * 100)); }
    // Progress is read-only, so a value set by assistive technology is ignored.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }
};

// Qt offers objects of other classes here too; the name check is what makes the cast valid, and
// null leaves the object to the other factories. The string must match the class's qualified name,
// so renaming the class or its namespace would silently lose the rail's interface.
QAccessibleInterface* railAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("Brantel::UploadRail") && object && object->isWidgetType())
        return new RailAccessible(static_cast<UploadRail*>(object));
    return nullptr;
}

}  // namespace

UploadRail::UploadRail(double fraction, QWidget* parent)
    : QWidget(parent), fraction_(fraction), shown_(std::clamp(fraction, 0.0, 1.0)) {
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The static's initialiser runs once per process, with the first rail, so later rails do not
    // install the factory again.
    static const bool factory = (QAccessible::installFactory(railAccessibleFactory), true);
    static_cast<void>(factory);
    setAccessibleName(kitText("components.backup-progress"));
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(500);
    animation_->setEasingCurve(QEasingCurve::Linear);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
}

void UploadRail::setFraction(double fraction) {
    // A repeated value stops here, so frequent status updates neither restart the animation nor
    // send another accessibility event.
    if (fraction == fraction_) return;
    fraction_ = fraction;
    if (QAccessible::isActive()) {
        // Sent at once with the new unclamped percentage, ahead of the half second in which the
        // stream moves.
        QAccessibleValueChangeEvent event(this, int(std::lround(fraction * 100)));
        QAccessible::updateAccessibility(&event);
    }
    const double target = std::clamp(fraction, 0.0, 1.0);
    // Stopping leaves shown_ where it had got to, and the next run starts from there. Going from
    // 0.2 to 0.8 and interrupted at 0.5 by a new 0.9, the stream moves on from 0.5 without a jump.
    animation_->stop();
    const bool reduceMotion = !Themed::desktopOf(this).animationsEnabled();
    // A hidden rail takes its target directly, so it does not appear with an old width and then
    // catch up.
    if (reduceMotion || !isVisible()) {
        shown_ = target;
        update();
        return;
    }
    animation_->setStartValue(shown_);
    animation_->setEndValue(target);
    animation_->start();
}

QString UploadRail::percentText(double fraction) {
    const QLocale locale;
    // Rounds to a whole percent, with the locale's digits and sign: 0.426 gives 43. Values above 1
    // are kept, so 1.2 gives 120.
    return locale.toString(std::lround(fraction * 100)) + locale.percent();
}

QString UploadRail::accessibilityValue() const {
    return percentText(fraction_);
}

void UploadRail::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double h = height();
    p.setBrush(Surfaces::rail().resolve(this));
    p.drawRoundedRect(QRectF(0, 0, width(), h), h / 2, h / 2);
    const double w = width() * shown_;
    if (w > 0) {
        p.setBrush(Surfaces::stream().resolve(this));
        // The horizontal radius is at most half the width, so a very short stream keeps its shape:
        // 2 wide and 4 high gives radii of 1 and 2.
        p.drawRoundedRect(QRectF(0, 0, w, h), std::min(h, w) / 2, h / 2);
    }
}

// ---- BudgetText

namespace BudgetText {
// Chooses among four wordings by which figures are present. A figure that is present but zero
// counts as known, so 0 bytes used is reported as used space and not as unknown.
QString reading(const BrantelKit::ControlWire::Destination& d) {
    if (!d.usedBytes) {
        if (!d.quotaBytes) return kitText("dest.usage-unknown");
        return kitText("dest.usage-unknown-of-budget",
                       {BrantelKit::ByteFormat::text(*d.quotaBytes)});
    }
    const std::string used = BrantelKit::ByteFormat::text(*d.usedBytes);
    if (!d.quotaBytes) return kitText("dest.used-no-budget", {used});
    return kitText("dest.used-of-budget", {used, BrantelKit::ByteFormat::text(*d.quotaBytes)});
}
}  // namespace BudgetText

// ---- ConfirmationPopover

ConfirmationPopover::ConfirmationPopover(QString title, QString message,
                                         std::function<void()> onConfirm, QWidget* parent)
    : QWidget(parent), onConfirm_(std::move(onConfirm)) {
    // The fixed width less two margins of 12 leaves 256 for the text; long sentences wrap and add
    // height.
    setFixedWidth(280);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* heading = new QLabel(title, this);
    heading->setObjectName("title");
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(BrantelRuntime::font(TextStyle::headline));
    heading->setWordWrap(true);
    auto* body = new QLabel(message, this);
    body->setObjectName("message");
    body->setTextFormat(Qt::PlainText);
    body->setFont(BrantelRuntime::font(TextStyle::callout));
    body->setForegroundRole(QPalette::PlaceholderText);
    body->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancelButton = kitButton(ButtonRole::secondary, kitText("dest.cancel"), this);
    cancelButton->setObjectName("cancel");
    // The destructive role, and the default action (Return confirms).
    auto* confirmButton = kitButton(ButtonRole::destructive, kitText("dest.stop-using-it"), this);
    confirmButton->setObjectName("confirm");
    confirmButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(confirmButton);
    column->addWidget(heading);
    column->addWidget(body);
    column->addLayout(buttons);
    connect(cancelButton, &QPushButton::clicked, this, &ConfirmationPopover::cancel);
    connect(confirmButton, &QPushButton::clicked, this, &ConfirmationPopover::confirm);
    // It takes Return and Escape while it holds the focus (as its popover's focus proxy), yet is
    // no Tab stop of its own: Tab goes from one button to the other.
    setFocusPolicy(Qt::ClickFocus);
}

void ConfirmationPopover::dismiss() {
    // Closes the enclosing window, which is the popup when shown through present, or this widget
    // itself when it stands alone.
    if (QWidget* w = window(); w != this || isWindow()) w->close();
}

void ConfirmationPopover::confirm() {
    auto action = onConfirm_;  // the popover may be gone once dismissed
    dismiss();
    // An empty action is allowed: confirming then just closes.
    if (action) action();
}

void ConfirmationPopover::cancel() {
    dismiss();
}

// Gets the keys sent to this widget and those a focused button leaves unhandled. The keypad's
// Enter counts as Return.
void ConfirmationPopover::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        confirm();
        return;
    }
    if (e->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(e);
}

// ---- AnchoredPopover

namespace AnchoredPopover {

// With the area 0,0 1000 × 800 and an anchor at 100,100 of 80 × 20, a 280 × 200 popover has 676
// rows below and goes to 0,124. With the anchor at y 700 just 76 rows are left below and 696
// above, so it goes to y 496. Where neither side fits, the roomier one wins, and a tie goes below.
QRect place(const QRect& anchor, QSize size, const QRect& area) {
    const int roomBelow = area.bottom() - (anchor.bottom() + kGap);
    const int roomAbove = (anchor.top() - kGap) - area.top();
    const bool below =
        size.height() <= roomBelow || (size.height() > roomAbove && roomBelow >= roomAbove);
    // QRect::bottom() is the last row inside the rectangle, hence the 1 added below and not above.
    const int y = below ? anchor.bottom() + 1 + kGap : anchor.top() - kGap - size.height();
    const int x = anchor.left() + anchor.width() / 2 - size.width() / 2;
    // Larger than the room on either side, it keeps inside the screen, over the anchor if it must.
    return QRect(keptInside(QPoint(x, y), size, area), size);
}

namespace {
// Keeps the popover placed for its anchor whenever its size changes (its content grows with a
// line that comes, a sentence that wraps): below the anchor while there is room, else above it,
// its lower edge then staying by the anchor as it grows upwards.
class Placer final : public QObject {
  public:
    // A child of the popup, so it lives exactly as long as the popup needs placing. The anchor is
    // held by a QPointer because it can be destroyed while the popup is still open.
    Placer(QWidget* popup, QWidget* anchor) : QObject(popup), popup_(popup), anchor_(anchor) {
        popup->installEventFilter(this);
    }

    void place() {
        // With the anchor gone the popup stays where it is.
        if (!anchor_) return;
        const QRect at(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
        QRect frame(popup_->pos(), popup_->size());
        if (const QScreen* screen = anchor_->screen())
            frame = AnchoredPopover::place(at, popup_->size(), screen->availableGeometry());
        if (frame.topLeft() != popup_->pos()) popup_->move(frame.topLeft());
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Reacts to Resize alone, so the move made by place() does not call it again.
        if (watched == popup_ && event->type() == QEvent::Resize) place();
        // The event is just observed; the popup must still handle its own resize.
        return false;
    }

  private:
    QWidget* popup_;
    QPointer<QWidget> anchor_;
};
}  // namespace

// Takes ownership of content. The returned frame is deleted when it closes, so a caller that keeps
// the pointer needs a guard such as QPointer.
QFrame* present(QWidget* anchor, QWidget* content) {
    auto* popup = new QFrame(anchor->window(), Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    popup->setObjectName("anchoredPopover");
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    // As tall as its content whenever that changes (a line that comes, a sentence that wraps):
    // the popover grows with its text rather than cut it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Makes content a child of the popup, to be deleted along with it.
    layout->addWidget(content);
    // The popover's focus, when nothing in it has it, is the content's: its keys reach it.
    popup->setFocusProxy(content);
    Themed::apply(popup, storeOf(anchor));
    WindowHook::install(popup);
    // Sized and placed before it is shown, so it does not flash up at another position first.
    popup->adjustSize();
    (new Placer(popup, anchor))->place();
    popup->show();
    return popup;
}
}  // namespace AnchoredPopover

}  // namespace Brantel
