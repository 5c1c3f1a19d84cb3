/*
 * Qt event filters drive both the scroll area's height and the window's focus: a filter sees an
 * event, lets it pass on and queues the real work with a zero timer, so that work runs after Qt
 * has delivered the event. For the height, the queued measurement is rounded up, compared with the
 * last one and then fixed on the area. For the focus, two flags tell whether a clear is still
 * owed. The rest is geometry, edge painting and a store that mirrors two preferences in
 * observables.
 */
#include "app/shell/ui/window_helpers.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/runtime/palette_tint.hpp"
#include "app/runtime/preferences.hpp"

namespace Brantel {

FitsContent::FitsContent(QScrollArea* area, double max) : QObject(area), area_(area), max_(max) {
    area_->setFrameShape(QFrame::NoFrame);
    area_->setWidgetResizable(true);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area_->viewport()->installEventFilter(this);
    area_->installEventFilter(this);
    if ((watched_ = area_->widget())) watched_->installEventFilter(this);
    measureContent();
}

// An empty `stored` counts as 0, so a first ceiling of 0 leaves it empty and the area unfixed,
// while a first ceiling of 40 is stored as 40.
std::optional<int> FitsContent::next(std::optional<int> stored, int ceiling) {
    if (std::abs(ceiling - stored.value_or(0)) >= 1) return ceiling;
    return stored;
}

void FitsContent::measured(double contentHeight) {
    const int ceiling = static_cast<int>(std::ceil(contentHeight));
    // Fixing the height resizes the area, which queues another measurement; this return ends that
    // cycle. Heights of 120.2 and 120.9 both give 121, so the second changes nothing.
    if (lastCeiling_ == ceiling) return;  // the one number did not change
    lastCeiling_ = ceiling;
    height_ = next(height_, ceiling);
    applyHeight();
}

void FitsContent::applyHeight() {
    if (!height_) {
        area_->setMinimumHeight(0);
        area_->setMaximumHeight(QWIDGETSIZE_MAX);
        return;
    }
    // The cap applies here and not to `height_`, which keeps the full content height: 500 with a
    // maximum of 300 fixes the area at 300 and the rest scrolls.
    area_->setFixedHeight(static_cast<int>(std::min<double>(*height_, max_)));
}

void FitsContent::measureContent() {
    QWidget* content = area_->widget();
    if (!content) return;
    // Wrapping content gets its height from the viewport's width, so a narrower window can make
    // the area taller.
    const int width = area_->viewport()->width();
    const int h = content->hasHeightForWidth() ? content->heightForWidth(width)
                                               : content->sizeHint().height();
    measured(std::max(h, content->minimumHeight()));
}

bool FitsContent::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Resize:
        case QEvent::ChildAdded:
            // The content may have been set or replaced since: watch whichever it is now.
            if (QWidget* content = area_->widget(); content && content != watched_) {
                content->installEventFilter(this);
                watched_ = content;
            }
            QTimer::singleShot(0, this, &FitsContent::measureContent);
            break;
        default:
            break;
    }
    return false;
}

// Looks at direct children alone, so a hook that belongs to a window nested inside this one is not
// taken for its own.
WindowHook* WindowHook::install(QWidget* window) {
    if (auto* existing = window->findChild<WindowHook*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new WindowHook(window);
}

WindowHook::WindowHook(QWidget* window) : QObject(window), window_(window) {
    window_->installEventFilter(this);
    // A window that is already visible has had its Show event, so the clear is queued here;
    // `pending_` stays set for the first activation.
    if (window_->isVisible()) clear();
}

bool WindowHook::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return false;
    switch (event->type()) {
        // Showing leaves both flags set, so the activation that follows clears once more and then
        // resets them. A later activation without a close in between finds both false and leaves
        // the focus alone.
        case QEvent::Show:
            if (pending_ || reopened_) clear();
            break;
        case QEvent::Close:
            reopened_ = true;
            break;
        case QEvent::WindowActivate:
            // The desktop gives the first control the focus when a window becomes active, so a
            // clear owed since the window (re)appeared runs after that.
            if (pending_ || reopened_) {
                reopened_ = false;
                clear();
                pending_ = false;
            }
            break;
        default:
            break;
    }
    return false;
}

void WindowHook::clear() {
    // With the window as the timer's context, the call is dropped if the window is destroyed
    // first.
    QTimer::singleShot(0, window_, [w = window_] {
        // A window made active by a click keeps the focus that the click gave.
        if (QGuiApplication::mouseButtons() != Qt::NoButton) return;
        if (QWidget* f = w->focusWidget(); f != nullptr && f != w) f->clearFocus();
        w->setFocus(Qt::OtherFocusReason);
    });
}

// QRect::right() is left + width - 1, hence the + 1. In an area from 0 with width 1000, a window
// 300 wide wanted at 900 goes to 700. The inner max keeps the upper bound from falling below the
// lower one, which std::clamp requires.
QPoint keptInside(QPoint at, QSize size, const QRect& area) {
    return QPoint(std::clamp(at.x(), area.left(),
                             std::max(area.left(), area.right() + 1 - size.width())),
                  std::clamp(at.y(), area.top(),
                             std::max(area.top(), area.bottom() + 1 - size.height())));
}

PopupEdge::PopupEdge(double radius, QWidget* window) : QWidget(window), radius_(radius) {
    setObjectName("popupEdge");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void PopupEdge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath edge;
    // A pen one unit wide straddles its path, so the half-unit inset keeps the whole stroke inside
    // the widget. The radius shrinks by the same half, which leaves the outer rim with `radius_`:
    // 12 gives a path of 11.5.
    edge.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5,
                        radius_ - 0.5);
    // It stands over any desktop, most often a grey a shade away from the window's colour: the
    // edge keeps room over 3:1 on the window so that it reads there too.
    constexpr double kRatio = 3.6;
    p.strokePath(edge, QPen(BrantelRuntime::fieldEdge(palette(), kRatio), 1));
}

WindowStateStore::WindowStateStore(BrantelRuntime::Preferences& prefs) : prefs_(prefs) {
    // Sets the observables directly instead of through the setters, so loading writes nothing
    // back; a missing key reads as false.
    floating.set(prefs_.boolean(kWindowFloatKey).value_or(false));
    openAtLaunch.set(prefs_.boolean(kWindowOpenAtLaunchKey).value_or(false));
}

WindowStateStore& WindowStateStore::shared() {
    static WindowStateStore store(BrantelRuntime::Preferences::standard());
    return store;
}

void WindowStateStore::setFloat(bool on) {
    floating.set(on);
    // An override holds back the write alone: the observable above has taken the new value for
    // this run.
    if (!BrantelRuntime::Store::isOverridden()) prefs_.setBoolean(kWindowFloatKey, on);
}

void WindowStateStore::setOpenAtLaunch(bool on) {
    openAtLaunch.set(on);
    if (!BrantelRuntime::Store::isOverridden()) prefs_.setBoolean(kWindowOpenAtLaunchKey, on);
}

}  // namespace Brantel
