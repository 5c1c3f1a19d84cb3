/*
 * Walks the widgets under a root and turns the visible ones of known kinds into lines of text.
 * Reading rows, failure lines and buttons speak for their children, which are skipped so that no
 * text appears twice.
 */
#include "app/shell/popover/visible_texts.hpp"

#include <QLabel>
#include <QPushButton>

#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/popover_menu.hpp"
#include "app/shell/popover/running_view.hpp"
#include "app/shell/ui/components.hpp"

namespace Brantel {

QStringList visibleTexts(const QWidget* root) {
    QStringList out;
    // Climbs past root to the top of the parent chain, so a root that is, or lies inside, one of
    // these three kinds yields no lines.
    const auto insideOne = [](const QWidget* w) {
        for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget())
            if (qobject_cast<const ReadingRow*>(p) || qobject_cast<const FailureLine*>(p) ||
                qobject_cast<const QPushButton*>(p))
                return true;
        return false;
    };
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        // Visibility is judged relative to root, so a window that has not been shown itself can
        // still be read.
        if (!w->isVisibleTo(root) || insideOne(w)) continue;
        if (auto* pill = qobject_cast<const StatusPill*>(w))
            out << "pill:" + pill->titleText();
        else if (auto* row = qobject_cast<const ReadingRow*>(w))
            out << row->labelText() + "=" + row->valueText();
        else if (auto* f = qobject_cast<const FailureLine*>(w))
            out << "failure:" + f->text();
        else if (auto* a = qobject_cast<const AdoptionRow*>(w))
            out << "adoption:" + a->secondLine();
        else if (auto* m = qobject_cast<const PopoverMenuRow*>(w))
            out << "row:" + m->title();
        else if (auto* b = qobject_cast<const QPushButton*>(w)) {
            if (!b->text().isEmpty())
                out << "button:" + b->text() + (b->isDown() ? " (pressed)" : "");
        } else if (auto* l = qobject_cast<const QLabel*>(w); l && !l->text().isEmpty())
            out << l->text();
    }
    return out;
}

}  // namespace Brantel
