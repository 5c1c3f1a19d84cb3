/*
 * Decides the steps of the sign-in wizard as pure functions: a phase and an event give the next
 * phase, and a phase gives what the screen shows. Phases carry the data that later steps need, so
 * the grant from sign-in travels along to the end. The caller does the real work, reports its
 * outcome as an event and keeps its phase when the answer is nothing. A failure records its step
 * and, for the bucket and key steps, the data a retry needs.
 */
#include "app/connect/connect_wizard_machine.hpp"

namespace ConnectKit::ConnectWizardMachine {

bool Phase::isRunning() const {
    return as<phase::SignIn>() || as<phase::LoadingAccounts>() || as<phase::LoadingBuckets>() ||
           as<phase::Minting>();
}

// A failure at sign-in holds no grant, so it gives nothing, as the sign-in phase itself does.
std::optional<OAuthGrant> Phase::grant() const {
    if (const auto* p = as<phase::LoadingAccounts>()) return p->grant;
    if (const auto* p = as<phase::PickAccount>()) return p->grant;
    if (const auto* p = as<phase::LoadingBuckets>()) return p->grant;
    if (const auto* p = as<phase::Done>()) return p->grant;
    if (const auto* p = as<phase::PickBucket>()) return p->pick.grant;
    if (const auto* p = as<phase::Minting>()) return p->pick.grant;
    if (const auto* p = as<phase::Failed>()) return p->failure.grant;
    return std::nullopt;
}

// An event that does not fit the phase falls through to the final return: a late BucketsLoaded
// after a failure, for example, changes nothing.
std::optional<Phase> transition(const Phase& current, const Event& ev) {
    const auto* failed = std::get_if<event::Failed>(&ev);
    if (current.as<phase::SignIn>()) {
        if (const auto* e = std::get_if<event::OAuthSucceeded>(&ev))
            return Phase(phase::LoadingAccounts{e->grant});
        if (failed)
            return Phase(phase::Failed{Failure(Site::signIn, std::nullopt, failed->message)});
    } else if (const auto* p = current.as<phase::LoadingAccounts>()) {
        if (const auto* e = std::get_if<event::AccountsLoaded>(&ev))
            return Phase(phase::PickAccount{p->grant, e->accounts});
        if (failed) return Phase(phase::Failed{Failure(Site::accounts, p->grant, failed->message)});
    } else if (const auto* p = current.as<phase::PickAccount>()) {
        if (const auto* e = std::get_if<event::ContinueWithAccount>(&ev))
            return Phase(phase::LoadingBuckets{p->grant, e->account, p->accounts});
    } else if (const auto* p = current.as<phase::LoadingBuckets>()) {
        if (const auto* e = std::get_if<event::BucketsLoaded>(&ev))
            return Phase(phase::PickBucket{BucketPick{p->grant, p->account, e->buckets}});
        if (failed) {
            // The whole account list is kept with the chosen account, so the picker can come back
            // and the person may choose another one.
            Failure f(Site::buckets, p->grant, failed->message);
            f.accounts = p->accounts;
            f.account = p->account;
            return Phase(phase::Failed{std::move(f)});
        }
    } else if (const auto* p = current.as<phase::PickBucket>()) {
        if (std::holds_alternative<event::BeginMint>(ev)) return Phase(phase::Minting{p->pick});
    } else if (const auto* p = current.as<phase::Minting>()) {
        if (const auto* e = std::get_if<event::MintSucceeded>(&ev))
            return Phase(phase::Done{p->pick.grant, e->mintedAccessKeyID});
        if (failed) {
            Failure f(Site::mint, p->pick.grant, failed->message);
            // The account list was dropped on entering PickBucket; a retry of this step needs just
            // the grant, the account and the buckets.
            f.account = p->pick.account;
            f.buckets = p->pick.buckets;
            return Phase(phase::Failed{std::move(f)});
        }
    } else if (const auto* p = current.as<phase::Failed>()) {
        const Failure& f = p->failure;
        // The retry takes the account from the event, which may differ from the one that failed,
        // and reuses the kept list.
        if (const auto* e = std::get_if<event::ContinueWithAccount>(&ev);
            e && f.site == Site::buckets && f.grant)
            return Phase(phase::LoadingBuckets{*f.grant, e->account, f.accounts});
        // Only a failure of the key step can go back to minting, with the same pick. Failures of
        // sign-in or of loading accounts accept no event, so starting over needs a new Phase.
        if (std::holds_alternative<event::BeginMint>(ev) && f.site == Site::mint && f.grant &&
            f.account)
            return Phase(phase::Minting{BucketPick{*f.grant, *f.account, f.buckets}});
    }
    return std::nullopt;
}

Shape shape(const Phase& phase) {
    Shape s;
    // The account step of a phase that carries the account list: a picker for two or more.
    auto accountStep = [&s](const std::vector<ProviderAccount>& accounts, bool spinnerWhenOne) {
        // Two accounts show the picker and no spinner, even while buckets load; one account or
        // none shows the spinner if the caller asks for it.
        s.row1Done = s.row2Active = true;
        s.accounts = accounts;
        if (accounts.size() >= 2)
            s.accountPicker = true;
        else
            s.spinnerOnRow2 = spinnerWhenOne;
    };
    if (phase.as<phase::LoadingAccounts>()) {
        s.row1Done = s.row2Active = s.spinnerOnRow2 = true;
    } else if (const auto* p = phase.as<phase::PickAccount>()) {
        accountStep(p->accounts, false);
    } else if (const auto* p = phase.as<phase::LoadingBuckets>()) {
        accountStep(p->accounts, true);
    } else if (phase.as<phase::PickBucket>() || phase.as<phase::Minting>()) {
        s.row1Done = s.row2Done = s.bucketPicker = true;
    } else if (phase.as<phase::Done>()) {
        s.row1Done = s.row2Done = s.row3Done = s.row4Done = s.verifiedLine = true;
    } else if (const auto* p = phase.as<phase::Failed>()) {
        switch (p->failure.site) {
            case Site::signIn:
                break;
            case Site::accounts:
                s.row1Done = s.row2Active = true;
                break;
            case Site::buckets:
                accountStep(p->failure.accounts, false);
                break;
            case Site::mint:
                s.row1Done = s.row2Done = s.bucketPicker = true;
                break;
        }
        s.errorLine = true;
    }
    return s;
}

}  // namespace ConnectKit::ConnectWizardMachine
