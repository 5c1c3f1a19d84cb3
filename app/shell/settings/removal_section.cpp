/*
 * Shows a RemovalFlow as widgets and hands presses back to it. The fixed widgets are built once;
 * follow, run at construction and on each phase change, derives their visibility from the current
 * phase, rebuilds the leftover rows and opens or closes the confirmation dialog. Button handlers
 * only call the flow, and the resulting phase change comes back through follow. The flow has
 * shared ownership, so it can outlive the section.
 */
#include "app/shell/settings/removal_section.hpp"

#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/settings/pane_strings.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {

using Case = RemovalPhase::Case;
using BrantelRuntime::TextStyle;

RemovalSection::RemovalSection(QWidget* parent) : RemovalSection(RemovalFlow::create(), parent) {}

RemovalSection::RemovalSection(std::shared_ptr<RemovalFlow> flow, QWidget* parent)
    : QWidget(parent), flow_(std::move(flow)) {
    setObjectName("removalSection");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(6);

    button_ = kitButton(ButtonRole::destructive, paneText("removal.remove-button"), this);
    button_->setObjectName("removeButton");
    connect(button_, &QPushButton::clicked, this, [this] { flow_->pressRemove(); });
    column_->addWidget(button_, 0, Qt::AlignLeft);

    line_ = styledLabel({}, this, TextStyle::callout, true);
    line_->setObjectName("removalLine");
    column_->addWidget(line_);

    // The leftover rows get a container and layout of their own, so follow can clear them without
    // touching the fixed widgets.
    leftovers_ = new QWidget(this);
    leftovers_->setObjectName("removalLeftovers");
    leftoverColumn_ = new QVBoxLayout(leftovers_);
    leftoverColumn_->setContentsMargins(0, 0, 0, 0);
    leftoverColumn_->setSpacing(4);
    column_->addWidget(leftovers_);

    kept_ = styledLabel({}, this, TextStyle::callout, true);
    kept_->setObjectName("removalKept");
    column_->addWidget(kept_);

    quit_ = kitButton(ButtonRole::secondary, paneText("removal.quit-button"), this);
    quit_->setObjectName("removalQuit");
    connect(quit_, &QPushButton::clicked, this, [this] { flow_->quit(); });
    column_->addWidget(quit_, 0, Qt::AlignLeft);

    // Passing `this` as the context ends the connection with the section, while the flow may go on
    // changing phase.
    connect(&flow_->phase, &BrantelRuntime::ObservableSignal::changed, this,
            &RemovalSection::follow);
    // The signal reports later changes only, so the first state is drawn here; a flow passed in
    // may already be past idle.
    follow();
}

void RemovalSection::follow() {
    // The button hides while its question stands and the removal runs: the section keeps the
    // keyboard meanwhile, and gives it back to the button (a cancelled question) or the next
    // control shown.
    BrantelRuntime::KeyboardPlace::hold(this);
    const RemovalPhase& phase = flow_->phase();
    button_->setVisible(phase.c == Case::idle);
    line_->setVisible(phase.c == Case::running || phase.c == Case::quitting ||
                      phase.c == Case::incomplete);
    if (phase.c == Case::running) line_->setText(line(phase.step));
    if (phase.c == Case::quitting) line_->setText(RemovalVoice::quitLine());
    if (phase.c == Case::incomplete) line_->setText(paneText("removal.incomplete"));
    kept_->setVisible(phase.c == Case::quitting || phase.c == Case::incomplete);
    // isVisibleTo(this) asks whether the label would show if the section did, so it holds even
    // before the window is on screen, where isVisible() would be false.
    if (kept_->isVisibleTo(this)) kept_->setText(RemovalVoice::keptLine());

    // Rows are rebuilt on each pass instead of being compared. Outside the incomplete phase the
    // list is empty and the loop below adds none.
    BrantelConnect::clearLayout(leftoverColumn_);
    leftovers_->setVisible(phase.c == Case::incomplete);
    for (const RemovalLeftover& left : phase.leftovers) {
        QLabel* row =
            styledLabel(QStringLiteral("• ") + describe(left), leftovers_, TextStyle::callout);
        row->setObjectName("removalLeftover");
        // Lets the person copy a path out of the row when removing the item by hand.
        row->setTextInteractionFlags(Qt::TextSelectableByMouse);
        leftoverColumn_->addWidget(row);
    }
    quit_->setVisible(phase.c == Case::incomplete);

    // The null check keeps a repeated pass in the confirming phase from opening a second dialog.
    if (phase.c == Case::confirming && dialog_.isNull()) presentDialog();
    // Closing makes the dialog emit finished, which reaches dialogDismissed; that does nothing,
    // because the phase has already left confirming. The box deletes itself on close and the
    // QPointer then becomes null, ready for the next question.
    if (phase.c != Case::confirming && !dialog_.isNull()) dialog_->close();
    // Pairs with the hold above and comes last, once the visibility of the controls is settled.
    BrantelRuntime::KeyboardPlace::land(this);
}

void RemovalSection::presentDialog() {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("removalDialog");
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(paneText("removal.dialog-title"));
    box->setText(paneText("removal.dialog-title"));
    box->setInformativeText(paneText("removal.dialog-message"));
    QPushButton* remove = box->addButton(paneText("removal.confirm"), QMessageBox::DestructiveRole);
    remove->setObjectName("removalConfirm");
    QPushButton* cancel = box->addButton(paneText("removal.cancel"), QMessageBox::RejectRole);
    cancel->setObjectName("removalCancel");
    // Cancel is both the default and the escape button, so neither Enter on the default nor Escape
    // starts the removal.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The handlers hold the flow weakly, so an open dialog does not prolong its life; once it is
    // gone they do nothing.
    std::weak_ptr<RemovalFlow> weak = flow_;
    connect(box, &QMessageBox::buttonClicked, this, [weak, remove, cancel](QAbstractButton* b) {
        auto flow = weak.lock();
        if (!flow) return;
        if (b == remove) flow->confirm();
        if (b == cancel) flow->cancel();
    });
    // Any dismissal: back to the button only while the question still stands.
    connect(box, &QMessageBox::finished, this, [weak] {
        if (auto flow = weak.lock()) flow->dialogDismissed();
    });
    // The question carries its window's look, the confirm button the failure colour.
    const Themed* theme = Themed::of(this);
    Themed::apply(box, theme ? theme->store() : ThemeStore::shared());
    // Works on a copy of the button's palette and changes only the text colour, so its other
    // colours stay as they were.
    QPalette destructive = remove->palette();
    destructive.setColor(QPalette::ButtonText, Surfaces::failure().resolve(box));
    remove->setPalette(destructive);
    dialog_ = box;
    // open() returns at once instead of running a nested event loop, so the answer arrives through
    // the two connections above. dialog_ is set first, so follow can already find the box.
    box->open();
}

// Uses isVisibleTo, so the result follows the phase even when the window is not shown. In the
// incomplete phase it gives the line, the rows, the kept text and the Quit title.
QStringList RemovalSection::visibleTexts() const {
    QStringList texts;
    if (button_->isVisibleTo(this)) texts << button_->text();
    if (line_->isVisibleTo(this)) texts << line_->text();
    if (leftovers_->isVisibleTo(this))
        for (auto* row : leftovers_->findChildren<QLabel*>()) texts << row->text();
    if (kept_->isVisibleTo(this)) texts << kept_->text();
    if (quit_->isVisibleTo(this)) texts << quit_->text();
    return texts;
}

}  // namespace Brantel
