#include "app/shell/popover/running_view.hpp"

#include <QFrame>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/kit/byte_format.hpp"
#include "app/runtime/focus_ring.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/palette_tint.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/tab_order.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/popover/status_blocks.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {
namespace {

using BrantelRuntime::TextStyle;

QLabel* caption(const QString& text, QWidget* parent, const char* name) {
    return BrantelRuntime::secondaryLabel(text, TextStyle::caption, parent, name);
}

}  // namespace

AdoptionRow::AdoptionRow(std::shared_ptr<AppModel> model, QWidget* parent)
    : QPushButton(parent), model_(std::move(model)), content_(new QWidget(this)) {
    setObjectName("adoptionRow");
    setFlat(true);
    // Return and Enter act on the row as Space does.
    setAutoDefault(true);
    setCursor(Qt::PointingHandCursor);
    auto* column = new QVBoxLayout(content_);
    // The ring goes round the row's rectangle: the lines stand inside it, clear of it.
    const int room = BrantelRuntime::FocusRing::kRoom;
    column->setContentsMargins(room, room, room, room);
    column->setSpacing(4);
    QLabel* title = BrantelRuntime::plainLabel(popoverText("popover.previous-backup-history-found"),
                                               content_);
    title->setObjectName("adoptionTitle");
    title->setFont(BrantelRuntime::font(TextStyle::body));
    column->addWidget(title);
    const BrantelKit::AdoptionFlow& flow = model_->adoption().flow();
    if (auto failure = flow.failureLine()) {
        QLabel* line = caption(QString::fromStdString(*failure), content_, "adoptionSecond");
        BrantelRuntime::keepTinted(line, QPalette::WindowText,
                                   [](const QWidget* w) { return Surfaces::failure().resolve(w); });
        line->setForegroundRole(QPalette::WindowText);
        column->addWidget(line);
    } else if (auto candidate = flow.pendingCandidate()) {
        const QString when = candidate->lastWriteAt ? shortDateTime(*candidate->lastWriteAt)
                                                    : popoverText("popover.lastwrite-unknown");
        column->addWidget(caption(
            popoverText("popover.candidate-used-lastwrite",
                        {BrantelKit::ByteFormat::text(candidate->usedBytes), when.toStdString()}),
            content_, "adoptionSecond"));
    }
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(title->text());
    connect(this, &QPushButton::clicked, this, [this] {
        model_->adoption().send(BrantelKit::AdoptionFlow::Event::of(
            BrantelKit::AdoptionFlow::Event::Case::sheetRequested));
    });
}

QString AdoptionRow::secondLine() const {
    auto* line = content_->findChild<QLabel*>("adoptionSecond");
    return line ? line->text() : QString();
}

QSize AdoptionRow::sizeHint() const { return content_->sizeHint(); }

int AdoptionRow::heightForWidth(int width) const {
    return content_->layout()->heightForWidth(width);
}

void AdoptionRow::resizeEvent(QResizeEvent* e) {
    QPushButton::resizeEvent(e);
    content_->setGeometry(rect());
}

RunningView::RunningView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("runningView");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    phase_ = new QWidget(this);
    phase_->setObjectName("phaseBlock");
    auto* phaseColumn = new QVBoxLayout(phase_);
    phaseColumn->setContentsMargins(0, 0, 0, 0);
    phaseColumn->setSpacing(6);
    column->addWidget(phase_);
    // The activation card, once, under the phase block.
    if (PopoverHooks::activationCard)
        column->addWidget(PopoverHooks::activationCard(*model_, this));
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    column->addWidget(line);
    readings_ = new QWidget(this);
    readings_->setObjectName("readingsBlock");
    auto* readingsColumn = new QVBoxLayout(readings_);
    readingsColumn->setContentsMargins(0, 0, 0, 0);
    readingsColumn->setSpacing(8);
    gridProbe(readings_, "readings", "popover", QStringLiteral("lead"));
    column->addWidget(readings_);
    menu_ = new PopoverMenu(model_, this);
    column->addWidget(menu_);

    // Rebuilt on the next turn of the event loop, so a change made while the popover goes away
    // builds nothing into a window being taken down.
    connect(model_.get(), &AppModel::phaseInputsChanged, this, &RunningView::rebuild,
            Qt::QueuedConnection);
    connect(&model_->adoption().flow, &BrantelRuntime::ObservableSignal::changed, this,
            &RunningView::rebuildReadings, Qt::QueuedConnection);
    rebuild();
    // Tab goes down the screen as it reads, block by block, whenever a block's controls were made.
    BrantelRuntime::keepTabByMaking(this);
}

void RunningView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The update state may have changed while the screen was away.
    if (!e->spontaneous()) menu_->rebuild();
}

QString RunningView::lastBackupNote() const { return StatusBlocks::lastBackupNote(*model_); }

void RunningView::rebuild() {
    rebuildPhase();
    rebuildReadings();
}

// The blocks are made again as what they show changes: the keyboard on one of their controls
// ("Try again", the adoption row) stays with the control of the same name, or the block's first,
// or, where the block has none now, the screen's first.
void RunningView::rebuildPhase() {
    BrantelRuntime::KeyboardPlace::hold(phase_);
    StatusBlocks::clear(phase_);
    StatusBlocks::addPhase(*phase_->layout(), phase_, *model_, StatusBlocks::Surface::popover);
    BrantelRuntime::KeyboardPlace::landWithin(phase_, this);
}

void RunningView::rebuildReadings() {
    BrantelRuntime::KeyboardPlace::hold(readings_);
    StatusBlocks::clear(readings_);
    auto& column = *readings_->layout();
    if (QString note = lastBackupNote(); !note.isEmpty())
        column.addWidget(new ReadingRow("Last backup", note, readings_));
    const BrantelKit::AdoptionFlow& flow = model_->adoption().flow();
    if (auto linked = flow.justLinkedLine())
        column.addWidget(caption(QString::fromStdString(*linked), readings_, "justLinked"));
    else if (flow.showsDetectionRow())
        column.addWidget(new AdoptionRow(model_, readings_));
    StatusBlocks::addDestinationRows(column, readings_, *model_);
    BrantelRuntime::KeyboardPlace::landWithin(readings_, this);
}

}  // namespace Brantel
