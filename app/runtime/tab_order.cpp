#include "app/runtime/tab_order.hpp"

#include <QRect>
#include <QVariant>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace BrantelRuntime {
namespace {

constexpr const char* kByMaking = "brantelTabByMaking";

using Before = std::function<bool(const QWidget*, const QWidget*)>;

// Puts the stops inside `root` in the order `before` gives, where the first of them stood in the
// window's chain.
void orderTab(QWidget* root, const Before& before) {
    // The stops inside `root`, in the window's chain as it is.
    std::vector<QWidget*> stops;
    QWidget* ahead = nullptr;
    QWidget* start = root->window();
    for (QWidget* w = start->nextInFocusChain(); w != start; w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !root->isAncestorOf(w)) {
            if (stops.empty() && (w->focusPolicy() & Qt::TabFocus)) ahead = w;
            continue;
        }
        stops.push_back(w);
    }
    if (stops.size() < 2) return;
    std::stable_sort(stops.begin(), stops.end(), before);
    // With no stop of the window before them they are the window's first: Tab from no focus (from
    // the window itself) reaches the first of them, Shift+Tab the last. Qt leaves an order as it is
    // where the control asked for already follows but for controls that take no focus, the window
    // among them, so a control made later (last in the chain, just before the window) would keep
    // the window standing between two of them: while they are ordered the window takes Tab itself.
    QWidget* window = root->window();
    const Qt::FocusPolicy policy = window->focusPolicy();
    if (ahead == nullptr) {
        window->setFocusPolicy(Qt::TabFocus);
        ahead = window;
    }
    QWidget::setTabOrder(ahead, stops.front());
    for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
    window->setFocusPolicy(policy);
}

// Each widget inside `root` with its place in the tree: depth first, children in their order.
void number(const QWidget* root, std::map<const QWidget*, int>& places) {
    for (QObject* child : root->children()) {
        if (!child->isWidgetType()) continue;
        const auto* w = static_cast<const QWidget*>(child);
        places.emplace(w, static_cast<int>(places.size()));
        number(w, places);
    }
}

}  // namespace

void orderTabByReading(QWidget* root) {
    const auto box = [root](const QWidget* w) {
        return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
    };
    orderTab(root, [&](const QWidget* a, const QWidget* b) {
        const QRect ra = box(a), rb = box(b);
        const bool sameLine = ra.top() < rb.bottom() && rb.top() < ra.bottom();
        return sameLine ? ra.left() < rb.left() : ra.top() < rb.top();
    });
}

void orderTabByReadingLater(QWidget* root) {
    QTimer::singleShot(0, root, [root] { orderTabByReading(root); });
}

void orderTabByMaking(QWidget* root) {
    std::map<const QWidget*, int> places;
    number(root, places);
    orderTab(root, [&](const QWidget* a, const QWidget* b) { return places[a] < places[b]; });
}

void keepTabByMaking(QWidget* root) {
    root->setProperty(kByMaking, true);
    orderTabByMaking(root);
}

void orderKeptTabs(QWidget* window) {
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->property(kByMaking).toBool() && w->window() == window) orderTabByMaking(w);
}

}  // namespace BrantelRuntime
