/*
 * Drives the connect sheet from sign-in to a committed bucket key. run() signs in and loads
 * accounts, going on to continueToBuckets() by itself when there is just one; mint() follows once
 * a bucket is chosen. These coroutines feed events to perform(), which asks the wizard machine for
 * the next phase and emits changed() when it differs. Slow work runs on the pool in closures that
 * hold copies, and after the wait a QPointer tells whether the model still exists.
 * defaultMintBatch() does the provider work, and the MintMemory its attempts share keeps a retry
 * from creating a bucket twice.
 */
#include "app/connect-ui/connect_wizard_model.hpp"

#include <QPointer>
#include <mutex>
#include <set>

#include "app/connect-ui/connect_format.hpp"
#include "app/connect-ui/connect_ui_strings.hpp"
#include "app/connect-ui/hostname.hpp"
#include "app/connect/connect_copy.hpp"

namespace BrantelConnect {

namespace M = ConnectKit::ConnectWizardMachine;
using ConnectKit::Provider;

namespace {

// The grant the refresh wrapper handed its body, carried out of it.
class MintBox {
  public:
    // Starts with the sign-in grant; each set() replaces it, so get() returns the grant the
    // wrapper's body saw last.
    explicit MintBox(ConnectKit::OAuthGrant g) : grant_(std::move(g)) {}
    void set(const ConnectKit::OAuthGrant& g) {
        std::lock_guard lock(m_);
        grant_ = g;
    }
    ConnectKit::OAuthGrant get() const {
        std::lock_guard lock(m_);
        return grant_;
    }

  private:
    mutable std::mutex m_;
    ConnectKit::OAuthGrant grant_;
};

// Drops anything finer than a second, so 12.9 s after the epoch becomes 12 s; a missing date stays
// missing.
std::optional<ConnectKit::Instant> toInstant(const std::optional<ConnectKit::Date>& d) {
    if (!d) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::seconds>(*d);
}

}  // namespace

ConnectWizardModel::ConnectWizardModel(Provider provider, Context context, RunSignIn runSignIn,
                                       FetchAccounts fetchAccounts, LoadBucketList loadBucketList,
                                       MintBatch mintBatch, QObject* parent)
    : QObject(parent),
      provider_(provider),
      context_(std::move(context)),
      runSignIn_(std::move(runSignIn)),
      fetchAccounts_(std::move(fetchAccounts)),
      loadBucketList_(std::move(loadBucketList)),
      mintBatch_(std::move(mintBatch)),
      memory_(std::make_shared<MintMemory>()) {
    // The default closures capture this copy and the provider by value, never `this`, because they
    // run on the pool and may still be running when the model is destroyed.
    const Context ctx = context_;
    if (!runSignIn_) {
        runSignIn_ = [ctx, provider]() -> WizardResult<ConnectKit::OAuthGrant> {
            if (ctx.engine == nullptr) return brantel_engine::Err{WizardError::other()};
            auto grant = ctx.engine->run(provider);
            if (!grant.ok()) return brantel_engine::Err{WizardError::other()};
            return std::move(grant).value();
        };
    }
    if (!fetchAccounts_) {
        fetchAccounts_ = [ctx, provider](const ConnectKit::OAuthGrant& grant)
            -> WizardResult<std::vector<ConnectKit::ProviderAccount>> {
            // Only R2 has its accounts listed. Any other provider gets one fixed entry, which
            // makes run() select it and go straight on to the buckets.
            if (provider != Provider::r2) {
                return std::vector<ConnectKit::ProviderAccount>{
                    {"team", uiText("branch.account.doteam").toStdString()}};
            }
            ConnectKit::ProviderClient client(*ctx.http, ctx.hosts);
            auto list = client.r2Accounts(grant.accessToken);
            if (!list.ok()) return brantel_engine::Err{WizardError::of(list.error())};
            std::vector<ConnectKit::ProviderAccount> out;
            for (const auto& a : *list) out.push_back({a.id, a.name});
            return out;
        };
    }
    if (!loadBucketList_) {
        loadBucketList_ = [ctx, provider](const ConnectKit::OAuthGrant& grant,
                                          const ConnectKit::ProviderAccount& account)
            -> WizardResult<Buckets> {
            ConnectKit::ProviderClient client(*ctx.http, ctx.hosts);
            if (provider != Provider::r2) return client.doSpacesBuckets();
            auto names = client.r2Buckets(grant.accessToken, account.id);
            if (!names.ok()) return brantel_engine::Err{WizardError::of(names.error())};
            Buckets out;
            // R2 buckets are listed by name alone, so their region stays empty.
            for (const auto& n : *names) out.push_back({n, std::nullopt});
            return out;
        };
    }
}

ConnectWizardModel::~ConnectWizardModel() = default;

// Like the other setters, it emits only on a real change, so a view that writes the same value
// back from its changed() handler does not start a loop.
void ConnectWizardModel::setSelectedAccount(std::optional<ConnectKit::ProviderAccount> account) {
    if (selectedAccount_ == account) return;
    selectedAccount_ = std::move(account);
    emit changed();
}

void ConnectWizardModel::setSelectedBucket(std::optional<BucketInfo> bucket) {
    if (selectedBucket_ == bucket) return;
    selectedBucket_ = std::move(bucket);
    emit changed();
}

void ConnectWizardModel::setMakeNewBucket(bool on) {
    if (makeNewBucket_ == on) return;
    makeNewBucket_ = on;
    emit changed();
}

void ConnectWizardModel::setNewBucketName(std::string name) {
    if (newBucketName_ == name) return;
    newBucketName_ = std::move(name);
    emit changed();
}

void ConnectWizardModel::setNewBucketRegion(std::string region) {
    if (newBucketRegion_ == region) return;
    newBucketRegion_ = std::move(region);
    emit changed();
}

std::optional<QString> ConnectWizardModel::errorText() const {
    if (const auto* f = phase_.as<M::phase::Failed>()) return QString::fromStdString(f->failure.message);
    return std::nullopt;
}

M::Shape ConnectWizardModel::shape() const { return M::shape(phase_); }

std::optional<std::string> ConnectWizardModel::mintedAccessKeyID() const {
    if (const auto* d = phase_.as<M::phase::Done>()) return d->mintedAccessKeyID;
    return std::nullopt;
}

ConnectWizardModel::Buckets ConnectWizardModel::bucketRows() const {
    if (const auto* p = phase_.as<M::phase::PickBucket>()) return p->pick.buckets;
    if (const auto* p = phase_.as<M::phase::Minting>()) return p->pick.buckets;
    // A failed mint still shows the list the person picked from; a failure at another site has no
    // rows to show.
    if (const auto* f = phase_.as<M::phase::Failed>()) {
        if (f->failure.site == M::Site::mint) return f->failure.buckets;
    }
    return {};
}

bool ConnectWizardModel::digitalOceanWriteMissing() const {
    if (provider_ != Provider::digitalocean) return false;
    // Without a grant in the current phase nothing is reported missing. With one, the scope text
    // is searched for "write": "read" alone gives true, "read write" gives false.
    const auto grant = phase_.grant();
    return grant && grant->grantedScopes.find("write") == std::string::npos;
}

bool ConnectWizardModel::canMint() const {
    // Only the active choice counts: with the new-bucket option on, an empty name blocks the mint
    // even if an existing bucket is still selected.
    if (makeNewBucket_) return !newBucketName_.empty();
    return selectedBucket_ && !selectedBucket_->name.empty();
}

// Returns false when the machine has no transition for the event in this phase, and the phase then
// stays as it was. An accepted event that leads to an equal phase returns true without a signal,
// so callers must read the result as "accepted", not "changed".
bool ConnectWizardModel::perform(const Event& event) {
    auto next = M::transition(phase_, event);
    if (!next) return false;
    if (!(*next == phase_)) {
        phase_ = std::move(*next);
        emit changed();
    }
    return true;
}

QString ConnectWizardModel::errorLine(const WizardError& error) {
    // A scope refusal is tested first because the person can cure it by reconnecting. Other
    // provider errors carry no probe failure, so they end at the general line below, as do
    // cancellations.
    if (error.provider && ConnectKit::ProviderClient::isScopeRefusal(*error.provider)) {
        return QStringLiteral("Brantel needs these permissions. Reconnect and keep them ticked.");
    }
    if (error.probe) return ConnectFormat::errorLine(*error.probe);
    return ConnectFormat::errorLine(std::nullopt);
}

std::string ConnectWizardModel::freshBucketName() {
    auto suffix = ConnectKit::RandomName::suffix(6);
    // If no random suffix can be drawn, the name is the fixed "brantel-backup", which the person
    // can still edit before the mint.
    return "brantel-" + (suffix.ok() ? *suffix : std::string("backup"));
}

BrantelRuntime::Task<void> ConnectWizardModel::run() {
    QPointer<ConnectWizardModel> self(this);
    // Only a wizard still at sign-in may start, so a call in a later phase does nothing.
    if (!phase_.as<M::phase::SignIn>()) co_return;
    // The context's own check wins over the engine's configuration; with neither present, there is
    // no client and the wizard fails before any sign-in is tried.
    const bool hasClient = context_.hasClientID
                               ? context_.hasClientID(provider_)
                               : (context_.engine != nullptr &&
                                  context_.engine->config().clientID(provider_).has_value());
    if (!hasClient) {
        perform(M::event::Failed{ConnectKit::ConnectCopy::waitLine()});
        co_return;
    }
    // The closure is copied out of the model so that the pool never reads a member, which could be
    // gone by then.
    auto signIn = runSignIn_;
    auto signInCall = BrantelRuntime::onPool([signIn] { return signIn(); });
    auto grant = co_await signInCall;
    // The model may have been destroyed during the wait; no member may be touched before this
    // check. The same check follows the other waits on the pool.
    if (!self) co_return;
    if (!grant.ok()) {
        perform(M::event::Failed{errorLine(grant.error()).toStdString()});
        co_return;
    }
    perform(M::event::OAuthSucceeded{*grant});
    auto fetch = fetchAccounts_;
    const ConnectKit::OAuthGrant g = *grant;
    auto fetchCall = BrantelRuntime::onPool([fetch, g] { return fetch(g); });
    auto accounts = co_await fetchCall;
    if (!self) co_return;
    if (!accounts.ok()) {
        perform(M::event::Failed{errorLine(accounts.error()).toStdString()});
        co_return;
    }
    if (accounts->empty()) {
        // Nothing to pick: a failure at the accounts site, not a screen without controls.
        perform(M::event::Failed{errorLine(WizardError::other()).toStdString()});
        co_return;
    }
    perform(M::event::AccountsLoaded{*accounts});
    if (accounts->size() == 1) {
        setSelectedAccount(accounts->front());
        // One account: nothing to pick, so the bucket list follows by itself.
        co_await continueToBuckets();
    }
}

BrantelRuntime::Task<void> ConnectWizardModel::continueToBuckets() {
    QPointer<ConnectWizardModel> self(this);
    // With several accounts the selection must be set before this call; without one, nothing
    // happens.
    if (!selectedAccount_) co_return;
    if (!perform(M::event::ContinueWithAccount{*selectedAccount_})) co_return;
    const auto* loading = phase_.as<M::phase::LoadingBuckets>();
    if (loading == nullptr) co_return;
    // Grant and account are copied before the wait, since `loading` points into phase_ and dangles
    // as soon as the phase is replaced.
    const ConnectKit::OAuthGrant grant = loading->grant;
    const ConnectKit::ProviderAccount account = *selectedAccount_;
    auto load = loadBucketList_;
    auto call = BrantelRuntime::onPool([load, grant, account] { return load(grant, account); });
    auto buckets = co_await call;
    if (!self) co_return;
    if (!buckets.ok()) {
        perform(M::event::Failed{errorLine(buckets.error()).toStdString()});
        co_return;
    }
    // The suggested name is set before the event, so the picker already has it when the new phase
    // is announced. Each load of the list replaces the earlier suggestion.
    setNewBucketName(freshBucketName());
    perform(M::event::BucketsLoaded{*buckets});
}

BrantelRuntime::Task<void> ConnectWizardModel::mint() {
    QPointer<ConnectWizardModel> self(this);
    // BeginMint is also the guard against a second mint: when the machine refuses it in the
    // current phase, nothing is sent to the pool.
    if (!perform(M::event::BeginMint{})) co_return;
    const auto* minting = phase_.as<M::phase::Minting>();
    if (minting == nullptr) co_return;
    // A snapshot of the choices, taken before the work leaves for the pool. Later edits in the
    // sheet change the model but not the mint under way.
    MintInputs in;
    in.provider = provider_;
    in.grant = minting->pick.grant;
    in.account = minting->pick.account;
    in.makeNew = makeNewBucket_;
    in.bucketName = makeNewBucket_ ? newBucketName_
                                   : (selectedBucket_ ? selectedBucket_->name : std::string());
    in.newBucketRegion = newBucketRegion_;
    if (selectedBucket_) {
        in.selectedBucketName = selectedBucket_->name;
        in.selectedBucketRegion = selectedBucket_->region;
    }
    MintBatch batch = mintBatch_ ? mintBatch_ : weakDefaultMint();
    // Without a manager there is no state folder to pass on, and the default batch then fails
    // before it makes a network call.
    const auto folder = context_.manager != nullptr ? context_.manager->stateDirectory() : std::nullopt;
    auto call = BrantelRuntime::onPool([batch, in, folder] {
        // The connect-state lock is held for the whole mint, network calls included.
        return ConnectKit::ConnectState::withControlPlaneBatch(folder, [&] { return batch(in); });
    });
    auto minted = co_await call;
    if (!self) co_return;
    if (!minted.ok()) {
        perform(M::event::Failed{errorLine(minted.error()).toStdString()});
        co_return;
    }
    perform(M::event::MintSucceeded{*minted});
}

ConnectWizardModel::MintBatch ConnectWizardModel::weakDefaultMint() const {
    // Weak, because the closure must not keep the wizard's memory alive while it waits for its
    // turn. If the model goes first, the batch ends as cancelled before minting. Once lock() has
    // succeeded, `memory` holds the set and its mutex to the end of the batch, so closing the
    // wizard no longer stops it.
    std::weak_ptr<MintMemory> weak = memory_;
    const Context ctx = context_;
    return [weak, ctx](const MintInputs& in) -> WizardResult<std::string> {
        auto memory = weak.lock();
        if (!memory) return brantel_engine::Err{WizardError::cancelled()};
        return defaultMintBatch(in, ctx, *memory);
    };
}

WizardResult<std::string> ConnectWizardModel::defaultMintBatch(const MintInputs& in,
                                                               const Context& ctx,
                                                               MintMemory& memory) {
    using brantel_engine::Err;
    const Provider provider = in.provider;
    const bool r2 = provider == Provider::r2;
    // 1. Bucket and region; never a key for an unnamed bucket.
    const std::string bucket = in.makeNew ? in.bucketName : in.selectedBucketName.value_or("");
    std::string region = in.makeNew ? in.newBucketRegion : in.selectedBucketRegion.value_or("nyc3");
    if (r2) region = "auto";
    // These checks come before the first provider call, so failing here leaves nothing to undo.
    if (bucket.empty() || ctx.manager == nullptr || ctx.http == nullptr) {
        return Err{WizardError::other()};
    }
    const std::string& accountID = in.account.id;
    // 2. Endpoint.
    const std::string endpoint = r2 ? "https://" + accountID + "." + ctx.hosts.r2StorageDomain
                                    : "https://" + region + "." + ctx.hosts.spacesDomain;
    ConnectKit::ProviderClient client(*ctx.http, ctx.hosts);
    // 3. The grant can see the account.
    if (r2 && ctx.engine != nullptr) {
        ConnectKit::ProviderClient fresh(*ctx.http, ctx.hosts);
        // Runs before a bucket or key is made, so a grant that cannot see the account leaves
        // nothing behind.
        auto seen = ctx.engine->verifyAccount(in.grant, accountID, fresh);
        if (!seen.ok()) return Err{WizardError::of(seen.error())};
    }
    // 4-5. The freshest grant; the bucket made once.
    ConnectKit::ConnectState::Account provisional;
    // A stand-by record that gives the refresh wrapper an account to work with. Step 10 copies it
    // and fills in the key's details, so the bucket, endpoint and prefix set here are the ones
    // committed.
    provisional.provider = std::string(provider.rawValue());
    provisional.accountID = accountID;
    provisional.bucket = bucket;
    provisional.endpoint = endpoint;
    provisional.prefix = "tm";
    provisional.providerUserID = accountID;
    provisional.accessTokenExpiresAt = toInstant(in.grant.expiresAt);
    // The body below stores the grant it is given, because the wrapper returns only success or
    // failure while the minting and any revoking need the token itself.
    MintBox box(in.grant);
    auto fresh = ConnectKit::ProviderClient::withFreshToken(
        provisional, *ctx.manager, in.grant,
        [&](const ConnectKit::OAuthGrant& g) -> ConnectKit::ProviderResult<void> {
            box.set(g);
            if (r2 && in.makeNew) {
                // The lock is held across the create call, so two attempts that share this memory
                // cannot both find the bucket absent and create it.
                std::lock_guard lock(memory.m);
                if (memory.createdBuckets.count(bucket) != 0) return {};
                auto made = client.r2CreateBucket(g.accessToken, accountID, bucket);
                // Recorded only on success, so a failed creation is tried again on the next
                // attempt. After a success, a retry under the same name returns early above and
                // goes on to mint.
                if (made.ok()) memory.createdBuckets.insert(bucket);
                return made;
            }
            return {};
        });
    if (!fresh.ok()) return Err{WizardError::of(fresh.error())};
    const ConnectKit::OAuthGrant mintGrant = box.get();
    // 6-8. Mint.
    ConnectKit::S3Credentials keys;
    std::string mintedID, mintedName;
    std::optional<ConnectKit::Instant> keyExpiry;
    if (r2) {
        auto tokenName = ConnectKit::RandomName::token();
        // No key exists yet at this point, so returning needs no revoke.
        if (!tokenName.ok()) return Err{WizardError::other()};
        auto token = client.r2MintToken(mintGrant.accessToken, accountID, bucket, *tokenName);
        if (!token.ok()) return Err{WizardError::of(token.error())};
        // R2 hands back an API token, not a key pair; the S3 credentials for the probe and the
        // commit are derived from its id and value.
        keys = ConnectKit::ProviderClient::s3CredentialsFromToken(token->id, token->value);
        mintedID = token->id;
        // The stored name tells a token without an expiry date apart from one that has it.
        mintedName = *tokenName + (token->expiresAt ? "" : " (token does not expire until reconnect)");
        keyExpiry = token->expiresAt;
    } else {
        const std::string keyName = ConnectKit::RandomName::spacesKey(Hostname::current().toStdString());
        // For Spaces the key comes before the bucket, the reverse of R2, because the bucket is
        // created over S3 and that call is signed with the new key.
        auto key = client.doMintSpacesKey(mintGrant.accessToken, keyName, bucket);
        if (!key.ok()) return Err{WizardError::of(key.error())};
        keys = {key->accessKey, key->secret};
        mintedID = key->id;
        mintedName = keyName;
        if (in.makeNew) {
            std::lock_guard lock(memory.m);
            // A retry mints a new key each time, but skips creation when an earlier attempt of
            // this wizard already made the bucket.
            if (memory.createdBuckets.count(bucket) == 0) {
                auto made = client.doCreateBucketS3(bucket, region, keys.accessKeyID, keys.secretAccessKey);
                if (!made.ok()) {
                    // The key was minted a moment ago and would outlive the failed attempt, so it
                    // is revoked here; if that fails, a ledger line names it as left behind.
                    if (!client.doRevokeSpacesKey(mintGrant.accessToken, mintedID).ok()) {
                        (void)ctx.manager->persistLedger({ConnectKit::ConnectionManager::itemLeftLine(
                            provider, mintedID, ctx.hosts)});
                    }
                    return Err{WizardError::of(made.error())};
                }
                memory.createdBuckets.insert(bucket);
            }
        }
    }
    // A later failure revokes what this attempt minted (best effort).
    // When that fails, the person learns of the key left live through the disconnect ledger.
    auto revoke = [&] {
        // Only the key is undone. A bucket created above stays, and since it is in createdBuckets
        // the next attempt uses it as it is.
        const bool revoked = r2 ? client.r2RevokeToken(mintGrant.accessToken, accountID, mintedID).ok()
                                : client.doRevokeSpacesKey(mintGrant.accessToken, mintedID).ok();
        if (!revoked) {
            (void)ctx.manager->persistLedger(
                {ConnectKit::ConnectionManager::itemLeftLine(provider, mintedID, ctx.hosts)});
        }
    };
    // 9. Probe.
    ConnectKit::S3Probe probe(*ctx.http);
    // Tries the new key on the real bucket before anything is committed. A region is passed only
    // for Spaces.
    auto probed = probe.run({endpoint, bucket, keys.accessKeyID, keys.secretAccessKey,
                             r2 ? std::nullopt : std::optional<std::string>(region)});
    if (!probed.ok()) {
        revoke();
        return Err{WizardError::of(probed.error())};
    }
    // The probe can finish without an error and still report a bad result. That is treated as a
    // hash mismatch and also costs the key.
    if (!probed->ok) {
        revoke();
        return Err{WizardError::of(ConnectKit::S3Probe::Failure::hashMismatch())};
    }
    // 10-11. Commit, with the sign-in grant's expiry as the account's token expiry.
    ConnectKit::ConnectState::Account account = provisional;
    // Provider, account and bucket together form the keychain name, so two buckets in one account
    // get separate entries: account "a1" with buckets "x" and "y" ends in ":a1:x" and ":a1:y".
    account.keychainAccount = std::string(provider.rawValue()) + ":" + accountID + ":" + bucket;
    // The account id stands in when the grant names no user.
    account.providerUserID = in.grant.providerUserID.empty() ? accountID : in.grant.providerUserID;
    account.accessTokenExpiresAt = toInstant(in.grant.expiresAt);
    account.mintedID = mintedID;
    account.mintedName = mintedName;
    (void)keyExpiry;
    auto committed = ctx.manager->commitConnection(account, in.grant, keys);
    if (!committed.ok()) {
        // Without a committed connection nothing would use the key, so it is withdrawn as after a
        // failed probe.
        revoke();
        return Err{WizardError::other()};
    }
    // Only the access key id goes back to mint() for the MintSucceeded event; the secret is not
    // passed to the model.
    return keys.accessKeyID;
}

}  // namespace BrantelConnect
