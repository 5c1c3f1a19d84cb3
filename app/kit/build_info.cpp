/*
 * Gathers the build's values from the bundle and derives the addresses and texts shown or
 * requested from them. `current` is the usual entry: on its first call it takes `built`, applies
 * the override file if the environment names one, and keeps the result for the life of the
 * process. The address functions work on whatever `Values` they are given and return an empty
 * string when there is no site.
 */
#include "app/kit/build_info.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/kit/web_address.hpp"

namespace BrantelKit::BuildInfo {
namespace {

// The site without a trailing slash.
std::string site(const Values& v) {
    std::string s = v.productSite;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

Values fromBundle(const brantel_platform::BundleInfo& bundle) {
    Values v;
    v.version = bundle.text("CFBundleShortVersionString");
    v.build = bundle.text("CFBundleVersion");
    v.productSite = bundle.text("BrantelProductSite").value_or("");
    v.updateFeed = bundle.text("SUFeedURL").value_or("");
    v.updateKey = bundle.text("SUPublicEDKey").value_or("");
    return v;
}

Values built() {
    Values v = fromBundle(brantel_platform::BundleInfo::build());
    v.expectedUpdateFeed = brantel_platform::BundleInfo::compiled().text("SUFeedURL").value_or("");
    return v;
}

// All or nothing: changes go into the copy `v`, and any unknown key, value that is not a string or
// address off loopback returns `base`, so a half-applied file never gets out.
Values withOverride(Values base, const std::string& overrideFile) {
    std::ifstream in(overrideFile, std::ios::binary);
    if (!in) return base;
    std::stringstream text;
    text << in.rdbuf();
    // The `false` turns off exceptions; malformed text comes back as a discarded value, tested
    // next.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base;
    Values v = base;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) return base;
        const std::string s = value.get<std::string>();
        if (key == "productSite" || key == "updateFeed") {
            if (!isLoopbackHTTPS(s)) return base;
            if (key == "productSite") {
                v.productSite = s;
            } else {
                // A loopback test build: its feed is both the bundle's and the one it expects.
                v.updateFeed = s;
                v.expectedUpdateFeed = s;
            }
        } else if (key == "updateKey") {
            v.updateKey = s;
        } else if (key == "caFile") {
            v.caFile = s;
        } else {
            return base;
        }
    }
    return v;
}

const Values& current() {
    // Initialised once, even with concurrent first callers; later changes to the environment or
    // the file have no effect. An empty variable counts as unset.
    static const Values values = [] {
        const char* file = std::getenv(kOverrideVariable);
        if (file == nullptr || *file == '\0') return built();
        return withOverride(built(), file);
    }();
    return values;
}

std::string versionText(const std::optional<std::string>& version) {
    return version ? *version : std::string("0.0");
}

std::int64_t buildNumber(const std::optional<std::string>& build) {
    return build ? brantel_platform::app_bundle::buildNumber(*build) : 0;
}

std::string feedURL(const Values& values) {
    return values.productSite.empty() ? std::string() : site(values) + "/feed.json";
}

std::string downloadURL(const Values& values) {
    return values.productSite.empty() ? std::string() : site(values) + "/download";
}

std::string siteDomain(const Values& values) {
    const auto address = parseWebAddress(values.productSite);
    return address ? address->host : std::string();
}

}  // namespace BrantelKit::BuildInfo
