/*
 * Stacks sections in the order they are added, 18 pixels apart, and takes ownership of each by
 * reparenting it.
 */
#include "app/shell/settings/pane_form.hpp"

#include <QVBoxLayout>

namespace Brantel {

PaneColumn::PaneColumn(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
}

void PaneColumn::add(QWidget* section) {
    section->setParent(this);
    column_->addWidget(section);
}

}  // namespace Brantel
