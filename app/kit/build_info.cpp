#include "app/kit/build_info.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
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
    return fromBundle(brantel_platform::BundleInfo::build());
}

Values withOverride(Values base, const std::string& overrideFile) {
    std::ifstream in(overrideFile, std::ios::binary);
    if (!in) return base;
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base;
    Values v = base;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) return base;
        const std::string s = value.get<std::string>();
        if (key == "productSite" || key == "updateFeed") {
            if (!isLoopbackHTTPS(s)) return base;
            (key == "productSite" ? v.productSite : v.updateFeed) = s;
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
    if (!build || build->empty()) return 0;
    std::string_view text = *build;
    if (text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return 0;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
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
