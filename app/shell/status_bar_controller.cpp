#include "app/shell/status_bar_controller.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QHideEvent>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/shell/popover/popover_view.hpp"
#include "app/shell/strings.hpp"
#include "app/shell/ui/grid_probes.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"

namespace Brantel {

PopoverWindow::PopoverWindow(QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName("popover");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("popoverScroll");
    // The content's controls take the focus, and the area scrolls to the one that has it: the
    // area itself is no stop of its own, which would show nothing.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    // The popover's surface shows through: the window paints it, the content paints its own.
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    // The content stands in a holder the scroll area keeps: content made afresh replaces the old
    // one there, which goes later, as a widget that is never hidden (the adoption flow's
    // announcement ends when the popover's content is hidden).
    holder_ = new QWidget;
    holder_->setObjectName("popoverContent");
    auto* column = new QVBoxLayout(holder_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    scroll_->setWidget(holder_);
    holder_->installEventFilter(this);
    layout->addWidget(scroll_);
    // Made after the scroll area, the edge stands over the content.
    edge_ = new PopupEdge(PopoverScrim::kCornerRadius, this);
    resize(StatusBarController::kPopoverWidth, StatusBarController::kPopoverHeight);
    Themed::apply(this);
    WindowHook::install(this);
}

void PopoverWindow::setContent(QWidget* content) {
    if (content_) {
        content_->removeEventFilter(this);
        content_->deleteLater();
    }
    content_ = content;
    holder_->layout()->addWidget(content);
    content->installEventFilter(this);
    fit();
}

void PopoverWindow::placeFor(const QRect& icon) {
    anchor_ = icon;
    fit();
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == content_ || watched == holder_) &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize ||
         event->type() == QEvent::Show)) {
        // After the content's own layout has settled.
        QMetaObject::invokeMethod(this, &PopoverWindow::fit, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void PopoverWindow::fit() {
    if (!content_ || fitting_) return;
    fitting_ = true;
    QSize want = content_->sizeHint().expandedTo(content_->minimumSize());
    if (content_->hasHeightForWidth()) want.setHeight(content_->heightForWidth(want.width()));
    want = want.boundedTo(content_->maximumSize());
    if (holder_->size() != want) holder_->resize(want);
    const QScreen* screen = nullptr;
    if (anchor_) screen = QGuiApplication::screenAt(anchor_->center());
    if (screen == nullptr) screen = this->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const int bar = scroll_->verticalScrollBar()->sizeHint().width();
    PopoverPlacement place;
    if (screen == nullptr) {
        place.frame = QRect(pos(), want);
    } else if (anchor_) {
        place = placePopover(*anchor_, screen->availableGeometry(), want, bar);
    } else {
        // No icon to stand by: where it stands, as tall as the screen allows.
        const QRect area = screen->availableGeometry();
        place.scrolls = want.height() > area.height();
        const QSize size(want.width() + (place.scrolls ? bar : 0),
                         std::min(want.height(), area.height()));
        place.frame = QRect(isVisible() ? keptInside(pos(), size, area) : pos(), size);
    }
    scroll_->setVerticalScrollBarPolicy(place.scrolls ? Qt::ScrollBarAlwaysOn
                                                      : Qt::ScrollBarAlwaysOff);
    setFixedSize(place.frame.size());
    if (place.frame.topLeft() != pos()) move(place.frame.topLeft());
    fitting_ = false;
}

PopoverPlacement placePopover(const QRect& icon, const QRect& available, QSize content,
                              int scrollBar) {
    const int m = PopoverPlacement::kScreenMargin;
    const bool below = icon.center().y() < available.center().y();
    // Clear of every edge but the one the popover hangs from.
    const QRect area = below ? available.adjusted(m, 0, -m, -m) : available.adjusted(m, m, -m, 0);
    PopoverPlacement p;
    int top = 0, room = 0;
    if (below) {
        top = std::clamp(icon.bottom() + 1, area.top(), area.bottom());
        room = area.bottom() + 1 - top;
    } else {
        const int bottom = std::clamp(icon.top() - 1, area.top(), area.bottom());
        room = bottom + 1 - area.top();
        top = bottom + 1 - std::min(content.height(), room);
    }
    p.scrolls = content.height() > room;
    const int height = std::min(content.height(), room);
    const int width = std::min(content.width() + (p.scrolls ? scrollBar : 0), area.width());
    const int left = std::clamp(icon.center().x() - width / 2, area.left(),
                                std::max(area.left(), area.right() + 1 - width));
    p.frame = QRect(left, top, width, height);
    return p;
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    // The popover's surface, also beside the content where a scroll bar takes room.
    const Appearance a = Appearance::of(this);
    QColor surface =
        PopoverScrim::color(a.dark, a.highContrast, Themed::desktopOf(this).reduceTransparency());
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.fillRect(rect(), surface);
}

void PopoverWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    edge_->setGeometry(rect());
    // Only the rounded card is the window: outside its corners the desktop shows through.
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), PopoverScrim::kCornerRadius, PopoverScrim::kCornerRadius);
    setMask(QRegion(card.toFillPolygon().toPolygon()));
}

void PopoverWindow::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (!e->spontaneous()) emit didClose();
}

StripWindow::StripWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
    setObjectName("strip");
    setWindowTitle(text("app.strip.title"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    Themed::apply(this);
}

void StripWindow::setView(const StatusView& view) {
    view_ = view;
    const QSize before = size();
    const QSize now(static_cast<int>(std::ceil(view.width())),
                    static_cast<int>(StatusView::kHeight));
    setFixedSize(now);
    // A strip that changes its size where it stands (the word comes or goes) keeps inside the
    // screen's available area, growing towards the middle of the screen: one at the right edge
    // keeps its right edge.
    if (isVisible() && before != now) {
        const QScreen* at = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
        if (at != nullptr) {
            const QRect area = at->availableGeometry();
            QPoint to = pos();
            if (QRect(pos(), before).center().x() > area.center().x())
                to.rx() += before.width() - now.width();
            to = keptInside(to, now, area);
            if (to != pos()) move(to);
        }
    }
    // Only the plate is the window: around its rounded edge the desktop shows through, as round
    // a tray's icon.
    setMask(QRegion(view_.plate(QRectF(rect())).toFillPolygon().toPolygon()));
    update();
}

void StripWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The plate's colour under the plate, so the mask's edge never shows the window's colour.
    p.fillRect(rect(), StatusView::trayBackground(view_.darkBar));
    view_.paint(p, QRectF(rect()));
}

void StripWindow::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
}

StatusBarController::StatusBarController(std::shared_ptr<AppModel> model, PresenceStore& presence,
                                         brantel_platform::DesktopSettings& desktop,
                                         QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      presence_(presence),
      desktop_(desktop),
      drawingTime_([] { return QDateTime::currentMSecsSinceEpoch(); }),
      trayAvailable_([] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
    popover_ = new PopoverWindow;
    timeline_ = new QTimer(this);
    timeline_->setInterval(1000 / MenuBarMark::kFramesPerSecond);
    connect(timeline_, &QTimer::timeout, this, &StatusBarController::showSurfaceView);
    chooseSurface();
    applyPresence();
    popover_->setContent(makeContent());
    connect(popover_, &PopoverWindow::didClose, this, &StatusBarController::popoverDidClose);
    // Phase redraw and presence: every input of the phase, both preferences, and the desktop's
    // appearance settings (ink and reduce motion).
    connect(model_.get(), &AppModel::phaseInputsChanged, this, &StatusBarController::applyPresence);
    connect(&presence_.mode, &BrantelRuntime::ObservableSignal::changed, this,
            &StatusBarController::applyPresence);
    connect(&presence_.readoutDetail, &BrantelRuntime::ObservableSignal::changed, this,
            &StatusBarController::applyPresence);
    connect(&desktop_, &brantel_platform::DesktopSettings::changed, this,
            &StatusBarController::applyPresence);
    // The readout's word is drawn in the theme's accent text.
    connect(&ThemeStore::shared(), &ThemeStore::changed, this, &StatusBarController::applyPresence);
    // A tray that appears or goes away (a tray host restarting) moves the view between the tray
    // and the strip.
    trayWatch_ = new QTimer(this);
    trayWatch_->setInterval(2000);
    connect(trayWatch_, &QTimer::timeout, this, &StatusBarController::followTray);
    trayWatch_->start();
}

void StatusBarController::followTray() {
    if (trayAvailable_() == (tray_ != nullptr)) return;
    chooseSurface();
    showSurfaceView();
}

void StatusBarController::setTrayAvailableForTest(std::function<bool()> available) {
    trayAvailable_ = std::move(available);
}

void StatusBarController::setTrayMenu(QMenu* menu) {
    trayMenu_ = menu;
    if (tray_) tray_->setContextMenu(menu);
}

StatusBarController::~StatusBarController() {
    delete popover_;
    delete strip_;
}

QWidget* StatusBarController::makeContent() {
    auto* content = new PopoverView(model_);
    if (GridOverlay::enabled()) GridOverlay::layOver(content);
    return content;
}

void StatusBarController::chooseSurface() {
    if (trayAvailable_()) {
        if (strip_) {
            strip_->hide();
            strip_->deleteLater();
            strip_ = nullptr;
        }
        if (!tray_) {
            tray_ = new QSystemTrayIcon(this);
            connect(tray_, &QSystemTrayIcon::activated, this,
                    [this](QSystemTrayIcon::ActivationReason r) {
                        if (r == QSystemTrayIcon::Trigger) togglePopover();
                    });
            if (trayMenu_) tray_->setContextMenu(trayMenu_);
        }
    } else {
        if (tray_) {
            tray_->hide();
            tray_->deleteLater();
            tray_ = nullptr;
        }
        if (!strip_) {
            strip_ = new StripWindow;
            connect(strip_, &StripWindow::clicked, this, &StatusBarController::togglePopover);
        }
    }
}

bool StatusBarController::darkBar() const {
    switch (desktop_.colorScheme()) {
        case brantel_platform::ColorScheme::dark:
            return true;
        case brantel_platform::ColorScheme::light:
            return false;
        case brantel_platform::ColorScheme::noPreference:
            break;
    }
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QString StatusBarController::toolTip() const {
    return rendered_.accessibilityLabel + QStringLiteral(": ") + rendered_.accessibilityValue;
}

QString StatusBarController::readoutWord(const BackupPhase& phase,
                                         PresenceStore::ReadoutDetail detail) {
    using Detail = PresenceStore::ReadoutDetail;
    const bool shown = detail == Detail::always ||
                       (detail == Detail::action && phase.c != BackupPhase::Case::upToDate);
    return shown ? phase.pillTitle() : QString();
}

bool StatusBarController::timelineRunning() const {
    return timeline_->isActive();
}

void StatusBarController::applyPresence() {
    const BackupPhase phase = model_->phase();
    const MenuBarPhase bar = menuBarPhase(phase);
    const auto mode = presence_.mode();
    Rendered r;
    r.phase = bar;
    r.word = readoutWord(phase, presence_.readoutDetail());
    r.view = (mode == PresenceStore::Mode::readout && !r.word.isEmpty()) ? View::readout
                                                                         : View::paddedMark;
    r.length = mode == PresenceStore::Mode::readout ? Length::variable : Length::fitting;
    r.accessibilityLabel = text("app.menubar.a11y");
    r.accessibilityValue = phase.pillTitle();
    r.width = r.view == View::readout ? MenuBarReadout::width(r.word) : PaddedMark::kWidth;
    rendered_ = r;
    ++renders_;
    if (MenuBarMark::animates(bar, !desktop_.animationsEnabled()))
        timeline_->start();
    else
        timeline_->stop();
    showSurfaceView();
}

StatusView StatusBarController::statusView() const {
    StatusView v;
    v.readout = rendered_.view == View::readout;
    v.phase = rendered_.phase;
    v.word = rendered_.word;
    v.t = MenuBarMark::referenceSeconds(drawingTime_());
    v.darkBar = darkBar();
    v.colors = markColors(Appearance{v.darkBar, desktop_.highContrast(), desktop_.accent()},
                          ThemeStore::shared().theme());
    return v;
}

void StatusBarController::showSurfaceView() {
    const StatusView view = statusView();
    if (tray_) {
        tray_->setIcon(view.icon());
        tray_->setToolTip(toolTip());
        if (!tray_->isVisible()) tray_->show();
        fitTrayWidth(view.width());
    }
    if (strip_) {
        strip_->setView(view);
        strip_->setAccessibleName(rendered_.accessibilityLabel);
        strip_->setAccessibleDescription(rendered_.accessibilityValue);
        strip_->setToolTip(toolTip());
        if (!strip_->isVisible()) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                strip_->move(area.right() - strip_->width() - 8, area.top() + 8);
            }
            strip_->show();
        }
    }
}

void StatusBarController::fitTrayWidth(double viewWidth) {
    // An XEmbed tray gives each icon a square by default; the embedded window's minimum size asks
    // the tray for the view's own width (the readout's word), as the variable length does. The
    // view is drawn at that width and the tray's height, never scaled to them.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
        const int h = std::max(w->height(), 16);
        const int width = std::max(h, static_cast<int>(std::ceil(viewWidth)));
        if (w->minimumWidth() != width) {
            w->setMinimumSize(width, h);
            w->resize(width, h);
        }
    }
}

bool StatusBarController::popoverShown() const {
    return popover_->isVisible();
}

void StatusBarController::togglePopover() {
    if (popoverShown()) {
        popover_->close();
        return;
    }
    // The click on the tray that closed the popover (a click outside it) must not open it again.
    if (sinceClose_.isValid() && sinceClose_.elapsed() < 250) return;
    showPopover();
}

void StatusBarController::showPopover() {
    if (popoverShown()) return;
    QRect anchor;
    if (tray_) anchor = tray_->geometry();
    if (strip_ && strip_->isVisible()) anchor = strip_->frameGeometry();
    // Without an icon on screen (a tray that tells no geometry), the pointer stands for it.
    if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    popover_->placeFor(anchor);
    popoverWillShow();
    popover_->show();
}

void StatusBarController::remakePopoverContent() {
    if (popoverShown()) return;
    popover_->setContent(makeContent());
}

void StatusBarController::popoverWillShow() {
    model_->setPopoverVisible(true);
}

void StatusBarController::popoverDidClose() {
    sinceClose_.start();
    model_->setPopoverVisible(false);
}

}  // namespace Brantel
