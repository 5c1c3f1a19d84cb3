// ReleasePolicy: whether the running build may run unchanged, must first be replaced by a newer
// release, or has been recalled, decided once per launch from the maker's release feed (a small
// JSON document). UpdateConfig: whether the update framework is wired to the one signed update
// feed this build expects. Both are values and pure functions apart from the one feed request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace BrantelKit {

class ReleasePolicy {
  public:
    // The lowest release that may run.
    struct Floor {
        std::string minimumVersion;
        std::int64_t minimumBuild = 0;
        bool critical = false;
        bool operator==(const Floor&) const = default;
    };

    struct Verdict {
        enum class Kind { updateRequired, revoked, unchecked, allowed };
        Kind kind = Kind::unchecked;
        Floor floor;         // updateRequired
        std::string reason;  // revoked

        static Verdict updateRequired(Floor f) { return {Kind::updateRequired, std::move(f), {}}; }
        static Verdict revoked(std::string r) { return {Kind::revoked, {}, std::move(r)}; }
        static Verdict unchecked() { return {Kind::unchecked, {}, {}}; }
        static Verdict allowed() { return {Kind::allowed, {}, {}}; }
        bool operator==(const Verdict&) const = default;
    };

    // What the launch shows.
    struct LaunchPresentation {
        enum class Kind { updateRequired, revoked, none };
        Kind kind = Kind::none;
        Floor floor;
        std::string reason;
        bool operator==(const LaunchPresentation&) const = default;
    };

    // A feed body that is not a readable feed (not JSON, not an object, a known key of the
    // wrong type); `what` says which.
    struct FeedError {
        std::string what;
    };

    // The feed answer: status and body, or none when no answer came (no network, time-out, TLS
    // failure, a body over the bound).
    struct FeedAnswer {
        int status = 0;
        std::string body;
    };
    using FeedFetch = std::function<std::optional<FeedAnswer>(const std::string& url)>;

    static constexpr std::chrono::seconds kFeedTimeout{5};
    // A feed is a few hundred bytes; a larger body is not read as one.
    static constexpr std::size_t kFeedBodyCap = 64 * 1024;
    static constexpr std::string_view kRecalledReason = "This build was recalled.";

    explicit ReleasePolicy(Verdict verdict) : verdict_(std::move(verdict)) {}

    // Fetches the feed (GET, 5-second time-out, certificate checks on) and decides; every
    // failure of the request, the answer or the document gives `unchecked`. Blocking: callers
    // run it off the GUI thread. Without `fetch` the HTTPS transport is used.
    static ReleasePolicy load(const std::string& version, std::int64_t build,
                              const std::string& feedURL, const FeedFetch& fetch = {});
    // The production fetch: one GET with the feed's time-out and body bound, certificate checks
    // on; `extraCAFile` (a PEM file) adds trust anchors to the system's (tests on loopback). The
    // update framework's requests use it with their own time-out and body bound.
    static FeedFetch httpsFetch(std::string extraCAFile = {},
                                std::chrono::seconds timeout = kFeedTimeout,
                                std::size_t bodyCap = kFeedBodyCap);
    // A piece of an answer's body as it arrives; answering false stops the request.
    using BodySink = std::function<bool(std::string_view piece)>;
    // The bounds of one GET: connecting, a wait with no byte moving, the whole exchange (zero:
    // none, the stall bound alone ends it) and the body's length.
    struct Bounds {
        std::chrono::milliseconds connect;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds whole;
        std::size_t bodyCap;
    };
    // One GET as httpsFetch makes it; with a sink the body goes to it piece by piece and the
    // answer's body stays empty (the update framework writes an archive to its file this way,
    // never holding it). None when no whole answer came, or when the sink stopped it.
    static std::optional<FeedAnswer> httpsGet(const std::string& url,
                                              const std::string& extraCAFile,
                                              const Bounds& bounds, const BodySink& sink = {});

    static brantel_engine::Result<ReleasePolicy, FeedError> evaluate(std::string_view feedData,
                                                                     const std::string& version,
                                                                     std::int64_t build);
    // True when version `a` is lower than version `b`.
    static bool isVersion(std::string_view a, std::string_view below);

    const Verdict& verdict() const { return verdict_; }
    LaunchPresentation launchPresentation() const;
    bool checked() const { return verdict_.kind != Verdict::Kind::unchecked; }
    std::optional<Floor> requiredUpdate() const;
    std::optional<std::string> revokedReason() const;

    bool operator==(const ReleasePolicy&) const = default;

  private:
    Verdict verdict_;
};

namespace UpdateConfig {

// The wiring checks passed: the parsed feed URL and the trimmed public key.
struct Wired {
    std::string feedURL;
    std::string edKey;
    bool operator==(const Wired&) const = default;
};

// The update feed this build expects (a build setting; empty when the build names none).
std::string expectedFeedURL();

std::optional<Wired> wired(const std::optional<std::string>& feed,
                           const std::optional<std::string>& edKey,
                           const std::string& expectedFeed);

}  // namespace UpdateConfig

}  // namespace BrantelKit
