/*
 * Builds a small floating panel that shows the model's phase and readings, and keeps at most one
 * of them registered as open. present() either raises the panel held in a shared guarded pointer
 * or builds a new one around a StatusGlanceView; window(), isVisible() and close() work through
 * the same pointer. The view lays out its footer once and refills its body each time the model
 * signals a change. Closing the panel empties the pointer and schedules its deletion, so the next
 * present() starts afresh.
 */
#include "app/shell/popover/status_window.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/runtime/text_styles.hpp"
#include "app/shell/app_command.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/entry_strings.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/popover/status_blocks.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/frame_autosave.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"

namespace Brantel {
namespace {

// The one shared slot for the open panel. A QPointer turns null by itself when its widget is
// destroyed, so a panel deleted without a close event leaves no dangling pointer here.
QPointer<QWidget>& controller() {
    static QPointer<QWidget> panel;
    return panel;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// A link-style button: the title in the accent's text colour of the window it shows in.
QPushButton* link(const QString& title, QWidget* parent, const char* name) {
    auto* b = kitButton(ButtonRole::plain, title, parent, BrantelRuntime::TextStyle::callout);
    b->setObjectName(name);
    return b;
}

// The panel: clears the controller when it closes (the application keeps running).
class Panel : public QWidget {
  public:
    Panel() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint) {
        setObjectName("statusWindow");
        // Has to be set before show(), which consults it when deciding whether to activate the
        // window.
        setAttribute(Qt::WA_ShowWithoutActivating);
    }

  protected:
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        // Emptying the slot now, not when the deletion happens, lets a present() in the same turn
        // of the event loop build a new panel instead of showing one about to be deleted. The
        // comparison keeps a panel that isn't registered from clearing the slot of one that is.
        if (controller() == this) controller() = nullptr;
        // Deletion waits for the event loop because Qt is still using this object when
        // closeEvent() returns.
        deleteLater();
    }
};

}  // namespace

StatusGlanceView::StatusGlanceView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("statusGlance");
    gridArea(this, "glance", 0);
    setMinimumSize(300, 200);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    body_ = new QWidget(this);
    auto* bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(12);
    column->addWidget(body_);
    // Takes up the spare height, so the footer stays at the bottom however short the body is.
    column->addStretch(1);
    column->addWidget(divider(this));
    auto* footer = new QHBoxLayout;
    QPushButton* open = link(popoverText("popover.open-brantel"), this, "openBrantel");
    QPushButton* settings = link(entryText("cmd.settings"), this, "openSettings");
    footer->addWidget(open);
    footer->addStretch(1);
    footer->addWidget(settings);
    column->addLayout(footer);
    connect(open, &QPushButton::clicked, this, [] {
        if (AppRoot::statusBar != nullptr) AppRoot::statusBar->showPopover();
    });
    connect(settings, &QPushButton::clicked, this, [] { SettingsOpener::open(); });
    // Queued even within one thread: the rebuild replaces the body's widgets, so it must not run
    // while a handler of one of them is still on the stack.
    connect(model_.get(), &AppModel::phaseInputsChanged, this, &StatusGlanceView::rebuild,
            Qt::QueuedConnection);
    rebuild();
}

void StatusGlanceView::rebuild() {
    StatusBlocks::clear(body_);
    QLayout* column = body_->layout();
    auto* phase = new QWidget(body_);
    auto* phaseColumn = new QVBoxLayout(phase);
    phaseColumn->setContentsMargins(0, 0, 0, 0);
    phaseColumn->setSpacing(6);
    StatusBlocks::addPhase(*phaseColumn, phase, *model_, StatusBlocks::Surface::glance);
    column->addWidget(phase);
    column->addWidget(divider(body_));
    auto* readings = new QWidget(body_);
    readings->setObjectName("readingsBlock");
    gridProbe(readings, "readings", "glance", QStringLiteral("lead"));
    auto* readingsColumn = new QVBoxLayout(readings);
    readingsColumn->setContentsMargins(0, 0, 0, 0);
    readingsColumn->setSpacing(8);
    // An empty note leaves the row out altogether instead of showing a label with no value.
    if (QString note = StatusBlocks::lastBackupNote(*model_); !note.isEmpty())
        readingsColumn->addWidget(new ReadingRow("Last backup", note, readings));
    StatusBlocks::addDestinationRows(*readingsColumn, readings, *model_);
    column->addWidget(readings);
}

QWidget* StatusWindow::window() { return controller(); }

bool StatusWindow::isVisible() {
    return controller() != nullptr && controller()->isVisible();
}

// When a panel is already open the model passed in is ignored, and the panel goes on showing the
// one it was built with.
void StatusWindow::present(std::shared_ptr<AppModel> model) {
    if (QWidget* open = controller()) {
        open->show();
        open->raise();
        return;
    }
    auto* panel = new Panel;
    panel->setWindowTitle(popoverText("status-window.title"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new StatusGlanceView(std::move(model), panel));
    panel->resize(320, 300);
    Themed::apply(panel);
    WindowHook::install(panel);
    FrameAutosave::attach(panel, kAutosaveName);
    panel->show();
    // From here on window() and isVisible() report this panel, also to anything that asks during
    // the update below.
    controller() = panel;
    DockPresence::update();
}

void StatusWindow::close() {
    if (QWidget* open = controller()) open->close();
}

}  // namespace Brantel
