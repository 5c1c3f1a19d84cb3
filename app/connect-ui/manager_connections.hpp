// The application's connection port over the connection kit: the manager owns the connect state,
// its keychain rows and its queue of events; the engine runs the browser sign-ins, asking its
// questions (consent, an address no browser could open) through the bridge of the sheet that is
// up. Every blocking kit call runs on the worker pool; the GUI thread sees the changes as
// observable values.
#pragma once

// The kit's headers come before Qt's: the manager has a member named like Qt's `emit` keyword.
#include "app/connect/connection_manager.hpp"
#include "app/connect/http.hpp"
#include "app/connect/oauth_engine.hpp"

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/connect-ui/connect_panel_view.hpp"
#include "app/connect-ui/consent_bridge.hpp"
#include "app/runtime/connection_port.hpp"

namespace brantel_platform {
class SecretStore;
class Workspace;
}  // namespace brantel_platform

namespace BrantelConnect {

class ManagerConnections final : public BrantelRuntime::ConnectionPort {
  public:
    struct Options {
        std::filesystem::path stateDirectory;
        ConnectKit::KeychainStore keychain;  // default: the process's stores
        ConnectKit::ProviderHosts hosts = ConnectKit::ProviderHosts::standard();
        ConnectKit::Http::Options http;
        ConnectKit::OAuthEngine::Config signIn;
        // Where the DigitalOcean client secret is read; none: no secret.
        std::shared_ptr<brantel_platform::SecretStore> buildSecrets;
        // Opens an address in the default browser; called on the GUI thread. None: no browser.
        std::function<bool(const QString&)> openURL;
        // Announces a change of the stored credentials to the person's other processes, after
        // every locked write. None: nothing is announced.
        std::function<void()> postCredentialsUpdated;
    };

    explicit ManagerConnections(Options options);
    ~ManagerConnections() override;

    // The application's: the state folder, the Secret Service, the build's client ids, the
    // browser through `workspace`, the credentials-updated signal on the session bus.
    static std::shared_ptr<ManagerConnections> production(brantel_platform::Workspace* workspace);

    std::vector<BrantelRuntime::ConnectAccount> accounts() const override;
    BrantelRuntime::Observable<int64_t>& connectEventVersion() override { return version_; }
    std::vector<BrantelRuntime::ConnectEvent> consumeConnectEvents() override;
    BrantelRuntime::Task<std::vector<std::string>> disconnect(
        BrantelRuntime::ConnectAccount account) override;
    BrantelKit::Result<void, std::string> deleteS3(const std::string& account) override;
    BrantelRuntime::SignInEngine& signInEngine() override { return signInEngine_; }

    ConnectKit::ConnectionManager& manager() { return *manager_; }
    ConnectKit::Http& http() { return *http_; }
    ConnectKit::OAuthEngine& engine() { return *engine_; }
    ConsentBridge& bridge() { return *bridge_; }
    const ConnectKit::ProviderHosts& hosts() const { return hosts_; }
    // Raised on the GUI thread after every change the manager announces.
    BrantelRuntime::ObservableSignal& changed() { return changed_; }
    // The panel's services over this kit (the desktop ports and the roads are the host's).
    ConnectPanelView::Services panelServices();

  private:
    ConnectKit::ProviderHosts hosts_;
    std::shared_ptr<brantel_platform::SecretStore> buildSecrets_;
    std::unique_ptr<ConnectKit::Http> http_;
    std::unique_ptr<ConnectKit::ConnectionManager> manager_;
    std::unique_ptr<ConsentBridge> bridge_;
    std::unique_ptr<ConnectKit::OAuthEngine> engine_;
    BrantelRuntime::Observable<int64_t> version_{0};
    BrantelRuntime::ObservableSignal changed_;
    BrantelRuntime::SignInEngine signInEngine_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace BrantelConnect
