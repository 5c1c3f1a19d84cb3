// One refresh round of a browser sign-in: an OAuth 2.0 refresh-token grant at the provider's token
// endpoint, turned into the renewed grant or a classified failure. It stores nothing; the refresh
// driver decides when rounds run, how long to wait between them and where a renewed grant goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/connect/http.hpp"
#include "app/connect/keychain_store.hpp"
#include "app/connect/provider.hpp"
#include "app/connect/provider_client.hpp"
#include "app/connect/records.hpp"

namespace ConnectKit {

// Where the refresh driver reads and writes an account's grant.
class GrantStore {
  public:
    virtual ~GrantStore() = default;
    virtual Keychain<std::optional<OAuthGrant>> read(std::string_view account) = 0;
    virtual Keychain<void> write(std::string_view account, const OAuthGrant& grant) = 0;
};

class KeychainGrantStore final : public GrantStore {
  public:
    explicit KeychainGrantStore(KeychainStore keychain) : keychain_(std::move(keychain)) {}
    Keychain<std::optional<OAuthGrant>> read(std::string_view account) override {
        return keychain_.readOAuth(account);
    }
    Keychain<void> write(std::string_view account, const OAuthGrant& grant) override {
        return keychain_.writeOAuth(account, grant);
    }

  private:
    KeychainStore keychain_;
};

// Waits `seconds` on a clock that keeps running while the computer sleeps; false when `stop` was
// requested before the time was up.
using Sleeper = std::function<bool(double seconds, std::stop_token stop)>;
Sleeper bootClockSleeper();

struct TokenRefresher {
    // How a renewal's rounds ended (the refresh driver's own reckoning).
    enum class RoundsOutcome { success, refused, cancelled, exhausted };

    std::shared_ptr<GrantStore> store;
    Http* http = nullptr;
    ProviderHosts hosts = ProviderHosts::standard();
    std::function<std::optional<std::string>(std::optional<Provider>)> tokenEndpoint;
    std::function<std::string(std::optional<Provider>)> clientID;
    std::function<std::optional<std::string>(std::optional<Provider>)> clientSecret;
    std::function<Date()> now;
    Sleeper sleep;

    // The system's functions: the hosts' token addresses (Cloudflare and DigitalOcean only), the
    // build's client ids, the DigitalOcean client secret from `secrets`, the wall clock and the
    // boot-clock sleeper.
    TokenRefresher(std::shared_ptr<GrantStore> store, Http& http,
                   ProviderHosts hosts = ProviderHosts::standard(),
                   brantel_platform::SecretStore* secrets = nullptr);

    // One round; writes nothing. `invalidGrant` when the provider refuses the refresh token,
    // `http` with the status for another refusal (0 without an endpoint, nothing sent), the
    // transfer's own error, or a decoding error for a 200 that is not a token answer.
    ProviderResult<OAuthGrant> refreshOnce(std::optional<Provider> provider,
                                           const OAuthGrant& grant,
                                           std::stop_token stop = {}) const;
};

}  // namespace ConnectKit
