// The connect panel: the headline, the disconnect ledger, the connected accounts, and the seven
// providers, one expandable at a time. Sheets are layers inside the panel's own widget (never a
// window of their own), at most one at a time.
#pragma once

// The kit's headers come before Qt's: the manager has a member named like Qt's `emit` keyword.
#include "app/connect/connection_manager.hpp"
#include "app/connect/oauth_engine.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connect-ui/connect_panel_machine.hpp"
#include "app/connect-ui/snapshot_sheet.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/desktop/workspace.hpp"

class QStackedLayout;
class QVBoxLayout;

namespace BrantelConnect {

class ConsentBridge;

class ConnectPanelView : public QWidget {
    Q_OBJECT
  public:
    using Account = ConnectKit::ConnectState::Account;
    using Clock = std::function<ConnectKit::Instant()>;

    struct Services {
        ConnectKit::ConnectionManager* manager = nullptr;
        ConnectKit::Http* http = nullptr;  // the provider calls and the probes
        ConnectKit::OAuthEngine* engine = nullptr;  // the browser sign-in
        ConsentBridge* consent = nullptr;     // where its pre-consent question is answered
        ConnectKit::ProviderHosts hosts = ConnectKit::ProviderHosts::standard();
        brantel_platform::DesktopSettings* desktop = nullptr;
        brantel_platform::Workspace* workspace = nullptr;
        brantel_platform::Pasteboard* pasteboard = nullptr;
        // Whether a sign-in client is configured for the provider; none: the engine's config.
        std::function<bool(ConnectKit::Provider)> oneClickRegistered;
        // The long actions; they run on the worker pool. None: the manager's own.
        std::function<std::vector<std::string>(const Account&)> disconnect;
        // The host's road for "Disconnect", awaited on the GUI thread (the application lets the
        // daemon go of the destination before the account is torn down); replaces `disconnect`.
        std::function<BrantelRuntime::Task<void>(Account)> removeAccount;
        // Raised on the GUI thread after each change of the manager; none: the panel observes the
        // manager itself (its one observer).
        BrantelRuntime::ObservableSignal* managerChanged = nullptr;
        std::function<std::optional<std::string>(const Account&)> forget;
        std::function<std::vector<std::string>()> retryPasswordRotation;
        // The sign-in sheet for a provider; `close` dismisses it. None: the one-click sheet over
        // the manager, the engine and the client above.
        std::function<QWidget*(ConnectKit::Provider, std::function<void()> close)> signInSheet;
        Clock now;  // none: the system clock
    };

    explicit ConnectPanelView(Services services, QWidget* parent = nullptr);

    // The providers in the order the list shows them.
    static std::vector<ConnectKit::Provider> entries();

    std::optional<SnapshotSheet> initialSheet;
    std::optional<ConnectKit::Provider> initialExpandedRow;

    const ConnectPanelMachine::Modal& modal() const { return modal_; }
    const ConnectPanelMachine::Operations& operations() const { return operations_; }
    std::optional<ConnectKit::Provider> expanded() const { return expanded_; }
    // Whether the last expansion change was animated.
    bool lastChangeAnimated() const { return lastAnimated_; }
    QWidget* currentSheet() const { return sheet_; }

    void apply(const ConnectPanelMachine::ModalEvent& event);
    void toggleExpanded(ConnectKit::Provider provider);
    // Reads the manager again and redraws the ledger and the accounts.
    void reload();

    // The status line of an account row.
    static QString statusLine(const Account& account, ConnectKit::Instant now);
    static QString relativeTo(ConnectKit::Instant when, ConnectKit::Instant now);
    // "Done" when every ledger line is a changed-password line, else "All cleaned up".
    static QString doneTitle(const std::vector<ConnectKit::ConnectState::LedgerLine>& lines);

    QSize sizeHint() const override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuildLedger();
    void rebuildAccounts();
    void rebuildProviders(bool animate);
    void holdHeight();
    void showModal();
    void runDisconnect(const Account& account);
    void runForget(const Account& account);
    void runRetry();

    Services s_;
    ConnectPanelMachine::Modal modal_;
    ConnectPanelMachine::Operations operations_;
    std::optional<ConnectKit::Provider> expanded_;
    bool lastAnimated_ = false;
    QStackedLayout* layers_;
    QWidget* panel_;
    QWidget* ledgerBox_;
    QVBoxLayout* ledgerLayout_;
    QVBoxLayout* accountsLayout_;
    QVBoxLayout* providersLayout_;
    QWidget* sheetHost_;
    QPointer<QWidget> sheet_;
    // The control that had the keyboard as the sheet opened.
    BrantelRuntime::KeyboardPlace::Opener opener_;
};

}  // namespace BrantelConnect
