// The pure machine of the one-click connect wizard (sign in, choose the account, choose or create
// the bucket, make and prove the key): which event may follow which phase, what a failed run keeps
// to resume, and what the wizard's rows, pickers, spinner and lines show for a phase.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/connect/provider_client.hpp"
#include "app/connect/records.hpp"

namespace ConnectKit::ConnectWizardMachine {

enum class Site { signIn, accounts, buckets, mint };

using Buckets = std::vector<ProviderClient::BucketInfo>;

struct BucketPick {
    OAuthGrant grant;
    ProviderAccount account;
    Buckets buckets;
    bool operator==(const BucketPick&) const = default;
};

struct Failure {
    Site site;
    std::optional<OAuthGrant> grant;
    std::vector<ProviderAccount> accounts;
    std::optional<ProviderAccount> account;
    Buckets buckets;
    std::string message;

    Failure(Site site, std::optional<OAuthGrant> grant, std::string message)
        : site(site), grant(std::move(grant)), message(std::move(message)) {}
    bool operator==(const Failure&) const = default;
};

namespace phase {
struct SignIn {
    bool operator==(const SignIn&) const = default;
};
struct LoadingAccounts {
    OAuthGrant grant;
    bool operator==(const LoadingAccounts&) const = default;
};
struct PickAccount {
    OAuthGrant grant;
    std::vector<ProviderAccount> accounts;
    bool operator==(const PickAccount&) const = default;
};
struct LoadingBuckets {
    OAuthGrant grant;
    ProviderAccount account;
    std::vector<ProviderAccount> accounts;
    bool operator==(const LoadingBuckets&) const = default;
};
struct PickBucket {
    BucketPick pick;
    bool operator==(const PickBucket&) const = default;
};
struct Minting {
    BucketPick pick;
    bool operator==(const Minting&) const = default;
};
struct Done {
    OAuthGrant grant;
    std::string mintedAccessKeyID;
    bool operator==(const Done&) const = default;
};
struct Failed {
    Failure failure;
    bool operator==(const Failed&) const = default;
};
}  // namespace phase

struct Phase {
    std::variant<phase::SignIn, phase::LoadingAccounts, phase::PickAccount, phase::LoadingBuckets,
                 phase::PickBucket, phase::Minting, phase::Done, phase::Failed>
        value;

    template <class T>
    Phase(T v) : value(std::move(v)) {}
    Phase() : value(phase::SignIn{}) {}

    // Work is under way: signIn, loadingAccounts, loadingBuckets, minting.
    bool isRunning() const;
    std::optional<OAuthGrant> grant() const;
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Phase&) const = default;
};

namespace event {
struct OAuthSucceeded {
    OAuthGrant grant;
};
struct AccountsLoaded {
    std::vector<ProviderAccount> accounts;
};
struct ContinueWithAccount {
    ProviderAccount account;
};
struct BucketsLoaded {
    Buckets buckets;
};
struct BeginMint {};
struct MintSucceeded {
    std::string mintedAccessKeyID;
};
struct Failed {
    std::string message;
};
}  // namespace event

using Event =
    std::variant<event::OAuthSucceeded, event::AccountsLoaded, event::ContinueWithAccount,
                 event::BucketsLoaded, event::BeginMint, event::MintSucceeded, event::Failed>;

struct Shape {
    bool row1Done = false;
    bool row2Active = false;
    bool row2Done = false;
    bool row3Done = false;
    bool row4Done = false;
    bool accountPicker = false;
    bool bucketPicker = false;
    bool spinnerOnRow2 = false;
    bool verifiedLine = false;
    bool errorLine = false;
    std::vector<ProviderAccount> accounts;
    bool operator==(const Shape&) const = default;
};

// The next phase, or nothing when the event is refused in `current` (the caller keeps it).
std::optional<Phase> transition(const Phase& current, const Event& event);
Shape shape(const Phase& phase);

}  // namespace ConnectKit::ConnectWizardMachine
