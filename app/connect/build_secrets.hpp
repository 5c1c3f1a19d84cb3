// The kit's read-only build configuration: the browser sign-in client identifiers (bundle
// information, else the environment, else empty) and the DigitalOcean client secret (a secret row
// provided with the build). Nothing is cached: every read consults its sources again. An empty
// client identifier means the provider's browser sign-in is not registered in this build.
#pragma once

#include <optional>
#include <string>

#include "platform/app/bundle_info.hpp"
#include "platform/secret_service/secret_store.hpp"

namespace ConnectKit::BuildSecrets {

inline constexpr const char* kSecretService = "com.brantel.buildconfig";
inline constexpr const char* kDigitaloceanSecretAccount = "digitalocean-client-secret";

std::string cloudflareClientID(
    const brantel_platform::BundleInfo& bundle = brantel_platform::BundleInfo::build());
std::string digitaloceanClientID(
    const brantel_platform::BundleInfo& bundle = brantel_platform::BundleInfo::build());
// The row's text; nothing for no row, a failing store or bytes that are not UTF-8. Never reports
// or logs anything.
std::optional<std::string> digitaloceanClientSecret(brantel_platform::SecretStore& store);

}  // namespace ConnectKit::BuildSecrets
