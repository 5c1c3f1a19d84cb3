/*
 * Builds the popover's command rows and routes pointer, focus and keyboard input to them. Rows
 * only report events by index; the menu holds the one hovered and the one focused index, and runs
 * a row's action through trigger. A rebuild replaces the rows and clears both indices, and a
 * change in the update state causes one when the install row must appear or go. The menu also
 * filters its window's events, so that keys work before any row has the focus.
 */
#include "app/shell/popover/popover_menu.hpp"

#include <QFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/runtime/focus_ring.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/launch_screen.hpp"
#include "app/shell/popover/motion.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_strings.hpp"

namespace Brantel {
namespace {

constexpr int kSymbolSize = 16;

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName("menuDivider");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain frame draws its line in the foreground role, so this role sets the divider's colour.
    line->setForegroundRole(QPalette::Mid);
    return line;
}

}  // namespace

PopoverMenuRow::PopoverMenuRow(int index, QString title, QString symbol, QString shortcutHint,
                               std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      index_(index),
      title_(std::move(title)),
      symbol_(std::move(symbol)),
      hint_(std::move(shortcutHint)),
      action_(std::move(action)),
      fade_(new QVariantAnimation(this)) {
    setObjectName("menuRow");
    setAccessibleName(title_);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::body));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fade_->setEasingCurve(Motion::curve());
    // The animation only feeds highlight_; paintEvent turns that strength into the fill's opacity.
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        highlight_ = v.toDouble();
        update();
    });
}

QSize PopoverMenuRow::sizeHint() const {
    const QFontMetrics m(font());
    // The extra 8 pixels are the 4 above and 4 below that paintEvent leaves around the content. A
    // font 14 pixels high gives 16 + 8 = 24, one 17 high gives 17 + 8 = 25.
    return {200, std::max(m.height(), kSymbolSize) + 8};
}

// Fades from the present strength rather than from an end point, so a pointer that leaves halfway
// causes no jump: at 0.4 the row fades from 0.4 to 0.
void PopoverMenuRow::setHighlighted(bool on) {
    const double target = on ? 1.0 : 0.0;
    // Starting an animation that is already running does nothing in Qt, so the old fade has to
    // stop first.
    fade_->stop();
    const int ms = Motion::durationMs(this);
    // With animations off the value is set directly, and the repaint that valueChanged would have
    // asked for is requested here.
    if (ms == 0) {
        highlight_ = target;
        update();
        return;
    }
    fade_->setDuration(ms);
    fade_->setStartValue(highlight_);
    fade_->setEndValue(target);
    fade_->start();
}

void PopoverMenuRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (highlight_ > 0) {
        QColor fill = palette().color(QPalette::WindowText);
        // Full strength is 8% of the text colour; halfway through a fade it is 4%.
        fill.setAlphaF(0.08 * highlight_);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        p.fillPath(shape, fill);
    }
    if (hasFocus())
        BrantelRuntime::FocusRing::paint(p, QRectF(rect()), 10,
                                         BrantelRuntime::FocusRing::color(palette()));
    const QRect inner = rect().adjusted(8, 4, -8, -4);
    const QColor ink = palette().color(QPalette::WindowText);
    // QRect::center gives a whole pixel, and the half added moves to that pixel's middle. In a row
    // 25 high, inner runs from 4 to 20, its centre is 12, and the box starts at 12 - 8 + 0.5 =
    // 4.5.
    const QRectF symbolBox(inner.left(), inner.center().y() - kSymbolSize / 2.0 + 0.5, kSymbolSize,
                           kSymbolSize);
    BrantelRuntime::Glyphs::paint(p, symbolBox, symbol_, ink);
    p.setPen(ink);
    const QRect textBox = inner.adjusted(kSymbolSize + 8, 0, 0, 0);
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, title_);
    if (!hint_.isEmpty()) {
        // The smaller font and dimmer pen are set only after the title is drawn, since they stay
        // on the painter.
        p.setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::caption));
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(textBox, Qt::AlignRight | Qt::AlignVCenter, hint_);
    }
}

void PopoverMenuRow::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    emit focused(index_);
}

void PopoverMenuRow::enterEvent(QEnterEvent*) { emit entered(index_); }

void PopoverMenuRow::leaveEvent(QEvent*) { emit left(index_); }

void PopoverMenuRow::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing the button outside the row cancels the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked(index_);
}

PopoverMenu::PopoverMenu(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("popoverMenu");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Ctrl+Q presses the quit row while the popover's window has the keyboard.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setContext(Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, [this] {
        // The row is looked up when the shortcut fires, because a rebuild replaces the row
        // objects. This relies on quit being the last row added.
        if (!rows_.empty()) rows_.back()->trigger();
    });
    // The hook is asked only here, so it must be registered before the menu is constructed for the
    // install row to follow changes by itself.
    if (PopoverHooks::updateReadinessChanges) {
        if (BrantelRuntime::ObservableSignal* changes = PopoverHooks::updateReadinessChanges())
            connect(changes, &BrantelRuntime::ObservableSignal::changed, this,
                    &PopoverMenu::followUpdateState);
    }
    rebuild();
}

bool PopoverMenu::showsInstallRow() const {
    return PopoverHooks::updateReady && PopoverHooks::updateReady();
}

void PopoverMenu::followUpdateState() {
    // installRow_ records what the last rebuild showed; a signal that does not alter the answer
    // leaves the rows, and any running fade, alone.
    if (showsInstallRow() == installRow_) return;
    // Copied before the rebuild, which resets both members.
    const std::optional<int> focused = focused_;
    const std::optional<int> hovered = hovered_;
    rebuild();
    // Drops an index the new list no longer has: with 8 rows and index 7 focused, losing the
    // install row leaves 7 rows and index 7 is not restored.
    const auto shown = [this](std::optional<int> i) {
        return i && *i < static_cast<int>(rows_.size()) ? i : std::nullopt;
    };
    if (shown(focused)) setFocusedRow(focused);
    setHovered(shown(hovered));
}

void PopoverMenu::add(QString title, QString symbol, std::function<void()> action, QString hint) {
    // The index is the size before the row is appended, so it equals the row's position in rows_.
    // The handlers below use it to find the row again.
    auto* r = new PopoverMenuRow(static_cast<int>(rows_.size()), std::move(title),
                                 std::move(symbol), std::move(hint), std::move(action), this);
    connect(r, &PopoverMenuRow::entered, this, [this](int i) { setHovered(i); });
    connect(r, &PopoverMenuRow::left, this, [this](int) { setHovered(std::nullopt); });
    connect(r, &PopoverMenuRow::clicked, this, [this](int i) { rows_.at(i)->trigger(); });
    // The focus system tells the menu where the focus went (a click, Tab).
    connect(r, &PopoverMenuRow::focused, this, [this](int i) { focused_ = i; });
    layout()->addWidget(r);
    rows_.push_back(r);
}

void PopoverMenu::rebuild() {
    // Gone from the screen at once, deleted at the next turn (a row may be running its action).
    for (QWidget* w : rows_) w->hide(), w->deleteLater();
    for (QWidget* w : dividers_) w->hide(), w->deleteLater();
    // The layout items are freed separately below: deleting an item leaves its widget alone, and
    // the widgets are already scheduled for deletion.
    rows_.clear();
    dividers_.clear();
    while (layout()->count() > 0) delete layout()->takeAt(0);
    focused_.reset();
    hovered_.reset();

    // The actions capture this copy by value, so each row shares ownership of the model and does
    // not reach it through the menu.
    const auto model = model_;
    dividers_.push_back(divider(this));
    layout()->addWidget(dividers_.back());
    // Recorded for followUpdateState, which compares the next answer with it.
    installRow_ = showsInstallRow();
    if (installRow_) {
        add(popoverText("Install Update and Restart"), "arrow.down.circle", [] {
            if (PopoverHooks::presentInstallAsk)
                BrantelRuntime::spawn(PopoverHooks::presentInstallAsk());
        });
        dividers_.push_back(divider(this));
        layout()->addWidget(dividers_.back());
    }
    add(popoverText("Ask Vesk…"), "sparkles", [model] {
        // The hook is checked at the click, so it may be registered after the menu is built; until
        // then the row does nothing.
        if (PopoverHooks::presentAssistant) PopoverHooks::presentAssistant(model);
    });
    // Unlike the check inside an action, this one is made only when the rows are built.
    if (PopoverHooks::feedWired && PopoverHooks::feedWired())
        add(popoverText("Check for Updates…"), "arrow.triangle.2.circlepath",
            [model] { AppCommands::perform(AppCommand::checkUpdates, model); });
    add(popoverText("Open Time Machine Settings…"), "clock.arrow.circlepath",
        [model] { AppCommands::perform(AppCommand::timeMachine, model); });
    add(popoverText("Change Storage…"), "externaldrive", [model] {
        // The popover is open already: only the screen changes (an equal value tells no one).
        LaunchScreen::personChoseConnect(*model);
        model->setPopover(PopoverScreen::connect);
    });
    add(popoverText("popover.open-brantel"), "menubar.rectangle",
        [model] { AppCommands::perform(AppCommand::settings, model); });
    add(popoverText("popover.open-destinations"), "externaldrive",
        [model] { AppCommands::perform(AppCommand::destinations, model); });
    add(popoverText("popover.open-durability"), "checkmark.seal",
        [model] { AppCommands::perform(AppCommand::durability, model); });
    // Must stay the last row added: Ctrl+Q triggers the last one.
    add(popoverText("Quit Brantel"), "power",
        [model] { AppCommands::perform(AppCommand::quit, model); },
        popoverText("popover.shortcut", {"Q"}));
}

int PopoverMenu::dividerCount() const { return static_cast<int>(dividers_.size()); }

PopoverMenuRow* PopoverMenu::row(const QString& title) const {
    for (PopoverMenuRow* r : rows_)
        if (r->title() == title) return r;
    return nullptr;
}

void PopoverMenu::setHovered(std::optional<int> row) {
    // An unchanged index returns early, so the fade is not started again.
    if (hovered_ == row) return;
    if (hovered_ && *hovered_ < static_cast<int>(rows_.size()))
        rows_[*hovered_]->setHighlighted(false);
    hovered_ = row;
    if (hovered_) rows_[*hovered_]->setHighlighted(true);
}

// Sets the index itself rather than waiting for the row's focus signal, since Qt sends no focus
// event while the window is inactive. An empty value takes the focus away only if it lies inside
// the menu. An index outside the rows throws.
void PopoverMenu::setFocusedRow(std::optional<int> row) {
    focused_ = row;
    if (focused_)
        rows_.at(*focused_)->setFocus(Qt::OtherFocusReason);
    else if (QWidget* f = focusWidget(); f && isAncestorOf(f))
        f->clearFocus();
    for (PopoverMenuRow* r : rows_) r->update();
}

void PopoverMenu::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The window is known for certain only once the menu is shown, and it can differ at a later
    // show. The filter moves along with it, and watched_ becomes null by itself if the window is
    // destroyed.
    if (window() != watched_) {
        if (watched_) watched_->removeEventFilter(this);
        watched_ = window();
        watched_->installEventFilter(this);
    }
}

bool PopoverMenu::eventFilter(QObject* watched, QEvent* e) {
    // Keys pressed while no control holds the focus reach the window: the menu takes them, all
    // but Escape, which closes the popover.
    if (watched == watched_ && e->type() == QEvent::KeyPress && isVisible()) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() != Qt::Key_Escape) {
            // keyPressEvent ignores a key it has no use for, so the key is marked accepted first
            // and the mark read back afterwards. True keeps the key from the window; false lets it
            // go on.
            key->accept();
            keyPressEvent(key);
            return key->isAccepted();
        }
    }
    return QWidget::eventFilter(watched, e);
}

// Rows do not handle keys themselves, so a key pressed on a focused row comes up to the menu here.
void PopoverMenu::keyPressEvent(QKeyEvent* e) {
    const int last = static_cast<int>(rows_.size()) - 1;
    switch (e->key()) {
        case Qt::Key_Up:
            // Up and Down wrap around, and start at the far or near end when nothing is focused.
            // With 7 rows, Up from row 0 or from none goes to 6, and Down from 6 or from none goes
            // to 0.
            setFocusedRow(!focused_ || *focused_ == 0 ? last : *focused_ - 1);
            return;
        case Qt::Key_Down:
            setFocusedRow(!focused_ || *focused_ == last ? 0 : *focused_ + 1);
            return;
        case Qt::Key_Left:
        case Qt::Key_Right:
            // Taken without effect, so that sideways arrows do not travel on to the parent.
            return;
        case Qt::Key_Escape:
            // From any row, as from anywhere in the popover, Escape closes it: the key goes on to
            // the popover's window.
            focused_.reset();
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (focused_) {
                rows_.at(*focused_)->trigger();
                return;
            }
            break;
        default:
            break;
    }
    // Reached by the keys not used above; ignoring them passes them to the parent, or tells
    // eventFilter to let them through.
    e->ignore();
}

}  // namespace Brantel
