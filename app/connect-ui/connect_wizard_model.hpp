// The model behind the one-click sign-in sheet (Cloudflare R2, DigitalOcean Spaces): it walks the
// kit's wizard machine through sign-in, account, bucket and a minted, probed and committed
// bucket key. Every provider call, the sign-in and the probe run on the worker pool; the model
// itself lives on the GUI thread.
#pragma once

// The kit's headers come before Qt's: the manager has a member named like Qt's `emit` keyword.
#include "app/connect/connect_wizard_machine.hpp"
#include "app/connect/connection_manager.hpp"
#include "app/connect/oauth_engine.hpp"
#include "app/connect/s3_probe.hpp"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"
#include "base/result.hpp"

namespace brantel_platform {
class Pasteboard;
}

namespace BrantelConnect {

class ConsentBridge;

// What stopped a step of the wizard.
struct WizardError {
    enum class Kind { provider, probe, cancelled, other };
    Kind kind = Kind::other;
    std::optional<ConnectKit::ProviderError> provider;
    std::optional<ConnectKit::S3Probe::Failure> probe;

    static WizardError of(ConnectKit::ProviderError e) { return {Kind::provider, std::move(e), {}}; }
    static WizardError of(ConnectKit::S3Probe::Failure f) { return {Kind::probe, {}, f}; }
    static WizardError cancelled() { return {Kind::cancelled, {}, {}}; }
    static WizardError other() { return {}; }
};

template <class T>
using WizardResult = brantel_engine::Result<T, WizardError>;

class ConnectWizardModel : public QObject {
    Q_OBJECT
  public:
    using Phase = ConnectKit::ConnectWizardMachine::Phase;
    using Event = ConnectKit::ConnectWizardMachine::Event;
    using BucketInfo = ConnectKit::ProviderClient::BucketInfo;
    using Buckets = std::vector<BucketInfo>;

    struct MintInputs {
        ConnectKit::Provider provider = ConnectKit::Provider::r2;
        ConnectKit::OAuthGrant grant;
        ConnectKit::ProviderAccount account;
        bool makeNew = false;
        std::string bucketName;
        std::string newBucketRegion;
        std::optional<std::string> selectedBucketName;
        std::optional<std::string> selectedBucketRegion;
    };

    // All four run on the worker pool.
    using RunSignIn = std::function<WizardResult<ConnectKit::OAuthGrant>()>;
    using FetchAccounts =
        std::function<WizardResult<std::vector<ConnectKit::ProviderAccount>>(const ConnectKit::OAuthGrant&)>;
    using LoadBucketList = std::function<WizardResult<Buckets>(const ConnectKit::OAuthGrant&,
                                                               const ConnectKit::ProviderAccount&)>;
    using MintBatch = std::function<WizardResult<std::string>(const MintInputs&)>;

    // What the default closures use. `http` and `engine` must outlive every call.
    struct Context {
        ConnectKit::ConnectionManager* manager = nullptr;
        ConnectKit::OAuthEngine* engine = nullptr;
        ConnectKit::Http* http = nullptr;
        ConnectKit::ProviderHosts hosts = ConnectKit::ProviderHosts::standard();
        // Where the engine's pre-consent question is answered (the sheet presents it); none:
        // the engine asks nobody here.
        ConsentBridge* consent = nullptr;
        // Whether a sign-in client is configured for the provider; none: ask the engine.
        std::function<bool(ConnectKit::Provider)> hasClientID;
        // Where an authorization address no browser opened is copied; none: no copy button.
        brantel_platform::Pasteboard* pasteboard = nullptr;
    };

    ConnectWizardModel(ConnectKit::Provider provider, Context context, RunSignIn runSignIn = {},
                       FetchAccounts fetchAccounts = {}, LoadBucketList loadBucketList = {},
                       MintBatch mintBatch = {}, QObject* parent = nullptr);
    ~ConnectWizardModel() override;

    const Phase& phase() const { return phase_; }
    ConnectKit::Provider provider() const { return provider_; }
    const std::optional<ConnectKit::ProviderAccount>& selectedAccount() const { return selectedAccount_; }
    const std::optional<BucketInfo>& selectedBucket() const { return selectedBucket_; }
    bool makeNewBucket() const { return makeNewBucket_; }
    const std::string& newBucketName() const { return newBucketName_; }
    const std::string& newBucketRegion() const { return newBucketRegion_; }

    void setSelectedAccount(std::optional<ConnectKit::ProviderAccount> account);
    void setSelectedBucket(std::optional<BucketInfo> bucket);
    void setMakeNewBucket(bool on);
    void setNewBucketName(std::string name);
    void setNewBucketRegion(std::string region);

    std::optional<QString> errorText() const;
    ConnectKit::ConnectWizardMachine::Shape shape() const;
    std::optional<std::string> mintedAccessKeyID() const;
    bool busy() const { return phase_.isRunning(); }
    Buckets bucketRows() const;
    bool digitalOceanWriteMissing() const;
    // The bucket the mint would use is named ("Continue" is enabled).
    bool canMint() const;

    bool perform(const Event& event);
    BrantelRuntime::Task<void> run();
    BrantelRuntime::Task<void> continueToBuckets();
    BrantelRuntime::Task<void> mint();

    static QString errorLine(const WizardError& error);
    // A fresh "brantel-" name.
    static std::string freshBucketName();

    // The default mint: verify, create the bucket when asked (once per wizard), mint, probe,
    // commit; a key minted by this attempt is revoked when a later step fails.
    // What one wizard remembers across its mint attempts: the buckets it created (a retry does
    // not create them again).
    struct MintMemory {
        std::mutex m;
        std::set<std::string> createdBuckets;
    };
    static WizardResult<std::string> defaultMintBatch(const MintInputs& inputs, const Context& context,
                                                      MintMemory& memory);
    // The closure `mint()` uses when none was given: it holds the model weakly and fails with a
    // cancellation once the model is gone.
    MintBatch weakDefaultMint() const;

  signals:
    void changed();

  private:
    ConnectKit::Provider provider_;
    Context context_;
    RunSignIn runSignIn_;
    FetchAccounts fetchAccounts_;
    LoadBucketList loadBucketList_;
    MintBatch mintBatch_;
    Phase phase_;
    std::optional<ConnectKit::ProviderAccount> selectedAccount_;
    std::optional<BucketInfo> selectedBucket_;
    bool makeNewBucket_ = false;
    std::string newBucketName_;
    std::string newBucketRegion_ = "nyc3";
    std::shared_ptr<MintMemory> memory_;
};

}  // namespace BrantelConnect
