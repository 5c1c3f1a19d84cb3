// The kit's headers come before Qt's: the manager has a member named like Qt's `emit` keyword.
#include "app/connect-ui/manager_connections.hpp"

#include "app/shell/connect_panel_host.hpp"

#include "app/connect-ui/connect_panel_view.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "platform/desktop/pasteboard.hpp"

namespace Brantel {

namespace {

using BrantelConnect::ConnectPanelView;

// The destination of the account's bucket: the one the daemon lists, else the id it would have
// (the daemon answers that it has none, and the account goes all the same).
BrantelRuntime::Task<void> removeThroughModel(std::weak_ptr<AppModel> weak,
                                              ConnectPanelView::Account account) {
    auto model = weak.lock();
    if (!model) co_return;
    ControlWire::Destination destination;
    destination.id = BrantelRuntime::ConnectionPort::destinationID(account.bucket);
    destination.bucket = account.bucket;
    for (const auto& d : model->destinations())
        if (d.bucket == account.bucket) destination = d;
    auto remove = model->remove(destination);
    (void)co_await std::move(remove);
}

}  // namespace

void registerConnectPanel(brantel_platform::Pasteboard* pasteboard) {
    PopoverHooks::connectPanel = [pasteboard](AppModel& model,
                                              std::optional<BrantelConnect::SnapshotSheet> sheet)
        -> QWidget* {
        static brantel_platform::SystemPasteboard system;
        ConnectPanelView::Services s;
        if (auto* kit = dynamic_cast<BrantelConnect::ManagerConnections*>(&model.connections()))
            s = kit->panelServices();
        s.desktop = AppRoot::desktop;
        s.workspace = AppRoot::workspace;
        s.pasteboard = pasteboard != nullptr ? pasteboard : &system;
        std::weak_ptr<AppModel> weak = model.shared_from_this();
        s.removeAccount = [weak](ConnectPanelView::Account account) {
            return removeThroughModel(weak, std::move(account));
        };
        auto* view = new ConnectPanelView(std::move(s));
        view->initialSheet = sheet;
        return view;
    };
}

std::shared_ptr<BrantelRuntime::ConnectionPort> productionConnections() {
    return BrantelConnect::ManagerConnections::production(AppRoot::workspace);
}

}  // namespace Brantel
