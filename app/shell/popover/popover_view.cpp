#include "app/shell/popover/popover_view.hpp"

#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/popover/running_view.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace Brantel {
namespace {

using Flow = BrantelKit::AdoptionFlow;

void sendToFlow(AppModel& model, Flow::Event::Case c) {
    model.adoption().send(Flow::Event::of(c));
}

// The adoption sheet until its own pages are registered: a page that only closes (Escape and
// "Close" dismiss it).
QWidget* standInSheet(AppModel& model) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    QPushButton* close = kitButton(ButtonRole::secondary, popoverText("popover.sheet-close"), page);
    close->setObjectName("sheetClose");
    column->addWidget(close, 0, Qt::AlignRight);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(escape, &QShortcut::activated, close, &QPushButton::click);
    QObject::connect(close, &QPushButton::clicked, page,
                     [&model] { sendToFlow(model, Flow::Event::Case::sheetDismissed); });
    return page;
}

}  // namespace

QColor PopoverScrim::color(bool dark, bool increasedContrast, bool reduceTransparency) {
    QColor c = dark ? QColor(20, 24, 29) : QColor(251, 250, 248);
    const double opacity = increasedContrast || reduceTransparency ? 1.0 : 0.97;
    // With increased contrast the surface is always opaque.
    if (!increasedContrast) c.setAlphaF(static_cast<float>(opacity));
    return c;
}

ConnectHostView::ConnectHostView(std::shared_ptr<AppModel> model,
                                 std::optional<BrantelConnect::SnapshotSheet> snapshotSheet,
                                 QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("connectHost");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    if (PopoverHooks::connectPanel) {
        panel_ = PopoverHooks::connectPanel(*model_, std::move(snapshotSheet));
        column->addWidget(panel_);
    }
    // A new event while the host is on screen; otherwise the next appearance drains.
    connect(&model_->connections().connectEventVersion(), &BrantelRuntime::ObservableSignal::changed,
            this, [this] {
                if (isVisible()) drainConnectEvents();
            });
}

bool ConnectHostView::event(QEvent* e) {
    const bool handled = QWidget::event(e);
    if (e->type() == QEvent::LayoutRequest) emit sizeWanted();
    return handled;
}

void ConnectHostView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!e->spontaneous()) drainConnectEvents();
}

void ConnectHostView::drainConnectEvents() {
    // Without the model's handling of the events they stay queued for when it comes.
    if (!PopoverHooks::adoptConnectEvents) return;
    auto events = model_->connections().consumeConnectEvents();
    if (events.empty()) return;
    ++tasks_;
    BrantelRuntime::spawn(PopoverHooks::adoptConnectEvents(model_, std::move(events)));
}

PopoverView::PopoverView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("popoverView");
    setFixedWidth(kWidth);
    gridArea(this, "popover", 0);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column_->setSpacing(12);
    connect(&model_->popover, &BrantelRuntime::ObservableSignal::changed, this,
            &PopoverView::showScreen);
    connect(&model_->adoption().flow, &BrantelRuntime::ObservableSignal::changed, this,
            &PopoverView::followSheet);
    showScreen();
    followSheet();
}

RunningView* PopoverView::runningView() const { return qobject_cast<RunningView*>(screen_); }

ConnectHostView* PopoverView::connectHost() const {
    return screen_ ? screen_->findChild<ConnectHostView*>() : nullptr;
}

void PopoverView::showScreen() {
    // A screen switched in place (the menu's "Change Storage…"): the keyboard goes on to the new
    // screen's first control.
    BrantelRuntime::KeyboardPlace::hold(this);
    if (screen_) {
        column_->removeWidget(screen_);
        screen_->hide();
        screen_->setParent(nullptr);
        screen_->deleteLater();
    }
    if (model_->popover() == PopoverScreen::connect) {
        auto* page = new QWidget(this);
        page->setObjectName("connectScreen");
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto* host = new ConnectHostView(model_, model_->connectUI().snapshotSheet, page);
        column->addWidget(host);
        if (PopoverHooks::activationCard) {
            // The panel has its own padding; the card below it keeps the popover's.
            const int side = host->panel() != nullptr ? kMargin : 0;
            column->setContentsMargins(0, 0, 0, side);
            auto* card = new QWidget(page);
            auto* cardColumn = new QVBoxLayout(card);
            cardColumn->setContentsMargins(side, 0, side, 0);
            cardColumn->addWidget(PopoverHooks::activationCard(*model_, card));
            column->addWidget(card);
        }
        connect(host, &ConnectHostView::sizeWanted, this, &PopoverView::fitConnectHost);
        screen_ = page;
    } else {
        screen_ = new RunningView(model_, this);
    }
    applyFrame();
    column_->insertWidget(0, screen_);
    screen_->setVisible(!sheet_);
    if (isVisible()) adjustSize();
    BrantelRuntime::KeyboardPlace::land(this);
}

void PopoverView::applyFrame() {
    // The connect panel brings its own padding and width; the running screen and the adoption
    // sheet have the popover's.
    ConnectHostView* host = sheet_ ? nullptr : connectHost();
    if (host != nullptr && host->panel() == nullptr) host = nullptr;
    const int m = host ? 0 : kMargin;
    column_->setContentsMargins(m, m, m, m);
    setFixedWidth(host ? std::max(kWidth, host->sizeHint().width()) : kWidth);
}

void PopoverView::fitConnectHost() {
    applyFrame();
    if (isVisible()) adjustSize();
}

bool PopoverView::sheetWanted() const {
    return model_->adoption().flow().sheet != Flow::Sheet::closed;
}

void PopoverView::followSheet() {
    if (sheetWanted() == static_cast<bool>(sheet_)) return;
    // The sheet stands in place of the screen: the keyboard goes to its first control, and as it
    // goes, back to the control that opened it (or the screen's first control).
    if (sheetWanted()) {
        opener_ = BrantelRuntime::KeyboardPlace::openerIn(this);
    }
    BrantelRuntime::KeyboardPlace::hold(this);
    if (sheetWanted()) {
        sheet_ = PopoverHooks::adoptionSheet ? PopoverHooks::adoptionSheet(*model_)
                                             : standInSheet(*model_);
        sheet_->setParent(this);
        sheet_->setObjectName("adoptionSheet");
        sheet_->setFixedHeight(kSheetHeight - 2 * kMargin);
        column_->addWidget(sheet_);
        if (screen_) screen_->hide();
        sheet_->show();
        // Keys reach the sheet (its Escape and Return) however it was opened.
        if (BrantelRuntime::KeyboardPlace::holds(this))
            BrantelRuntime::KeyboardPlace::land(this, sheet_);
        else
            sheet_->setFocus(Qt::OtherFocusReason);
    } else {
        column_->removeWidget(sheet_);
        sheet_->hide();
        sheet_->deleteLater();
        sheet_ = nullptr;
        if (screen_) screen_->show();
        BrantelRuntime::KeyboardPlace::landBack(this, opener_);
    }
    applyFrame();
    if (isVisible()) adjustSize();
}

void PopoverView::dismissSheet() {
    if (sheetWanted()) sendToFlow(*model_, Flow::Event::Case::sheetDismissed);
}

void PopoverView::paintEvent(QPaintEvent*) {
    const Appearance a = Appearance::of(this);
    const QColor fill = PopoverScrim::color(a.dark, a.highContrast,
                                            Themed::desktopOf(this).reduceTransparency());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), PopoverScrim::kCornerRadius, PopoverScrim::kCornerRadius);
    p.fillPath(shape, fill);
}

void PopoverView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    // The popover closed: the just-linked announcement ends with it. (The event changes nothing
    // else; without an announcement the flow is left alone.)
    if (model_->adoption().flow().announce)
        sendToFlow(*model_, Flow::Event::Case::announceCleared);
}

}  // namespace Brantel
