#include "app/runtime/frame_watch.hpp"

#include <QEvent>
#include <QWidget>

namespace BrantelRuntime {

FrameWatch* FrameWatch::attach(QWidget* widget, const char* name, Frame onFrame, Gone onGone) {
    auto* watch = new FrameWatch(widget, std::move(onFrame), std::move(onGone));
    watch->setObjectName(QString::fromLatin1(name));
    watch->measure();
    return watch;
}

FrameWatch::FrameWatch(QWidget* widget, Frame onFrame, Gone onGone)
    : QObject(widget), widget_(widget), onFrame_(std::move(onFrame)), onGone_(std::move(onGone)) {
    hookAncestors();
}

FrameWatch::~FrameWatch() { leave(); }

QRectF FrameWatch::frameInWindow(const QWidget* widget) {
    const QWidget* window = widget->window();
    const QPointF origin = widget == window ? QPointF(0, 0) : widget->mapTo(window, QPointF(0, 0));
    return QRectF(origin, QSizeF(widget->size()));
}

void FrameWatch::hookAncestors() {
    for (const QPointer<QWidget>& w : hooked_)
        if (w) w->removeEventFilter(this);
    hooked_.clear();
    // The widget itself and every ancestor below and including its window: a move of any of them
    // moves the widget within the window, a re-parenting changes the chain.
    for (QWidget* w = widget_; w != nullptr; w = w->parentWidget()) {
        w->installEventFilter(this);
        hooked_.emplace_back(w);
        if (w->isWindow()) break;
    }
}

void FrameWatch::measure() {
    if (!widget_->isVisible()) return;
    const QRectF frame = frameInWindow(widget_);
    if (last_ && *last_ == frame) return;
    last_ = frame;
    onFrame_(frame);
}

void FrameWatch::leave() {
    if (!last_) return;
    last_.reset();
    onGone_();
}

bool FrameWatch::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ParentChange:
            hookAncestors();
            measure();
            break;
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            // The window moving on the screen does not move anything inside it.
            if (watched == widget_ || !static_cast<QWidget*>(watched)->isWindow() ||
                event->type() == QEvent::Show)
                measure();
            break;
        case QEvent::Hide:
            if (watched == widget_) leave();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace BrantelRuntime
