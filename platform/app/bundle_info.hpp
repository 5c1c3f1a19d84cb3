// The application's bundle information: the text entries of the running bundle's information
// list ("Contents/Info.plist" of the application bundle the executable runs from), and the build
// settings fixed when the application was built (the providers' sign-in client identifiers, the
// version and build number, the update feed and the application's other bundle keys), which
// stand in when the executable runs outside a bundle (from the build folder). A key the list or
// the build did not set is absent, which differs from a key set to the empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brantel_platform {

class BundleInfo {
  public:
    virtual ~BundleInfo() = default;
    // The text of `key`, or nothing when the bundle did not set it.
    virtual std::optional<std::string> text(std::string_view key) const = 0;

    // The running application's information: its bundle's list when the executable runs inside a
    // bundle that carries a readable one, else the build settings (read once).
    static const BundleInfo& build();
    // The values this executable was built with.
    static const BundleInfo& compiled();
};

// Bundle information from a map, for tests.
class MapBundleInfo final : public BundleInfo {
  public:
    using Values = std::map<std::string, std::string, std::less<>>;
    explicit MapBundleInfo(Values values) : values_(std::move(values)) {}
    std::optional<std::string> text(std::string_view key) const override;

  private:
    Values values_;
};

namespace app_bundle {

inline constexpr const char* kInfoList = "Contents/Info.plist";

// The bundle that `executable` lies in: the folder above "Contents/MacOS/EXECUTABLE" when that
// folder's name ends in ".app"; none otherwise.
std::optional<std::filesystem::path> rootOf(const std::filesystem::path& executable);
// The top-level text entries of a property list (XML or binary); none when the bytes do not
// parse or the top is no dictionary. Entries that are not text are left out.
std::optional<MapBundleInfo::Values> textEntries(std::string_view plist);
// A bundle's build number ("CFBundleVersion"): the text as a decimal integer with one optional
// sign ("+" or "-"); 0 when empty, not such a number, or beyond the 64-bit range.
std::int64_t buildNumber(std::string_view text);
// The text entries of a bundle's information list; none when it cannot be read as one.
std::optional<MapBundleInfo::Values> information(const std::filesystem::path& bundle);

}  // namespace app_bundle

}  // namespace brantel_platform
