// What the bundle information says about the running build, as the release check and the updater
// read it: the version and build strings, the product site (where the release feed and the
// download page live) and the update feed with its public key. A release build sets the site and
// the feed; without them the application sends no request for either.
// Tests point them at loopback through an override file named by BRANTEL_RELEASE_OVERRIDE, which
// is honoured only when every address in it is https on 127.0.0.0/8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/bundle_info.hpp"

namespace BrantelKit::BuildInfo {

inline constexpr const char* kOverrideVariable = "BRANTEL_RELEASE_OVERRIDE";

struct Values {
    std::optional<std::string> version;  // none: the build names none
    std::optional<std::string> build;
    std::string productSite;  // "https://host[:port]"; empty: none
    std::string updateFeed;   // the update feed the bundle names; empty: none
    std::string updateKey;    // its public signing key
    // The update feed this build expects: a constant of the build, never the bundle's own value
    // (the override's loopback feed stands for both); empty: none.
    std::string expectedUpdateFeed;
    std::string caFile;  // extra trust anchors for the override's loopback hosts
    bool operator==(const Values&) const = default;
};

// The bundle keys read: "CFBundleShortVersionString", "CFBundleVersion", "BrantelProductSite",
// "SUFeedURL" and "SUPublicEDKey"; `expectedUpdateFeed` stays empty.
Values fromBundle(const brantel_platform::BundleInfo& bundle);
// The running application's bundle information, with the build's expected update feed.
Values built();
// `base` with the override file's values applied; `base` unchanged when the file cannot be read,
// is not a JSON object, or names an address that is not https on 127.0.0.0/8.
Values withOverride(Values base, const std::string& overrideFile);
// built(), with the override named by the environment when there is one (read once).
const Values& current();

// The version text: the build's, else "0.0".
std::string versionText(const std::optional<std::string>& version);
// The build number: the text as a decimal integer with one optional sign ("+" or "-"); 0 when
// missing, empty, not such a number, or beyond the 64-bit range.
std::int64_t buildNumber(const std::optional<std::string>& build);

// The release feed, the download page and the site's domain name ("" without a site).
std::string feedURL(const Values& values);
std::string downloadURL(const Values& values);
std::string siteDomain(const Values& values);

}  // namespace BrantelKit::BuildInfo
