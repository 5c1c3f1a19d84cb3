/*
 * Decides whether the running build may go on, must update or has been recalled, from a JSON feed
 * fetched over HTTPS. load fetches the text and hands it to evaluate, which checks the fields and
 * picks a verdict; the accessors then translate that verdict for callers. A feed that cannot be
 * fetched or understood gives "unchecked", kept apart from "allowed", which requires a well-formed
 * answer. UpdateConfig separately decides whether the configured feed and key are usable.
 */
#include "app/kit/release_policy.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <vector>

#include "app/kit/build_info.hpp"
#include "app/kit/web_address.hpp"
#include "engine/objectstore/transport.hpp"

namespace BrantelKit {
namespace {

using json = nlohmann::json;
using brantel_engine::Err;

// A known key's value: none when absent or null; an error when of another JSON type.
template <class T>
brantel_engine::Result<std::optional<T>, ReleasePolicy::FeedError> field(const json& object,
                                                                        const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    // Just one of the branches below is compiled for a supported T; another T would leave fits
    // false and always report a wrong type.
    bool fits = false;
    if constexpr (std::is_same_v<T, std::string>) fits = it->is_string();
    if constexpr (std::is_same_v<T, std::int64_t>) fits = it->is_number_integer();
    if constexpr (std::is_same_v<T, bool>) fits = it->is_boolean();
    if constexpr (std::is_same_v<T, json>) fits = it->is_object();
    if (!fits) return Err{ReleasePolicy::FeedError{std::string("\"") + key + "\" has the wrong type"}};
    // An unsigned value beyond the signed range is not a build number.
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // is_number_integer also holds for unsigned values, and get would convert a large one to a
        // negative number without an error, so the range is checked first.
        if (it->is_number_unsigned() && it->template get<std::uint64_t>() >
                                            static_cast<std::uint64_t>(INT64_MAX))
            return Err{ReleasePolicy::FeedError{std::string("\"") + key + "\" is out of range"}};
    }
    if constexpr (std::is_same_v<T, json>) return std::optional<T>{*it};
    else return std::optional<T>{it->template get<T>()};
}

// One piece of a version: a signed decimal number, 0 when the piece is anything else.
std::int64_t versionPiece(std::string_view piece) {
    std::string_view digits = piece;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // This also covers the empty piece, which makes reading piece[0] below valid.
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    // from_chars takes a leading minus but no plus.
    std::string_view text = piece[0] == '+' ? piece.substr(1) : piece;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits counts as 0, like other unreadable pieces.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Splits at dots and drops empty pieces, so "1..2" gives {1, 2} and an empty string gives an empty
// list.
std::vector<std::int64_t> versionNumbers(std::string_view v) {
    std::vector<std::int64_t> out;
    size_t start = 0;
    // start may equal the size after a trailing dot: for "1." the last pass finds an empty piece,
    // adds nothing and leaves through the break.
    while (start <= v.size()) {
        const size_t dot = v.find('.', start);
        const size_t end = dot == std::string_view::npos ? v.size() : dot;
        if (end > start) out.push_back(versionPiece(v.substr(start, end - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string trimmed(std::string_view s) {
    // The cast matters because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

brantel_engine::Result<ReleasePolicy, ReleasePolicy::FeedError> ReleasePolicy::evaluate(
    std::string_view feedData, const std::string& version, std::int64_t build) {
    const json doc = json::parse(feedData, nullptr, false);
    if (doc.is_discarded()) return Err{FeedError{"the feed is not JSON"}};
    if (!doc.is_object()) return Err{FeedError{"the feed is not a JSON object"}};
    // TRY leaves evaluate with the error if a field has the wrong type. version and build are read
    // before recall is looked at, so a bad type there fails the feed even when it holds no recall.
    auto feedVersion = TRY(field<std::string>(doc, "version"));
    auto feedBuild = TRY(field<std::int64_t>(doc, "build"));
    auto recall = TRY(field<json>(doc, "recall"));
    // Without a recall object there is nothing to hold against this build.
    if (!recall) return ReleasePolicy(Verdict::allowed());
    auto minimumVersion = TRY(field<std::string>(*recall, "minimum_version"));
    auto minimumBuild = TRY(field<std::int64_t>(*recall, "minimum_build"));
    auto critical = TRY(field<bool>(*recall, "critical"));
    auto revoked = TRY(field<bool>(*recall, "revoked"));
    auto reason = TRY(field<std::string>(*recall, "revocation_reason"));

    std::optional<Floor> floor;
    // A floor needs both minimums in the feed, but falling below either one is enough. With
    // minimums 2.0 and 200, version 2.0 build 190 is below the floor, and so is version 1.9 build
    // 210.
    if (minimumVersion && minimumBuild &&
        (build < *minimumBuild || isVersion(version, *minimumVersion)))
        floor = Floor{*minimumVersion, *minimumBuild, critical.value_or(false)};
    // Revocation is tested before the floor is returned, so it wins when both apply. It hits only
    // the exact release the feed describes: the version is compared as text, so "1.2" does not
    // match "1.2.0" here, unlike in isVersion.
    if (revoked.value_or(false) && feedVersion && *feedVersion == version && feedBuild &&
        *feedBuild == build)
        return ReleasePolicy(Verdict::revoked(reason ? *reason : std::string(kRecalledReason)));
    if (floor) return ReleasePolicy(Verdict::updateRequired(*floor));
    return ReleasePolicy(Verdict::allowed());
}

// True when a is strictly older than b. Pieces compare as numbers from the left, so 1.9 is older
// than 1.10, and missing pieces count as 0, so 1.2 and 1.2.0 are equal and neither is older.
bool ReleasePolicy::isVersion(std::string_view a, std::string_view b) {
    const auto x = versionNumbers(a);
    const auto y = versionNumbers(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::int64_t p = i < x.size() ? x[i] : 0;
        const std::int64_t q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q;
    }
    return false;
}

ReleasePolicy ReleasePolicy::load(const std::string& version, std::int64_t build,
                                  const std::string& feedURL, const FeedFetch& fetch) {
    // The conditional yields a temporary, whose life the const reference extends to the end of
    // load.
    const FeedFetch& use = fetch ? fetch : httpsFetch();
    const auto answer = use(feedURL);
    // A missing answer, a status other than 200 or a body over the cap stops here, before any
    // parsing. A body of exactly the cap still passes.
    if (!answer || answer->status != 200 || answer->body.size() > kFeedBodyCap)
        return ReleasePolicy(Verdict::unchecked());
    auto policy = evaluate(answer->body, version, build);
    if (!policy) return ReleasePolicy(Verdict::unchecked());
    return std::move(policy).value();
}

ReleasePolicy::FeedFetch ReleasePolicy::httpsFetch(std::string extraCAFile,
                                                   std::chrono::seconds timeout,
                                                   std::size_t bodyCap) {
    // Captured by value, because the returned function outlives this call's parameters. The single
    // timeout serves as the connect, stall and whole-exchange limit alike.
    return [extraCAFile, timeout, bodyCap](const std::string& url) {
        return httpsGet(url, extraCAFile, {timeout, timeout, timeout, bodyCap});
    };
}

std::optional<ReleasePolicy::FeedAnswer> ReleasePolicy::httpsGet(const std::string& url,
                                                                 const std::string& extraCAFile,
                                                                 const Bounds& bounds,
                                                                 const BodySink& sink) {
    namespace transport = brantel_engine::transport;
    transport::Limits limits;
    limits.connect = bounds.connect;
    limits.stall = bounds.stall;
    limits.whole = bounds.whole;
    limits.max_body = bounds.bodyCap;
    // An empty extraCAFile selects the constructor without a certificate file instead of passing
    // an empty path.
    transport::HttpsTransport https = extraCAFile.empty()
                                          ? transport::HttpsTransport(limits)
                                          : transport::HttpsTransport(limits, extraCAFile);
    brantel_engine::r2::WireRequest request;
    request.method = "GET";
    request.url = url;
    request.body = std::make_shared<const brantel_engine::wire::Bytes>();
    transport::ExchangeOptions options;
    options.stall = bounds.stall;
    if (sink)
        options.body_sink = [&sink](std::span<const std::uint8_t> piece) {
            return sink({reinterpret_cast<const char*>(piece.data()), piece.size()});
        };
    auto response = https.exchange_with(request, options);
    // Only a failed exchange gives nullopt; the HTTP status is handed back for the caller to
    // judge, as load does.
    if (!response) return std::nullopt;
    const auto& body = response.value().body;
    return FeedAnswer{response.value().status, std::string(body.begin(), body.end())};
}

ReleasePolicy::LaunchPresentation ReleasePolicy::launchPresentation() const {
    using K = LaunchPresentation::Kind;
    switch (verdict_.kind) {
        case Verdict::Kind::updateRequired:
            // Only a critical floor is presented at launch. Any other floor gives the default
            // presentation, yet requiredUpdate still reports it, so callers must not take a quiet
            // launch to mean that no update is required.
            if (verdict_.floor.critical) return {K::updateRequired, verdict_.floor, {}};
            return {};
        case Verdict::Kind::revoked:
            return {K::revoked, {}, verdict_.reason};
        case Verdict::Kind::unchecked:
        case Verdict::Kind::allowed:
            break;
    }
    return {};
}

std::optional<ReleasePolicy::Floor> ReleasePolicy::requiredUpdate() const {
    if (verdict_.kind == Verdict::Kind::updateRequired) return verdict_.floor;
    return std::nullopt;
}

// Gives the reason chosen in evaluate: the feed's own text, or kRecalledReason when the feed has
// none.
std::optional<std::string> ReleasePolicy::revokedReason() const {
    if (verdict_.kind == Verdict::Kind::revoked) return verdict_.reason;
    return std::nullopt;
}

namespace UpdateConfig {

std::string expectedFeedURL() {
    return BuildInfo::built().expectedUpdateFeed;
}

std::optional<Wired> wired(const std::optional<std::string>& feed,
                           const std::optional<std::string>& edKey,
                           const std::string& expectedFeed) {
    // The match is exact, including letter case and any trailing slash. The checks after it
    // therefore also test the expected address itself: one that is not https or has no host leaves
    // updates unwired.
    if (!feed || *feed != expectedFeed) return std::nullopt;
    const auto url = parseWebAddress(*feed);
    if (!url || !equalsIgnoringCase(url->scheme, "https") || url->host.empty())
        return std::nullopt;
    if (!edKey) return std::nullopt;
    // White space around the key is dropped, and a key of white space alone counts as absent.
    // Nothing else about the key's form is checked here.
    std::string key = trimmed(*edKey);
    if (key.empty()) return std::nullopt;
    return Wired{*feed, std::move(key)};
}

}  // namespace UpdateConfig

}  // namespace BrantelKit
