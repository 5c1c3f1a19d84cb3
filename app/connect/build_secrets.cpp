#include "app/connect/build_secrets.hpp"

#include <cstdlib>

#include "base/wire.hpp"

namespace ConnectKit::BuildSecrets {
namespace {

// The bundle's value when the build set the key (also when empty), else the environment's.
std::string configValue(const brantel_platform::BundleInfo& bundle, const char* key) {
    if (auto value = bundle.text(key)) return *value;
    if (const char* env = std::getenv(key)) return env;
    return {};
}

}  // namespace

std::string cloudflareClientID(const brantel_platform::BundleInfo& bundle) {
    return configValue(bundle, "BRANTEL_CF_CLIENT_ID");
}

std::string digitaloceanClientID(const brantel_platform::BundleInfo& bundle) {
    return configValue(bundle, "BRANTEL_DO_CLIENT_ID");
}

std::optional<std::string> digitaloceanClientSecret(brantel_platform::SecretStore& store) {
    auto row = store.read(kSecretService, kDigitaloceanSecretAccount);
    if (!row.ok() || !brantel_engine::wire::valid_utf8(row.value())) return std::nullopt;
    return std::move(row).value();
}

}  // namespace ConnectKit::BuildSecrets
