#include "app/runtime/tab_order.hpp"

#include <QRect>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace BrantelRuntime {

void orderTabByReading(QWidget* root) {
    // The stops inside `root`, in the window's chain as it is.
    std::vector<QWidget*> stops;
    QWidget* before = nullptr;
    QWidget* start = root->window();
    for (QWidget* w = start->nextInFocusChain(); w != start; w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !root->isAncestorOf(w)) {
            if (stops.empty() && (w->focusPolicy() & Qt::TabFocus)) before = w;
            continue;
        }
        stops.push_back(w);
    }
    if (stops.size() < 2) return;
    const auto box = [root](const QWidget* w) {
        return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
    };
    std::stable_sort(stops.begin(), stops.end(), [&](const QWidget* a, const QWidget* b) {
        const QRect ra = box(a), rb = box(b);
        const bool sameLine = ra.top() < rb.bottom() && rb.top() < ra.bottom();
        return sameLine ? ra.left() < rb.left() : ra.top() < rb.top();
    });
    if (before != nullptr) QWidget::setTabOrder(before, stops.front());
    for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void orderTabByReadingLater(QWidget* root) {
    QTimer::singleShot(0, root, [root] { orderTabByReading(root); });
}

}  // namespace BrantelRuntime
