/*
 * Shows one block of widgets for the activation phase and makes a new block whenever the phase
 * changes. The buttons change nothing in the card directly: a click asks the application model to
 * start, and the phase change that follows brings the next block through rebuild(). The pointers
 * to a block's widgets are null whenever the current block lacks them, and button(), texts() and
 * changeEvent() rely on that. The popover gets the card through a factory hook, so it need not
 * know this class.
 */
#include "app/shell/activation/activation_card.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/shell/activation/guided_strings.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {

using Phase = ActivationModel::Phase;
using Stage = ActivationModel::Stage;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A small indeterminate progress indicator: an arc that turns.
class Spinner final : public QWidget {
  public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(16, 16);
        setAccessibleName(QStringLiteral("progress"));
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            // A step of 30 degrees every 80 ms makes a full turn in 12 ticks, just under a second;
            // the modulo keeps the angle below 360.
            angle_ = (angle_ + 30) % 360;
            update();
        });
        timer->start(80);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::WindowText), 2);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The negated start
        // makes the arc turn clockwise, and 270 * 16 draws three quarters of the circle. The
        // 2-pixel inset keeps the 2-pixel pen inside the 16-pixel widget.
        p.drawArc(QRectF(2, 2, 12, 12), -angle_ * 16, 270 * 16);
    }

  private:
    int angle_ = 0;
};

QString stageLabel(const Stage& stage) {
    switch (stage.c) {
        case Stage::Case::preparing:
            return guidedText("activation.progress.gettingready");
        case Stage::Case::waitingForApproval:
            return guidedText("activation.progress.password");
        case Stage::Case::step:
            return q(BrantelActivation::title(stage.step));
    }
    return {};
}

}  // namespace

ActivationCard::ActivationCard(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("activationCard");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    // Builds the block for the phase as it stands now, since the connection below reports only
    // later changes.
    rebuild();
    connect(&model_.activation().phase, &BrantelRuntime::ObservableSignal::changed, this,
            &ActivationCard::rebuild);
}

// Adds to the current block, so block_ and its layout must exist before the call. Plain text
// format keeps characters such as "<" from being read as markup.
QLabel* ActivationCard::addLabel(const QString& text, bool headline, bool secondary) {
    auto* label = new QLabel(text, block_);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (headline) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    // A palette role rather than a fixed colour, so the label follows an appearance change without
    // help from changeEvent().
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    block_->layout()->addWidget(label);
    return label;
}

void ActivationCard::rebuild() {
    // The card holds the keyboard while its block is made again (Activate gives way to progress,
    // then to "Try Again"): the keys name nothing meanwhile, and the next button takes it.
    BrantelRuntime::KeyboardPlace::hold(this);
    if (block_) {
        // Hidden at once so that the old block takes no room beside the new one, but deleted
        // later: if a click leads back here, the button is still emitting its signal and must
        // outlive the call.
        block_->hide();
        block_->deleteLater();
    }
    // Cleared before the early return below, so that nothing reaches into a block that is waiting
    // to be deleted.
    block_ = nullptr;
    button_ = nullptr;
    doneSymbol_ = doneHeadline_ = nullptr;
    const Phase phase = model_.activation().phase();
    if (phase.c == Phase::Case::unknown || phase.c == Phase::Case::active) {
        setVisible(false);
        return;
    }
    block_ = new QWidget(this);
    block_->setObjectName("activationBlock");
    auto* stack = new QVBoxLayout(block_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    // Also sets button_, which the cases below adjust after the call.
    auto addButton = [&](const char* key) {
        button_ = kitButton(ButtonRole::primary, guidedText(key), block_);
        button_->setObjectName("activationButton");
        connect(button_, &QPushButton::clicked, this, [this] { model_.startActivation(); });
        stack->addWidget(button_, 0, Qt::AlignLeading);
    };
    switch (phase.c) {
        case Phase::Case::needed:
            addLabel(guidedText("activation.needed.headline"), true, false);
            addLabel(q(BrantelActivation::ActivationGuide::neededLine()), false, true);
            addButton("activation.activate");
            // The window's default action: Return with no control focused starts the
            // activation; a focused control keeps the key.
            button_->setDefault(true);
            BrantelRuntime::pressedByReturnInItsWindow(button_);
            break;
        case Phase::Case::working: {
            auto* row = new QWidget(block_);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(8);
            auto* spinner = new Spinner(row);
            h->addWidget(spinner, 0, Qt::AlignVCenter);
            auto* label = new QLabel(stageLabel(phase.stage), row);
            label->setObjectName("activationStage");
            label->setTextFormat(Qt::PlainText);
            h->addWidget(label, 1, Qt::AlignVCenter);
            stack->addWidget(row);
            break;
        }
        case Phase::Case::failed:
            stack->addWidget(new FailureLine(q(phase.failure.userMessage()), block_));
            addButton("activation.try-again");
            // Return does nothing special here.
            button_->setAutoDefault(false);
            break;
        case Phase::Case::justActivated: {
            auto* row = new QWidget(block_);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(6);
            // Left without text here; changeEvent() gives it a pixmap, and texts() skips it
            // because its text is empty.
            doneSymbol_ = new QLabel(row);
            doneHeadline_ = new QLabel(q(BrantelActivation::ActivationGuide::doneHeadline()), row);
            doneHeadline_->setObjectName("activationDone");
            doneHeadline_->setTextFormat(Qt::PlainText);
            QFont f = doneHeadline_->font();
            f.setBold(true);
            doneHeadline_->setFont(f);
            h->addWidget(doneSymbol_);
            h->addWidget(doneHeadline_, 1);
            stack->addWidget(row);
            addLabel(q(BrantelActivation::ActivationGuide::doneLine()), false, true);
            // No event has arrived; the null argument passes both event checks and applies the
            // success colour for the first time. Both done labels must be set before this call.
            changeEvent(nullptr);
            break;
        }
        default:
            break;
    }
    // Read only after the switch, when the block has all its labels.
    block_->setAccessibleName(texts().join(' '));
    column_->addWidget(block_);
    setVisible(true);
    // Ends the hold taken at the top, once the new block is in place and visible.
    BrantelRuntime::KeyboardPlace::land(this);
}

// Recolours the done block when the palette or style changes; rebuild() calls it with null to do
// the same at once. In the other blocks doneHeadline_ is null and it stops early.
void ActivationCard::changeEvent(QEvent* e) {
    if (e) QWidget::changeEvent(e);
    if (e && e->type() != QEvent::PaletteChange && e->type() != QEvent::StyleChange) return;
    if (!doneHeadline_) return;
    // The done headline and its symbol in the success colour of the current appearance.
    const QColor color = Surfaces::success().resolve(this);
    // Starts from the label's own palette so that only the text colour changes. The palette is set
    // on the child, so the card gets no new PaletteChange from it.
    QPalette p = doneHeadline_->palette();
    p.setColor(QPalette::WindowText, color);
    doneHeadline_->setPalette(p);
    // The colour is baked into the pixmap, so the symbol has to be made again for each appearance;
    // the pixel ratio keeps it sharp on dense screens.
    doneSymbol_->setPixmap(BrantelRuntime::Glyphs::pixmap("checkmark.circle.fill", color, 16,
                                                          devicePixelRatioF()));
}

QStringList ActivationCard::texts() const {
    QStringList out;
    if (!block_) return out;
    // The search goes through nested rows too and follows the order of creation, so labels must be
    // created in reading order.
    for (auto* label : block_->findChildren<QLabel*>())
        if (!label->text().isEmpty()) out << label->text();
    return out;
}

void registerActivationCard() {
    PopoverHooks::activationCard = [](AppModel& model, QWidget* parent) -> QWidget* {
        return new ActivationCard(model, parent);
    };
}

}  // namespace Brantel
