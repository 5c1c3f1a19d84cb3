/*
 * Finds a destination and a key pair, then turns them into an object store client. Settings come
 * back whole or not at all, so the client builders need no check for missing parts. The builders
 * pass on the same four strings and differ in the transport they choose, which settles whether a
 * flag or a stall can end a call. adoption_client runs both halves in one step.
 */
#include "daemon/service/storage_settings.hpp"

#include "daemon/service/cli.hpp"
#include "daemon/control/stored_destination.hpp"
#include "daemon/service/keychain.hpp"
#include "engine/objectstore/transport.hpp"

namespace brantel_daemon::storage {

std::optional<Credentials> env_r2_pair() {
    auto access = env_text("BRANTEL_R2_ACCESS_KEY");
    auto secret = env_text("BRANTEL_R2_SECRET_KEY");
    // Half a pair counts as none, so r2_credentials never joins an environment access key to a
    // keychain secret.
    if (!access || !secret) return std::nullopt;
    return Credentials{std::move(*access), std::move(*secret)};
}

std::optional<Credentials> r2_credentials(std::optional<Credentials> env_pair) {
    if (env_pair) return env_pair;
    const auto tool = keychain::tool_path();
    auto access = keychain::lookup(tool, kAccessAccount);
    auto secret = keychain::lookup(tool, kSecretAccount);
    if (!access || !secret) return std::nullopt;
    return Credentials{std::move(*access), std::move(*secret)};
}

std::optional<Settings> complete_settings() {
    auto endpoint = env_text("BRANTEL_R2_ENDPOINT");
    std::optional<std::string> bucket;
    if (endpoint) {
        // An endpoint in the environment rules out the stored destination. With it set and
        // BRANTEL_R2_BUCKET absent the result is nothing, not a stored bucket at the environment's
        // endpoint.
        bucket = env_text("BRANTEL_R2_BUCKET");
    } else if (!control::environment_fixes_destination()) {
        // The destination the application handed over through the control interface.
        if (auto stored = control::stored_storage_settings(data_root())) {
            endpoint = stored->endpoint;
            bucket = stored->bucket;
        }
    }
    if (!endpoint || !bucket) return std::nullopt;
    // Looked up last, so no keychain query is made while the destination is incomplete.
    auto credentials = r2_credentials(env_r2_pair());
    if (!credentials) return std::nullopt;
    return Settings{std::move(*endpoint), std::move(*bucket), std::move(*credentials)};
}

std::shared_ptr<brantel_engine::r2::Client> client_for(const Settings& s) {
    return std::make_shared<brantel_engine::r2::Client>(s.endpoint, s.bucket, s.credentials.access_key,
                                                        s.credentials.secret_key,
                                                        std::make_unique<brantel_engine::transport::HttpsTransport>());
}

std::shared_ptr<brantel_engine::r2::Client> client_for(const Settings& s,
                                                       std::shared_ptr<const std::atomic<bool>> halt) {
    return std::make_shared<brantel_engine::r2::Client>(
        s.endpoint, s.bucket, s.credentials.access_key, s.credentials.secret_key,
        std::make_unique<brantel_engine::transport::BoundTransport>(std::move(halt)));
}

std::shared_ptr<brantel_engine::r2::Client> start_client_for(
    const Settings& s, std::chrono::milliseconds stall, std::shared_ptr<const std::atomic<bool>> stop) {
    auto client = std::make_shared<brantel_engine::r2::Client>(
        s.endpoint, s.bucket, s.credentials.access_key, s.credentials.secret_key,
        std::make_unique<brantel_engine::transport::BoundTransport>(stall, std::move(stop)));
    // Set before the client is handed out, so its first call already runs this way.
    client->set_single_shot();
    return client;
}

std::shared_ptr<brantel_engine::r2::Client> adoption_client(std::shared_ptr<const std::atomic<bool>> halt) {
    auto settings = complete_settings();
    if (!settings) return nullptr;
    // A null `halt` takes the overload without a flag.
    return halt ? client_for(*settings, std::move(halt)) : client_for(*settings);
}

}  // namespace brantel_daemon::storage
