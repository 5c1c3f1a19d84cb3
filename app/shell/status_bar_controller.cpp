#include "app/shell/status_bar_controller.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QHideEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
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
    // The popover takes its size from its content.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    resize(StatusBarController::kPopoverWidth, StatusBarController::kPopoverHeight);
    Themed::apply(this);
    WindowHook::install(this);
}

void PopoverWindow::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    layout()->addWidget(content);
}

QPoint keptInside(QPoint at, QSize size, const QRect& area) {
    return QPoint(std::clamp(at.x(), area.left(),
                             std::max(area.left(), area.right() + 1 - size.width())),
                  std::clamp(at.y(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - size.height())));
}

void PopoverWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Only the rounded card is the window: outside its corners the desktop shows through.
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), PopoverScrim::kCornerRadius, PopoverScrim::kCornerRadius);
    setMask(QRegion(card.toFillPolygon().toPolygon()));
    if (!isVisible()) return;
    const QScreen* screen = this->screen();
    if (!screen) return;
    const QPoint kept = keptInside(pos(), size(), screen->availableGeometry());
    if (kept != pos()) move(kept);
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
}

void StripWindow::setView(const QImage& image) {
    image_ = image;
    setFixedSize(image.size());
    update();
}

void StripWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.drawImage(0, 0, image_);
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
      drawingTime_([] { return QDateTime::currentMSecsSinceEpoch(); }) {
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
    connect(trayWatch_, &QTimer::timeout, this, [this] {
        const bool available = QSystemTrayIcon::isSystemTrayAvailable();
        if (available != (tray_ != nullptr)) {
            chooseSurface();
            showSurfaceView();
        }
    });
    trayWatch_->start();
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
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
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

QImage StatusBarController::renderView() const {
    const int w = static_cast<int>(std::ceil(rendered_.width));
    QImage image(w, kBarHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    const MarkColors colors =
        markColors(Appearance{darkBar(), desktop_.highContrast(), desktop_.accent()},
                   ThemeStore::shared().theme());
    const double t = MenuBarMark::referenceSeconds(drawingTime_());
    const QRectF canvas(0, (kBarHeight - MenuBarMark::kHeight) / 2.0, w, MenuBarMark::kHeight);
    if (rendered_.view == View::readout)
        MenuBarReadout::paint(p, canvas, rendered_.phase, rendered_.word, t, colors);
    else
        PaddedMark::paint(p, canvas, rendered_.phase, t, colors);
    return image;
}

void StatusBarController::showSurfaceView() {
    const QImage image = renderView();
    if (tray_) {
        tray_->setIcon(QIcon(QPixmap::fromImage(image)));
        tray_->setToolTip(toolTip());
        if (!tray_->isVisible()) tray_->show();
        fitTrayWidth(image.size());
    }
    if (strip_) {
        strip_->setView(image);
        strip_->setAccessibleName(rendered_.accessibilityLabel);
        strip_->setAccessibleDescription(rendered_.accessibilityValue);
        strip_->setToolTip(toolTip());
        if (!strip_->isVisible()) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                strip_->move(area.right() - image.width() - 8, area.top() + 8);
            }
            strip_->show();
        }
    }
}

void StatusBarController::fitTrayWidth(QSize view) {
    // An XEmbed tray gives each icon a square by default; the embedded window's minimum size asks
    // the tray for the width of the view (the readout's word), as the variable length does.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
        const int h = std::max(w->height(), 16);
        const int width = std::max(h, view.width() * h / std::max(view.height(), 1));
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
    QPoint at;
    if (anchor.isValid() && !anchor.isEmpty())
        at = QPoint(anchor.center().x() - popover_->width() / 2, anchor.bottom() + 1);
    else
        at = QCursor::pos();
    if (const QScreen* screen = QGuiApplication::screenAt(at) ? QGuiApplication::screenAt(at)
                                                              : QGuiApplication::primaryScreen()) {
        at = keptInside(at, popover_->size(), screen->availableGeometry());
    }
    popover_->move(at);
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
