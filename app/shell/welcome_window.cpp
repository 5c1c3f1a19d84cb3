/*
 * Builds the first-run window and walks a person through its steps. presentOnce() puts a
 * WelcomeStepsView into a Window and remembers it in active(); the two buttons move step_ through
 * WelcomeSteps, and show() redraws texts, buttons and dots from it. The last step leaves through
 * closeAndOpenConnect(), which closes the window and hands over to the popover. Every close passes
 * through closeEvent(), which records the dismissal and empties active().
 */
#include "app/shell/welcome_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/runtime/text_styles.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/popover/launch_screen.hpp"
#include "app/shell/popover/motion.hpp"
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/ui/brand_logo.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/frame_autosave.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {
namespace {

// A QPointer turns null by itself when the window is destroyed, so a window deleted without a
// close event leaves no dangling pointer here.
QPointer<QWidget>& active() {
    static QPointer<QWidget> window;
    return window;
}

// Writes the marker only while the latch is `showing` or `dismissed`; with another latch value a
// close records nothing. The last button gets here twice, from closeAndOpenConnect() and then from
// closeEvent(), so `dismissed` has to be accepted as well.
void recordDismissal() {
    const WelcomeLatch latch = Lifecycle::welcomeLatch();
    if (latch == WelcomeLatch::showing || latch == WelcomeLatch::dismissed)
        Lifecycle::recordWelcomeDismissed();
}

// The window: every close records the marker and clears the active controller.
class Window : public QWidget {
  public:
    // CustomizeWindowHint switches off the default decorations, which leaves just the title and
    // the close button named here.
    Window()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint) {
        setObjectName("welcomeWindow");
    }

  protected:
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        recordDismissal();
        // Emptied now because the object lives on until the event loop deletes it; until then
        // activeController() and presentOnce() must not take it for an open window.
        if (active() == this) active() = nullptr;
        // Deletion has to be deferred: the close can come from a click on a button inside this
        // window, whose handler is still running.
        deleteLater();
    }
};

}  // namespace

// Steps by arithmetic on the enum values, so they must stay consecutive and chooseStorage must
// stay last: helper (1) gives 2, chooseStorage gives nothing.
std::optional<WelcomeStep> WelcomeSteps::next(WelcomeStep s) {
    if (s == WelcomeStep::chooseStorage) return std::nullopt;
    return static_cast<WelcomeStep>(static_cast<int>(s) + 1);
}

// The mirror of next(): storage must stay the first value, since helper (1) gives 0 and storage
// itself gives nothing.
std::optional<WelcomeStep> WelcomeSteps::previous(WelcomeStep s) {
    if (s == WelcomeStep::storage) return std::nullopt;
    return static_cast<WelcomeStep>(static_cast<int>(s) - 1);
}

WelcomeStepsView::WelcomeStepsView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("welcomeSteps");
    setFixedWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(new BrandLogo(96, this), 0, Qt::AlignLeft);
    headline_ = new QLabel(this);
    headline_->setObjectName("welcomeHeadline");
    QFont title = BrantelRuntime::font(BrantelRuntime::TextStyle::title2);
    title.setWeight(QFont::DemiBold);
    headline_->setFont(title);
    headline_->setWordWrap(true);
    column->addWidget(headline_);
    body_ = new QLabel(this);
    body_->setObjectName("welcomeBody");
    body_->setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::body));
    body_->setForegroundRole(QPalette::PlaceholderText);
    body_->setWordWrap(true);
    column->addWidget(body_);
    column->addStretch(1);
    auto* row = new QHBoxLayout;
    dots_ = new StepDots(
        static_cast<int>(std::size(WelcomeSteps::kAll)), [this](int i) { return dotColor(i); },
        this);
    row->addWidget(dots_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    back_ = kitButton(ButtonRole::secondary, popoverText("welcome.back"), this);
    back_->setObjectName("welcomeBack");
    // Created without a text; show() sets the label and role for the current step.
    primary_ = kitButton(ButtonRole::secondary, QString(), this);
    primary_->setObjectName("welcomePrimary");
    primary_->setDefault(true);
    // Return with no control focused presses it; a focused button presses itself.
    BrantelRuntime::pressedByReturnInItsWindow(primary_);
    row->addWidget(back_);
    row->addWidget(primary_);
    column->addLayout(row);
    connect(back_, &QPushButton::clicked, this, [this] {
        if (auto p = WelcomeSteps::previous(step_)) setStep(*p);
    });
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (auto n = WelcomeSteps::next(step_))
            setStep(*n);
        else
            closeAndOpenConnect();
    });
    // Calls show() directly because step_ already holds the first step, and setStep() would return
    // early without filling in the texts.
    show(step_);
}

QString WelcomeStepsView::stepHeadline() const {
    switch (step_) {
        case WelcomeStep::storage: return popoverText("welcome.step0.headline");
        case WelcomeStep::helper: return popoverText("welcome.step1.headline");
        case WelcomeStep::chooseStorage: return popoverText("welcome.step2.headline");
    }
    return {};
}

QString WelcomeStepsView::stepBody() const {
    switch (step_) {
        case WelcomeStep::storage: return popoverText("welcome.step0.body");
        case WelcomeStep::helper: return popoverText("welcome.step1.body");
        case WelcomeStep::chooseStorage: return popoverText("welcome.step2.body");
    }
    return {};
}

// The current step gets the full accent colour, from the surrounding Themed store if there is one
// and the shared store otherwise. Other dots use the placeholder text colour at 30% opacity.
QColor WelcomeStepsView::dotColor(int index) const {
    if (index == static_cast<int>(step_)) {
        const Themed* themed = Themed::of(this);
        const Theme theme = themed ? themed->store().theme() : ThemeStore::shared().theme();
        return theme.accent().resolve(this);
    }
    QColor c = palette().color(QPalette::PlaceholderText);
    c.setAlphaF(0.3f);
    return c;
}

void WelcomeStepsView::setStep(WelcomeStep step) {
    if (step == step_) return;
    // Must be set before show(), which takes the headline and body from step_ and not from its
    // argument.
    step_ = step;
    show(step);
    const int ms = Motion::durationMs(this);
    // A duration of zero means no animation: the new texts are already in place at full opacity.
    if (ms == 0) return;
    for (QLabel* label : {headline_, body_}) {
        // The label owns the effect and the effect owns its fade, so a step change in the middle
        // of a fade deletes the old pair when the new effect is installed.
        auto* effect = new QGraphicsOpacityEffect(label);
        label->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", effect);
        fade->setDuration(ms);
        fade->setEasingCurve(Motion::curve());
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        connect(fade, &QPropertyAnimation::finished, label,
                [label] { label->setGraphicsEffect(nullptr); });
        fade->start();
    }
}

void WelcomeStepsView::show(WelcomeStep step) {
    headline_->setText(stepHeadline());
    body_->setText(stepBody());
    // Both buttons follow from the neighbours of the step: storage has no previous one, so Back is
    // hidden; chooseStorage has no next one, so the primary button gets its final text and role.
    back_->setVisible(WelcomeSteps::previous(step).has_value());
    const bool last = !WelcomeSteps::next(step).has_value();
    primary_->setText(last ? popoverText("welcome.choose-storage")
                           : popoverText("welcome.continue"));
    // The last step's button is the accent-filled one; the steps before are the default button.
    primary_->setRole(last ? ButtonRole::primary : ButtonRole::secondary);
    dots_->update();
}

void WelcomeStepsView::closeAndOpenConnect() {
    recordDismissal();
    // close() only schedules the deletion of the window and this view with it, so model_ can still
    // be used below.
    if (QWidget* w = active()) w->close();
    LaunchScreen::personChoseConnect(*model_);
    if (model_->popover() != PopoverScreen::connect) model_->setPopover(PopoverScreen::connect);
    // The popover opens once the desktop has taken note of the closed window: the application
    // losing its active window would close a popup that opened before.
    QTimer::singleShot(0, qApp, [] {
        // Handles the events already queued, those of the closed window among them, while leaving
        // user input for later, so no click or key press is acted on before the popover shows.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (AppRoot::statusBar != nullptr) AppRoot::statusBar->showPopover();
    });
}

QWidget* WelcomeWindow::activeController() { return active(); }

void WelcomeWindow::presentOnce(std::shared_ptr<AppModel> model) {
    // An open window is left as it is, and a recorded dismissal keeps a new one from being built.
    if (active()) return;
    if (Lifecycle::welcomeDismissed()) return;
    // The probe reads active() each time it is called, so its answer follows the window as it
    // opens and closes.
    Lifecycle::setWelcomeShowingProbe([] { return active() != nullptr; });
    // Has no parent to delete it; closeEvent() does so through deleteLater().
    auto* window = new Window;
    window->setWindowTitle(popoverText("welcome.title"));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new WelcomeStepsView(std::move(model), window);
    column->addWidget(view);
    // The width equals the fixed width of the view, which fills the window because the layout has
    // no margins.
    window->setFixedSize(480, 420);
    Themed::apply(window);
    FrameAutosave::attach(window, kAutosaveName);
    window->show();
    window->raise();
    window->activateWindow();
    active() = window;
    DockPresence::update();
}

}  // namespace Brantel
