/*
 * Turns menu picks, key presses and brantel: links into one set of commands and carries them out.
 * A link's host is matched against the rawValue words, while each command item in the menu holds
 * its command and hands it to perform. From there the work goes to the model and to the windows
 * and services found through AppRoot. Those pointers can be null, so the popover, update and
 * workspace paths test them first.
 */
#include "app/shell/app_command.hpp"

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QKeySequence>
#include <QTimer>
#include <algorithm>
#include <cctype>

#include "app/kit/web_address.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/popover/launch_screen.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/entry_strings.hpp"
#include "platform/desktop/update_framework.hpp"
#include "platform/desktop/workspace.hpp"

namespace Brantel {

// These words are also the hosts that links use, so changing one breaks links already written with
// it.
std::string_view rawValue(AppCommand command) {
    switch (command) {
        case AppCommand::show: return "show";
        case AppCommand::settings: return "settings";
        case AppCommand::changeStorage: return "change-storage";
        case AppCommand::timeMachine: return "time-machine";
        case AppCommand::checkUpdates: return "check-updates";
        case AppCommand::quit: return "quit";
        case AppCommand::destinations: return "destinations";
        case AppCommand::durability: return "durability";
        case AppCommand::statusWindow: return "status-window";
    }
    return "show";
}

namespace {

void showPopover() {
    if (AppRoot::statusBar != nullptr) AppRoot::statusBar->showPopover();
}

void checkForUpdates() {
    if (AppRoot::updaterController == nullptr) {
        if (AppRoot::workspace != nullptr) AppRoot::workspace->beep();
        return;
    }
    // The voice is told first that a person asked, so it knows this before the check can report
    // anything.
    UpdateVoice::shared().apply(UpdateVoice::Event::of(UpdateVoice::Event::Kind::userCheckStarted));
    AppRoot::updaterController->checkForUpdates();
}

// The tab is set before the window opens, so that it opens on the right pane. Without a model the
// window still opens, on whatever tab it has.
void openPane(const std::shared_ptr<AppModel>& model, SettingsTab tab) {
    if (model) model->setSettingsTab(tab);
    SettingsOpener::open();
}

}  // namespace

// Matches the whole word with its letter case. A new command must also be in kAllAppCommands, or
// no link can reach it.
std::optional<AppCommand> AppCommands::from(std::string_view link) {
    for (AppCommand c : kAllAppCommands)
        if (rawValue(c) == link) return c;
    return std::nullopt;
}

void AppCommands::perform(AppCommand command, const std::shared_ptr<AppModel>& model) {
    // With this hook set, the command is only reported and nothing runs, not even quit.
    if (performedForTest) {
        performedForTest(command);
        return;
    }
    switch (command) {
        case AppCommand::show:
            showPopover();
            return;
        case AppCommand::settings:
            SettingsOpener::open();
            return;
        case AppCommand::changeStorage:
            // Already on the connect screen: left untouched, so no change is announced. The
            // switch itself is not animated here.
            if (model) LaunchScreen::personChoseConnect(*model);
            if (model && model->popover() != PopoverScreen::connect)
                model->setPopover(PopoverScreen::connect);
            showPopover();
            return;
        case AppCommand::timeMachine:
            (void)openTimeMachine();
            return;
        case AppCommand::checkUpdates:
            checkForUpdates();
            return;
        case AppCommand::quit:
            QCoreApplication::quit();
            return;
        case AppCommand::destinations:
            openPane(model, SettingsTab::destinations);
            return;
        case AppCommand::durability:
            openPane(model, SettingsTab::durability);
            return;
        case AppCommand::statusWindow:
            // The one command both opens and closes the window.
            if (StatusWindow::isVisible())
                StatusWindow::close();
            else
                StatusWindow::present(model);
            return;
    }
}

namespace {

// The menu's shortcuts work from every window of the application, as a global menu's would: a
// key press in any active window that matches an enabled item's shortcut runs that item. (Qt
// runs the shortcuts of a menu only while the menu shows.)
class ShortcutRelay final : public QObject {
  public:
    // The menu owns the relay, so menu_ stays valid for as long as the filter is installed.
    explicit ShortcutRelay(QMenu* menu) : QObject(menu), menu_(menu) {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // While the menu shows, Qt runs its shortcuts itself; acting here too could run an item
        // twice.
        if (event->type() != QEvent::KeyPress || QApplication::activeWindow() == nullptr ||
            menu_->isVisible())
            return false;
        return AppCommands::performKeyEquivalent(*menu_, *static_cast<QKeyEvent*>(event));
    }

  private:
    QMenu* menu_;
};

}  // namespace

// Searches the menu and its submenus in order, triggers the first enabled item with this shortcut
// and says whether there was one. The relay returns that answer to Qt, so a matched key press goes
// no further.
bool AppCommands::performKeyEquivalent(QMenu& menu, const QKeyEvent& key) {
    // Holding the key down runs the item once.
    if (key.isAutoRepeat()) return false;
    // Qt marks keypad keys with a modifier of their own, which would keep them from equalling a
    // plain shortcut.
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    int code = key.key();
    // Shift with a digit arrives as the shifted symbol on most layouts ("!" for 1).
    if ((mods & Qt::ShiftModifier) && code == Qt::Key_Exclam) code = Qt::Key_1;
    const QKeySequence pressed(QKeyCombination(mods, static_cast<Qt::Key>(code)));
    for (QAction* a : menu.actions()) {
        // A disabled item also hides its submenu from the search.
        if (!a->isEnabled()) continue;
        if (QMenu* sub = a->menu(); sub != nullptr && performKeyEquivalent(*sub, key)) return true;
        if (!a->shortcut().isEmpty() && a->shortcut() == pressed) {
            a->trigger();
            return true;
        }
    }
    return false;
}

bool AppCommands::openTimeMachine() {
    return AppRoot::workspace != nullptr && AppRoot::workspace->openBackupSettings();
}

QMenu* AppCommands::mainMenu() {
    // QPointer turns null when the menu is deleted elsewhere, and the next call then builds a new
    // one.
    static QPointer<QMenu> menu;
    if (menu.isNull()) menu = makeMenu();
    return menu;
}

QMenu* AppCommands::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    new ShortcutRelay(menu);
    const auto add = [menu](const char* key, AppCommand command, QKeySequence shortcut = {}) {
        QAction* a = menu->addAction(entryText(key));
        a->setShortcut(shortcut);
        // The model is looked up when the item is triggered, so a menu built before the model
        // exists still works.
        QObject::connect(a, &QAction::triggered, menu,
                         [command] { perform(command, AppRoot::model); });
        return a;
    };
    add("cmd.settings", AppCommand::settings, QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QAction* check = add("cmd.updates", AppCommand::checkUpdates);
    QAction* automatic = menu->addAction(entryText("about.check-for-updates-automatically"));
    automatic->setCheckable(true);
    // Uses triggered, which setChecked does not emit. With toggled, the refresh below would write
    // the setting back each time it updated the tick.
    QObject::connect(automatic, &QAction::triggered, menu,
                     [](bool on) { UpdateVoice::shared().setAutomaticUpdates(on); });
    menu->addSeparator();
    add("cmd.show", AppCommand::show, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1));
    menu->addSeparator();
    add("cmd.storage", AppCommand::changeStorage);
    add("cmd.timemachine", AppCommand::timeMachine);
    menu->addSeparator();
    add("cmd.destinations", AppCommand::destinations);
    add("cmd.durability", AppCommand::durability);
    menu->addSeparator();
    add("cmd.float", AppCommand::statusWindow);
    menu->addSeparator();
    add("cmd.quit", AppCommand::quit, QKeySequence(Qt::CTRL | Qt::Key_Q));
    const auto refresh = [check, automatic] {
        const bool updater = AppRoot::updaterController != nullptr;
        check->setEnabled(updater);
        automatic->setEnabled(updater);
        automatic->setChecked(updater && UpdateVoice::shared().automaticUpdates());
    };
    // Run once now, because aboutToShow comes only when the menu is first opened.
    refresh();
    QObject::connect(menu, &QMenu::aboutToShow, menu, refresh);
    return menu;
}

// The scheme may be in any letter case, but the host must match exactly: "check%2Dupdates" decodes
// to "check-updates", while "Settings" gives no command.
std::optional<AppCommand> DeepLink::parse(const QString& text) {
    // The host as written (letter case kept), percent-decoded.
    const auto address = BrantelKit::parseWebAddress(text.toStdString());
    if (!address || QString::fromStdString(address->scheme).toLower() != "brantel")
        return std::nullopt;
    if (address->host.empty()) return std::nullopt;
    const QByteArray host = QByteArray::fromPercentEncoding(QByteArray::fromStdString(address->host));
    return AppCommands::from(host.toStdString());
}

// Looks only at the prefix, so text can pass here and still give no command in parse.
bool DeepLink::isLink(std::string_view text) {
    constexpr std::string_view scheme = "brantel:";
    if (text.size() < scheme.size()) return false;
    // The cast matters: tolower is undefined for negative char values, which bytes outside ASCII
    // can be.
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    return true;
}

void SettingsOpener::open() {
    if (auto* policy = DockPresence::policy()) policy->activate();
    // Without a registered settings window the application is only brought forward.
    (void)SettingsWindow::open();
    DockPresence::update();
    // The Dock state is updated again after a delay. With qApp as context, the timer does not fire
    // once the application object is gone.
    QTimer::singleShot(kSecondUpdateMs, qApp, [] { DockPresence::update(); });
}

}  // namespace Brantel
