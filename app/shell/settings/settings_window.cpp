/*
 * Keeps a single settings window, made on first use and reused after that, and ties the model's
 * reading of the daemon to its visibility. Showing the window takes a hold on reads, and hiding or
 * destroying it gives the hold back; holding_ keeps the two in balance.
 */
#include "app/shell/settings/settings_window.hpp"

#include <QLayout>
#include <QMenuBar>
#include <QPointer>

#include "app/shell/app_command.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/settings_strings.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/ui/window_helpers.hpp"

namespace Brantel {

namespace {
// The QPointer turns null when the window is deleted, so the next present makes a new one.
QPointer<SettingsWindowFrame>& current() {
    static QPointer<SettingsWindowFrame> w;
    return w;
}
}  // namespace

SettingsWindowFrame::SettingsWindowFrame(std::shared_ptr<AppModel> model)
    : QMainWindow(nullptr), model_(std::move(model)) {
    setObjectName("settingsWindow");
    setWindowTitle(settingsText("settings.window.title"));
    QMenu* menu = AppCommands::makeMenu(this);
    menu->setTitle(QStringLiteral("Brantel"));
    menuBar()->addMenu(menu);
    view_ = new SettingsView(model_, this);
    setCentralWidget(view_);
    // The window follows its content's size hint and cannot be resized by hand.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    Themed::apply(this);
    WindowHook::install(this);
}

SettingsWindowFrame::~SettingsWindowFrame() {
    if (holding_) model_->holdReads(false);
}

void SettingsWindowFrame::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // A second show event without a hide between them takes no second hold.
    if (!holding_) {
        holding_ = true;
        model_->holdReads(true);
        model_->refreshNow();
    }
}

void SettingsWindowFrame::hideEvent(QHideEvent* e) {
    QMainWindow::hideEvent(e);
    if (holding_) {
        holding_ = false;
        model_->holdReads(false);
    }
}

void SettingsScene::install(std::shared_ptr<AppModel> model) {
    // The weak pointer keeps the opener from prolonging the model's life; once the model is gone,
    // opening does nothing.
    SettingsWindow::registerOpener([weak = std::weak_ptr<AppModel>(model)] {
        if (auto m = weak.lock()) present(m);
    });
}

void SettingsScene::present(std::shared_ptr<AppModel> model) {
    // An existing window keeps the model it was made with.
    if (!current()) current() = new SettingsWindowFrame(std::move(model));
    SettingsWindowFrame* w = current();
    w->show();
    w->raise();
    w->activateWindow();
    DockPresence::update();
}

SettingsWindowFrame* SettingsScene::window() { return current(); }

}  // namespace Brantel
