/*
 * Builds the connection kit's objects, wires them to each other and presents them to the
 * application as one port. Account lists and queued events are read from the manager and converted
 * to the port's plain types, while a disconnect goes to the worker pool. News travels the other
 * way: the manager's observer posts to the GUI thread, which updates the version and raises the
 * change signal. A shared flag ties those posts to this object's life.
 */
#include "app/connect-ui/manager_connections.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "app/connect/build_secrets.hpp"
#include "app/runtime/task.hpp"
#include "platform/desktop/workspace.hpp"
#include "platform/secret_service/credentials_signal.hpp"
#include "platform/secret_service/secret_service_store.hpp"

namespace BrantelConnect {

using BrantelRuntime::ConnectAccount;
using BrantelRuntime::ConnectEvent;
using ConnectKit::ConnectionManager;

namespace {

// Runs `open` on the GUI thread and answers what it answered; from the GUI thread itself, directly.
ConnectKit::BrowserOpener onGuiThread(std::function<bool(const QString&)> open) {
    // An empty function stays an empty opener; wrapped in the lambda it would throw when called.
    if (!open) return nullptr;
    return [open](const std::string& address) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return false;
        const QString url = QString::fromStdString(address);
        // A blocking queued call to the thread it is made from would deadlock, so the GUI thread
        // calls directly.
        if (QThread::currentThread() == app->thread()) return open(url);
        bool opened = false;
        // The caller is held until the lambda has run, which is why it may capture the locals by
        // reference.
        QMetaObject::invokeMethod(
            app, [&] { opened = open(url); }, Qt::BlockingQueuedConnection);
        return opened;
    };
}

ConnectEvent toPort(const ConnectionManager::ConnectEvent& event) {
    ConnectEvent out;
    if (const auto* run = std::get_if<ConnectionManager::CompletedRun>(&event.value)) {
        out.c = ConnectEvent::Case::runCompleted;
        out.run = {std::string(run->provider.rawValue()), run->bucket, run->endpoint,
                   run->accessKeyID, run->secretAccessKey};
    } else {
        const auto& gone = std::get<ConnectionManager::DisconnectedAccount>(event.value);
        out.c = ConnectEvent::Case::disconnected;
        out.disconnected = {std::string(gone.provider.rawValue()), gone.keychainAccount,
                            gone.bucket};
    }
    return out;
}

}  // namespace

// The order matters: the manager and the engine keep plain pointers to the HTTP client and the
// build secrets, and the engine takes its browser opener and its prompt from the bridge.
ManagerConnections::ManagerConnections(Options options)
    : hosts_(options.hosts), buildSecrets_(std::move(options.buildSecrets)) {
    http_ = std::make_unique<ConnectKit::Http>(options.http);
    ConnectionManager::Options m;
    m.keychain = options.keychain;
    m.http = http_.get();
    m.hosts = hosts_;
    m.buildSecrets = buildSecrets_.get();
    m.postCredentialsUpdated = std::move(options.postCredentialsUpdated);
    manager_ = std::make_unique<ConnectionManager>(options.stateDirectory, std::move(m));
    bridge_ = std::make_unique<ConsentBridge>();
    ConnectKit::OAuthEngine::Options e;
    e.http = http_.get();
    e.hosts = hosts_;
    e.secrets = buildSecrets_.get();
    e.openBrowser = bridge_->browserOpener(onGuiThread(std::move(options.openURL)));
    e.consent = bridge_->prompt();
    engine_ = std::make_unique<ConnectKit::OAuthEngine>(options.signIn, std::move(e));

    // The version is seeded before the observer is set, so it starts at the manager's value rather
    // than 0.
    version_.set(manager_->connectEventVersion());
    std::weak_ptr<bool> alive = alive_;
    manager_->setObserver([this, alive](ConnectionManager::Change change) {
        BrantelRuntime::postToGui([this, alive, change] {
            // A post can still be waiting in the GUI queue when this object is destroyed. The weak
            // pointer has then expired, and the closure returns before it touches any member.
            if (alive.expired()) return;
            if (change == ConnectionManager::Change::connectEventVersion)
                version_.set(manager_->connectEventVersion());
            emit changed_.changed();
        });
    });
}

ManagerConnections::~ManagerConnections() {
    // The flag goes first, so that posts already queued do nothing. The members are then destroyed
    // in reverse order, the engine before the bridge, the manager and the HTTP client it points
    // to.
    alive_.reset();
    engine_->cancel();
}

std::shared_ptr<ManagerConnections> ManagerConnections::production(
    brantel_platform::Workspace* workspace) {
    auto store = std::make_shared<brantel_platform::SecretServiceStore>();
    ConnectKit::KeychainStore::setDefaultStores(store, store);
    Options o;
    o.stateDirectory = ConnectKit::ConnectState::stateDir();
    o.buildSecrets = store;
    o.signIn.cloudflareClientID = ConnectKit::BuildSecrets::cloudflareClientID();
    o.signIn.digitaloceanClientID = ConnectKit::BuildSecrets::digitaloceanClientID();
    // Without a workspace the opener stays empty, and the engine's bridge gets no browser to try.
    if (workspace != nullptr)
        o.openURL = [workspace](const QString& url) { return workspace->openURL(url); };
    o.postCredentialsUpdated = [] { (void)brantel_platform::postCredentialsUpdated(); };
    return std::make_shared<ManagerConnections>(std::move(o));
}

std::vector<ConnectAccount> ManagerConnections::accounts() const {
    std::vector<ConnectAccount> out;
    for (const auto& a : manager_->state().accounts)
        out.push_back({a.provider, a.keychainAccount, a.bucket});
    return out;
}

std::vector<ConnectEvent> ManagerConnections::consumeConnectEvents() {
    std::vector<ConnectEvent> out;
    for (const auto& event : manager_->consumeConnectEvents()) out.push_back(toPort(event));
    return out;
}

BrantelRuntime::Task<std::vector<std::string>> ManagerConnections::disconnect(
    ConnectAccount account) {
    std::optional<ConnectionManager::Account> found;
    // The key's account and the bucket must both match; the provider is not compared.
    for (const auto& a : manager_->state().accounts)
        if (a.keychainAccount == account.keychainAccount && a.bucket == account.bucket) found = a;
    if (!found) co_return std::vector<std::string>{};
    ConnectionManager* manager = manager_.get();
    // The job has its own copy of the account, but only a pointer to the manager, which must live
    // until the job returns.
    auto call = BrantelRuntime::onPool([manager, a = *found] { return manager->disconnect(a); });
    auto lines = co_await call;
    co_return lines;
}

ConnectPanelView::Services ManagerConnections::panelServices() {
    ConnectPanelView::Services s;
    s.manager = manager_.get();
    s.http = http_.get();
    s.engine = engine_.get();
    s.consent = bridge_.get();
    s.hosts = hosts_;
    s.managerChanged = &changed_;
    return s;
}

BrantelKit::Result<void, std::string> ManagerConnections::deleteS3(const std::string& account) {
    auto deleted = manager_->keychain().deleteS3(account);
    // A key that is already absent counts as deleted, so a repeated call succeeds too.
    if (deleted.ok() || deleted.error().status == ConnectKit::KeychainError::notFound) return {};
    return BrantelKit::Err{deleted.error().text()};
}

}  // namespace BrantelConnect
