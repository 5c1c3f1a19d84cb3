/*
 * Keeps at most one assistant window open: present() brings the open one forward or builds a host
 * with new content, and the popover reaches it through a hook. The shared state is one guarded
 * pointer to the host, which goes back to null on closing, so window() and content() then answer
 * null.
 */
#include "app/shell/askvesk/askvesk_window_controller.hpp"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/shell/app_model.hpp"
#include "app/shell/askvesk/askvesk_window.hpp"
#include "app/shell/dock_presence.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/ui/frame_autosave.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {
namespace {

// The window around the content: titled, closable and resizable, without a minimize button.
class AskVeskHost : public QWidget {
  public:
    AskVeskHost()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint) {
        setObjectName("askVeskHost");
        // Closing destroys the host and, with it, the content it is the parent of; the QPointer
        // below can't be left dangling.
        setAttribute(Qt::WA_DeleteOnClose);
    }

  protected:
    void closeEvent(QCloseEvent* e) override;
    // Escape closes the window, from any of its controls (a field passes the key on).
    void keyPressEvent(QKeyEvent* e) override {
        if (e->matches(QKeySequence::Cancel)) {
            e->accept();
            close();
            return;
        }
        QWidget::keyPressEvent(e);
    }
};

QPointer<AskVeskHost>& controller() {
    static QPointer<AskVeskHost> open;
    return open;
}

void AskVeskHost::closeEvent(QCloseEvent* e) {
    QWidget::closeEvent(e);
    // Dropped at once: the next present builds a new window with a new model.
    if (controller() == this) controller() = nullptr;
}

}  // namespace

void AskVeskWindowController::present(std::shared_ptr<AppModel> model) {
    // With a window already open, the given model is not used; the window keeps the one it was
    // made with.
    if (AskVeskHost* open = controller()) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* host = new AskVeskHost;
    host->setWindowTitle(QStringLiteral("Ask Vesk"));  // not localized
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    // Taken before the model is moved from in the next statement, where the order of evaluating
    // the arguments would not be certain. The model must not be null here.
    const BrantelKit::ControlClient client = model->client();
    auto* content = new AskVeskWindow(client, std::move(model), host);
    column->addWidget(content);
    host->resize(kWidth, kHeight);
    Themed::apply(host);
    const bool restored = FrameAutosave::saved(kAutosaveName);
    // Centred unless the autosave was attached and a frame had been saved before.
    const bool centre = !FrameAutosave::attach(host, kAutosaveName) || !restored;
    host->show();
    if (centre) FrameAutosave::centre(host);
    host->raise();
    host->activateWindow();
    // Set before the dock presence is updated, so window() already answers the new host.
    controller() = host;
    DockPresence::update();
}

QWidget* AskVeskWindowController::window() { return controller(); }

AskVeskWindow* AskVeskWindowController::content() {
    return controller() ? controller()->findChild<AskVeskWindow*>() : nullptr;
}

void AskVeskWindowController::registerInPopover() {
    PopoverHooks::presentAssistant = [](std::shared_ptr<AppModel> model) {
        present(std::move(model));
    };
}

}  // namespace Brantel
