// Account teardown: disconnect, forget and the retried password change.
#include <algorithm>

#include "app/connect/connection_manager.hpp"
#include "app/connect/manager_scope.hpp"
#include "app/connect/url.hpp"
#include "app/kit/json_read.hpp"

namespace ConnectKit {

namespace {

using Kind = ConnectState::AccountRowKind;
using LedgerLine = ConnectState::LedgerLine;

std::string cloudflareTokensPage(const ProviderHosts& h) {
    return h.cloudflareDashboard + "/?to=/:account/api-tokens";
}

std::string spacesKeysPage(const ProviderHosts& h) {
    return h.digitaloceanConsole + "/spaces/access_keys";
}

}  // namespace

// An empty ID counts as none, so disconnect does not ask the provider to delete a nameless item.
std::optional<std::string> ConnectionManager::storedTokenID(const Account& account) {
    if (account.mintedID && !account.mintedID->empty()) return account.mintedID;
    return std::nullopt;
}

// For a provider without a page the line is empty, and disconnect drops empty lines.
std::string ConnectionManager::itemLeftLine(Provider provider, std::string_view id,
                                            const ProviderHosts& hosts) {
    switch (provider.value()) {
        case Provider::r2:
            return "One item is left on Cloudflare \u2014 token " + std::string(id) +
                   ". Remove it at " + cloudflareTokensPage(hosts) + " (it's named brantel-*).";
        case Provider::digitalocean:
            return "One item is left on DigitalOcean \u2014 Spaces key " + std::string(id) +
                   ". Remove it at " + spacesKeysPage(hosts) + " (it's named brantel-*).";
        default:
            return {};
    }
}

std::string ConnectionManager::anyItemLeftLine(Provider provider, const ProviderHosts& hosts) {
    switch (provider.value()) {
        case Provider::r2:
            return "One item is left on Cloudflare \u2014 delete any brantel-* token at " +
                   cloudflareTokensPage(hosts) + ".";
        case Provider::digitalocean:
            return "One item is left on DigitalOcean \u2014 delete the Spaces key named "
                   "brantel-* at " +
                   spacesKeysPage(hosts) + ".";
        default:
            return {};
    }
}

std::string ConnectionManager::stillListedLine(std::string_view bucket) {
    return "The connection to " + std::string(bucket) +
           " is still listed because Brantel could not save its list of connections. Remove it "
           "again.";
}

// True only when the provider confirms the revocation or says that the token is already unusable.
// A missing provider, or one other than these two, gives false without a request.
bool ConnectionManager::revokeGrant(std::optional<Provider> provider, const OAuthGrant& grant) {
    if (provider != Provider::r2 && provider != Provider::digitalocean) return false;
    const std::string url = provider->revokeTokenURL(hosts_);
    // The refresh token comes first because it can obtain further access tokens; the access token
    // is used only when there is no other.
    const std::string& token = grant.refreshToken.empty() ? grant.accessToken : grant.refreshToken;
    const std::string clientID = refresher_.clientID ? refresher_.clientID(provider) : "";
    std::optional<std::string> secret;
    if (provider == Provider::digitalocean && refresher_.clientSecret)
        secret = refresher_.clientSecret(provider);
    // Without a secret the field is left out altogether, not sent empty.
    const std::string body =
        secret ? formBody({{"token", token}, {"client_id", clientID}, {"client_secret", *secret}})
               : formBody({{"token", token}, {"client_id", clientID}});
    auto answer =
        http_->send({"POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body});
    if (!answer.ok()) return false;
    const int status = answer.value().status;
    if (status >= 200 && status <= 299) return true;
    if (status != 400) return false;
    // Only a token that is already unusable counts; a refused request leaves the sign-in alive.
    const auto j = BrantelKit::Json::parse(answer.value().body, nullptr, false);
    // A body that is not JSON does not throw here; it parses to a value that is no object and so
    // counts as not revoked.
    if (!j.is_object()) return false;
    const auto error = j.find("error");
    return error != j.end() && error->is_string() &&
           (*error == "invalid_token" || *error == "invalid_grant");
}

// Each delete is tried at most twice and its result is then set aside: the reads below decide
// whether the person is told to remove a row by hand. For guided keys the sign-in row is neither
// deleted nor read.
std::vector<std::string> ConnectionManager::deleteRowsWithProof(Kind kind,
                                                                const std::string& destination,
                                                                const std::string& oauthAccount) {
    if (!keychain_.deleteS3(destination).ok()) (void)keychain_.deleteS3(destination);
    if (kind != Kind::guidedKeys && !keychain_.deleteOAuth(oauthAccount).ok())
        (void)keychain_.deleteOAuth(oauthAccount);

    // Only a read that finds no row proves the row gone.
    auto stillThere = [](const auto& read) {
        if (read.ok()) return read.value().has_value();
        // Any error but "not found" counts as still there, so a keychain that cannot be read leads
        // to a sentence, not to silence.
        return read.error().status != KeychainError::notFound;
    };
    std::vector<std::string> sentences;
    if (stillThere(keychain_.readS3(destination)))
        sentences.push_back(
            "The storage keys could not be removed from the keychain \u2014 open Passwords and "
            "Keys, search com.brantel.destination and delete the row for " +
            destination + ".");
    if (kind != Kind::guidedKeys && stillThere(keychain_.readOAuth(oauthAccount)))
        sentences.push_back(
            "The sign-in could not be removed from the keychain \u2014 open Passwords and Keys, "
            "search com.brantel.oauth and delete the row for " +
            oauthAccount + ".");
    return sentences;
}

// Erases every account under this key and tells whether the list was written.
bool ConnectionManager::removeAccount(const std::string& key) {
    // The in-memory state follows the file: a failed write leaves the accounts in both, where a
    // later write (which reads the file again) would otherwise bring them back.
    const bool written =
        withStateLock([&](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
            std::erase_if(s.accounts, [&](const Account& a) { return a.keychainAccount == key; });
            return {};
        }).ok();
    Scope scope(*this);
    // Cleared even when the write failed, so an account that stays listed keeps no refresh state
    // or unstored grant from before.
    refreshStates_.erase(key);
    unstoredGrants_.erase(key);
    scope.notify(Change::refreshStates);
    return written;
}

// Gives the text of all lines in the ledger after the event, not only those the event added.
std::vector<std::string> ConnectionManager::commitLedgerQuietly(const LedgerEvent& event) {
    const LedgerState next = commitLedgerStep(event).first;
    std::vector<std::string> texts;
    for (const auto& line : next.lines) texts.push_back(line.displayText());
    return texts;
}

// Works from the outside in: the minted item, then the sign-in, the keychain rows, the daemon's
// password and last the account list. The order matters, since deleting at the provider needs the
// sign-in that the later steps destroy. A step that fails does not stop the rest; where the person
// must act, it adds a line, and those lines are both committed to the ledger and returned.
std::vector<std::string> ConnectionManager::disconnect(const Account& account) {
    {
        // The block ends this Scope before the keychain and network work starts. The count stays
        // raised until the matching decrement at the end, so a new early return in between would
        // leave it raised.
        Scope scope(*this);
        ++disconnectsRunning_;
        scope.notify(Change::state);
    }
    const auto provider = Provider::fromRaw(account.provider);
    const ProviderHosts& hosts = hosts_;  // fixed at construction
    std::vector<LedgerLine> lines;
    auto manual = [&](std::string text) {
        if (!text.empty()) lines.push_back(LedgerLine::manualStep(std::move(text)));
    };

    std::optional<OAuthGrant> grant;
    // A failed read is treated like a missing row: the grant stays empty and the branches below go
    // by the stored ID alone.
    if (auto read = keychain_.readOAuth(account.keychainAccount); read.ok()) grant = read.value();
    const auto tokenID = storedTokenID(account);

    if (grant && tokenID) {
        // Carries two facts out of the callback: the newest grant it was given, and whether the
        // minted item was dealt with.
        OutputBox box(grant);
        const ProviderClient client(*http_, hosts);
        (void)ProviderClient::withFreshToken(
            account, *this, *grant, [&](const OAuthGrant& fresh) -> ProviderResult<void> {
                // Recorded before the request, because TRY leaves the callback on failure and a
                // renewed grant would otherwise be lost.
                box.setGrant(fresh);
                if (provider == Provider::r2)
                    TRY(client.r2RevokeToken(fresh.accessToken, account.accountID, *tokenID));
                else if (provider == Provider::digitalocean)
                    TRY(client.doRevokeSpacesKey(fresh.accessToken, *tokenID));
                box.setRevoked(true);
                return {};
            });
        if (!box.revoked() && provider) manual(itemLeftLine(*provider, *tokenID, hosts));
        // The sign-in as it stands after the step: a renewal there may have spent the refresh
        // token read first, so that one would name a dead token.
        const OAuthGrant current =
            newestGrant(account.keychainAccount).value_or(box.grant().value_or(*grant));
        // Must follow the deletion above, which needs a working access token.
        if (!revokeGrant(provider, current)) manual(signInNotRevokedLine);
    } else if (grant) {
        // With no stored ID there is nothing to delete by, so the line names the brantel-* pattern
        // instead of one item.
        if (provider) manual(anyItemLeftLine(*provider, hosts));
        (void)revokeGrant(provider, *grant);
    } else if (tokenID && provider) {
        // No readable sign-in, yet the provider still holds what was minted.
        manual(itemLeftLine(*provider, *tokenID, hosts));
    }

    for (auto& sentence :
         deleteRowsWithProof(ConnectState::rowKind(account),
                             destinationID(provider, account.bucket), account.keychainAccount))
        manual(std::move(sentence));

    // When the daemon is not serving, no change is tried and no line is added.
    if (daemonIsServing())
        lines.push_back(rotateDaemonPassword() ? LedgerLine::rotated()
                                               : LedgerLine::rotationFailed());

    // A failed write only adds a line; the ledger commit and the event still follow.
    if (!removeAccount(account.keychainAccount)) manual(stillListedLine(account.bucket));
    (void)commitLedgerQuietly(LedgerEvent::disconnectFinished(lines));
    // A provider name that is not recognised is reported as "other".
    emit({DisconnectedAccount{provider.value_or(Provider::other), account.keychainAccount,
                              account.bucket}});

    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.displayText());
    Scope scope(*this);
    --disconnectsRunning_;
    scope.notify(Change::state);
    return texts;
}

// Sends nothing to the provider: the rows and the account go, while the minted item and the
// sign-in stay alive there. That is why the text for these two providers ends by asking the person
// to delete the item. For others it is empty unless a removal failed, and then nothing is
// returned.
std::optional<std::string> ConnectionManager::forget(const Account& account) {
    const auto provider = Provider::fromRaw(account.provider);
    std::vector<std::string> sentences =
        deleteRowsWithProof(ConnectState::rowKind(account), destinationID(provider, account.bucket),
                            account.keychainAccount);
    if (!removeAccount(account.keychainAccount))
        sentences.push_back(stillListedLine(account.bucket));
    if (provider == Provider::digitalocean)
        sentences.push_back("Delete the Spaces key named brantel-* at " + spacesKeysPage(hosts_) +
                            " when you're ready.");
    else if (provider == Provider::r2)
        sentences.push_back("Delete the token named brantel-* at " + cloudflareTokensPage(hosts_) +
                            " when you're ready.");
    if (sentences.empty()) return std::nullopt;
    std::string text;
    // The separator goes before each sentence but the first: "A." and "B." give "A. B.".
    for (const auto& s : sentences) text += (text.empty() ? "" : " ") + s;
    return text;
}

// Tries the change again only if the ledger still shows a failed one and the daemon is serving.
// The event is committed either way and carries both facts, so present with rotated false means
// that the change was not made this time either.
std::vector<std::string> ConnectionManager::retryPasswordRotation() {
    const auto lines = ledger().lines;
    const bool present =
        std::find(lines.begin(), lines.end(), LedgerLine::rotationFailed()) != lines.end();
    bool rotated = false;
    if (present && daemonIsServing()) rotated = rotateDaemonPassword();
    return commitLedgerQuietly(LedgerEvent::tryAgain(present, rotated));
}

}  // namespace ConnectKit
