// The application's bundle information: build settings fixed when the application is built (the
// providers' sign-in client identifiers, and the application's other bundle keys). A key the build
// did not set is absent, which differs from a key set to the empty text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brantel_platform {

class BundleInfo {
  public:
    virtual ~BundleInfo() = default;
    // The text of `key`, or nothing when the build did not set it.
    virtual std::optional<std::string> text(std::string_view key) const = 0;

    // The values this build was made with.
    static const BundleInfo& build();
};

// Bundle information from a map, for tests.
class MapBundleInfo final : public BundleInfo {
  public:
    explicit MapBundleInfo(std::map<std::string, std::string, std::less<>> values)
        : values_(std::move(values)) {}
    std::optional<std::string> text(std::string_view key) const override;

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace brantel_platform
