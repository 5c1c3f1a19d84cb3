/*
 * Turns the activation's request, result, failure and reply values into JSON and back, and
 * supplies the texts shown for them. Enumerations travel as names from the tables below, which are
 * indexed by the enumerator's number; EnumField uses the same tables for reading, so both
 * directions stay in step. Decoding checks the shape and the enumeration names only. The limits on
 * port, names and path are applied by ActivationRequest::validated, which a receiver has to call
 * separately after fromJson. Display texts are looked up by key through the localisation
 * functions.
 */
#include "app/activation/messages.hpp"

#include "app/activation/strings.hpp"

namespace BrantelActivation {
namespace {

using BrantelKit::OrderedJson;
using BrantelKit::json_read::ObjectReader;

// The position in the table is the enumerator's number, so the entries must keep the order of
// ActivationStep. These names are also the JSON form, so changing one breaks the exchange with a
// peer that uses the old name.
constexpr std::array<std::string_view, 6> kStepNames{
    "installEngine", "serverMarkers", "restartNetAuth",
    "rootGssSeed",   "seedMount",     "registerDestination",
};

// Runs parallel to kStepNames: a step added or moved there needs the same change here, or title
// shows another step's text.
constexpr std::array<std::string_view, 6> kStepKeys{
    "activation.step.engine",  "activation.step.markers",   "activation.step.netauth",
    "activation.step.rootgss", "activation.step.seedmount", "activation.step.registerdestination",
};

// Runs parallel to kKindKeys and follows the order of ActivationFailure::Kind; the array size does
// not reveal two swapped entries.
constexpr std::array<std::string_view, 15> kKindNames{
    "invalidRequest", "markers",          "netAuthRestart",   "rootGssSeed",
    "seedMount",      "registration",     "daemonInstall",    "helperUnavailable",
    "approvalNeeded", "helperNotBundled", "unsupportedBuild", "engineNotReady",
    "busy",           "otherAccount",     "callerRefused",
};

constexpr std::array<std::string_view, 15> kKindKeys{
    "activation.fail.invalidrequest", "activation.fail.markers",
    "activation.fail.netauth",        "activation.fail.rootgss",
    "activation.fail.seedmount",      "activation.fail.registration",
    "activation.fail.daemoninstall",  "activation.fail.helperunavailable",
    "activation.fail.approval",       "activation.fail.helpernotbundled",
    "activation.fail.unsupported",    "activation.fail.enginenotready",
    "activation.fail.busy",           "activation.fail.otheraccount",
    "activation.fail.callerrefused",
};

constexpr std::array<std::string_view, 2> kOutcomeNames{"registered", "alreadyActive"};

// The index of the matching name becomes the enumerator, so "seedMount" at index 4 of kStepNames
// gives the step numbered 4. The comparison is exact, including letter case.
template <class E, size_t N>
std::optional<E> fromName(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// An enumeration field, read by its exact raw value; any other text fails the whole document.
template <class E, const auto& Names>
struct EnumField {
    E value{};
    static Decoded<EnumField> fromJson(const Json& j) {
        std::string raw;
        // The field is first read as a string, so a number or other JSON type fails here with the
        // reader's own error, before the name is looked up.
        if (auto e = BrantelKit::json_read::read(j, raw)) return Err{DecodeError{*e}};
        auto found = fromName<E>(Names, raw);
        if (!found) return Err{DecodeError{"\"" + raw + "\" is not a known value"}};
        return EnumField{*found};
    }
};

using StepField = EnumField<ActivationStep, kStepNames>;
using KindField = EnumField<ActivationFailure::Kind, kKindNames>;
using OutcomeField = EnumField<ActivationResult::Outcome, kOutcomeNames>;

}  // namespace

std::string_view rawValue(ActivationStep step) {
    // The index is not checked, so a value cast from an arbitrary number must not reach this;
    // activationStepFromRaw yields only values that have a table entry.
    return kStepNames[size_t(step)];
}
std::string_view rawValue(ActivationFailure::Kind kind) {
    return kKindNames[size_t(kind)];
}
std::string_view rawValue(ActivationResult::Outcome outcome) {
    return kOutcomeNames[size_t(outcome)];
}

std::optional<ActivationStep> activationStepFromRaw(std::string_view raw) {
    return fromName<ActivationStep>(kStepNames, raw);
}
std::optional<ActivationFailure::Kind> failureKindFromRaw(std::string_view raw) {
    return fromName<ActivationFailure::Kind>(kKindNames, raw);
}
std::optional<ActivationResult::Outcome> outcomeFromRaw(std::string_view raw) {
    return fromName<ActivationResult::Outcome>(kOutcomeNames, raw);
}

std::string title(ActivationStep step) {
    return localized(kStepKeys[size_t(step)]);
}

std::string ActivationFailure::userMessage() const {
    // The texts of these two kinds have a place for the detail. For the others the detail is left
    // out of the user's message, though toJson still carries it.
    if (kind == Kind::otherAccount || kind == Kind::callerRefused)
        return formatted(kKindKeys[size_t(kind)], {detail});
    return localized(kKindKeys[size_t(kind)]);
}

// ---- validation ----

bool ActivationRequest::isSafeName(std::string_view name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength) return false;
    auto alnum = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The first character must be a letter or digit, which rules out "..", hidden names such as
    // ".x" and names like "-f" that a command could take for an option.
    if (!alnum(static_cast<unsigned char>(name.front()))) return false;
    for (unsigned char c : name)
        if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

namespace {

// A plain absolute path: a leading "/", at most 512 bytes of letters, digits and "._-/", no
// doubled slash, and no step up to a parent folder (neither "../" inside nor a final "..").
bool isPlainAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > 512) return false;
    for (unsigned char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
        if (!ok) return false;
    }
    // Letters, dots and slashes have passed one by one by now; these checks look at their
    // combinations. "/opt/a..b" is accepted, "/opt/../etc" is refused for its "../", and "/opt/.."
    // needs the test of the last three bytes because no slash follows the dots.
    if (path.find("//") != std::string_view::npos) return false;
    if (path.find("../") != std::string_view::npos) return false;
    if (path.size() >= 3 && path.substr(path.size() - 3) == "/..") return false;
    return true;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned, so a request with a bad port and
// a bad share reports the port alone. On success the caller gets an unchanged copy. An absent
// bundle path is accepted.
Result<ActivationRequest, ActivationFailure> ActivationRequest::validated() const {
    using Kind = ActivationFailure::Kind;
    if (port < 1 || port > 65535)
        return Err{ActivationFailure{Kind::invalidRequest,
                                     "port " + std::to_string(port) + " is out of range"}};
    if (!isSafeName(share, 80))
        return Err{ActivationFailure{Kind::invalidRequest, "share name is not a plain name"}};
    if (!isSafeName(user, 64))
        return Err{ActivationFailure{Kind::invalidRequest, "account name is not a plain name"}};
    if (appBundlePath && !isPlainAbsolutePath(*appBundlePath))
        return Err{ActivationFailure{Kind::invalidRequest,
                                     "app bundle path is not a plain absolute path"}};
    return *this;
}

// ---- JSON ----

OrderedJson ActivationFailure::toJson() const {
    OrderedJson j;
    j["kind"] = rawValue(kind);
    j["detail"] = detail;
    return j;
}

Decoded<ActivationFailure> ActivationFailure::fromJson(const Json& j) {
    // The kind is read through a wrapper, because the table lookup lives in EnumField, and is then
    // copied into the plain structure.
    KindField k;
    ActivationFailure f;
    ObjectReader r(j, "ActivationFailure");
    r.required("kind", k).required("detail", f.detail);
    f.kind = k.value;
    return r.finish(std::move(f));
}

OrderedJson ActivationRequest::toJson() const {
    OrderedJson j;
    j["port"] = port;
    j["share"] = share;
    j["user"] = user;
    // Absent optional values leave their key out instead of writing null; fromJson reads both keys
    // as optional to match.
    if (appBundlePath) j["appBundlePath"] = *appBundlePath;
    if (secret) j["secret"] = *secret;
    return j;
}

Decoded<ActivationRequest> ActivationRequest::fromJson(const Json& j) {
    ActivationRequest q;
    ObjectReader r(j, "ActivationRequest");
    r.required("port", q.port)
        .required("share", q.share)
        .required("user", q.user)
        .optional("appBundlePath", q.appBundlePath)
        .optional("secret", q.secret);
    return r.finish(std::move(q));
}

OrderedJson ActivationResult::toJson() const {
    OrderedJson j;
    j["outcome"] = rawValue(outcome);
    j["markersAdded"] = markersAdded;
    // Starting from an explicit array keeps an empty list of steps as "[]", which fromJson needs
    // because the key is required.
    OrderedJson steps = OrderedJson::array();
    for (auto s : stepsRun) steps.push_back(rawValue(s));
    j["stepsRun"] = std::move(steps);
    return j;
}

Decoded<ActivationResult> ActivationResult::fromJson(const Json& j) {
    OutcomeField outcome;
    // Each entry is decoded as its own field, so a single unknown step name fails the whole result
    // instead of being dropped.
    std::vector<StepField> steps;
    ActivationResult a;
    ObjectReader r(j, "ActivationResult");
    r.required("outcome", outcome)
        .required("markersAdded", a.markersAdded)
        .required("stepsRun", steps);
    a.outcome = outcome.value;
    for (const auto& s : steps) a.stepsRun.push_back(s.value);
    return r.finish(std::move(a));
}

OrderedJson ActivationReply::toJson() const {
    // Starts as an object so that a reply with neither part is written as "{}".
    OrderedJson j = OrderedJson::object();
    if (result) j["result"] = result->toJson();
    if (failure) j["failure"] = failure->toJson();
    return j;
}

Decoded<ActivationReply> ActivationReply::fromJson(const Json& j) {
    ActivationReply a;
    ObjectReader r(j, "ActivationReply");
    // Both parts are optional, and nothing here demands exactly one of them; a caller must be
    // ready for a reply that holds neither or both.
    r.optional("result", a.result).optional("failure", a.failure);
    return r.finish(std::move(a));
}

OrderedJson ReleaseReply::toJson() const {
    // The flag is always written, and a failure may accompany it, so the two are read
    // independently.
    OrderedJson j;
    j["released"] = released;
    if (failure) j["failure"] = failure->toJson();
    return j;
}

Decoded<ReleaseReply> ReleaseReply::fromJson(const Json& j) {
    ReleaseReply a;
    ObjectReader r(j, "ReleaseReply");
    r.required("released", a.released).optional("failure", a.failure);
    return r.finish(std::move(a));
}

OrderedJson ProbeReply::toJson() const {
    OrderedJson j;
    j["protocolVersion"] = protocolVersion;
    j["bundleVersion"] = bundleVersion;
    j["registered"] = registered;
    if (failure) j["failure"] = failure->toJson();
    return j;
}

Decoded<ProbeReply> ProbeReply::fromJson(const Json& j) {
    ProbeReply a;
    ObjectReader r(j, "ProbeReply");
    // The version and registration fields are required, so even a probe that reports a failure has
    // to fill them in.
    r.required("protocolVersion", a.protocolVersion)
        .required("bundleVersion", a.bundleVersion)
        .required("registered", a.registered)
        .optional("failure", a.failure);
    return r.finish(std::move(a));
}

namespace ActivationGuide {
// The text is looked up on the first call and kept for the life of the process, which keeps the
// returned reference valid; a later change of language would not show. The two functions below
// work the same way.
const std::string& neededLine() {
    static const std::string text = localized("activation.needed.line");
    return text;
}
const std::string& doneHeadline() {
    static const std::string text = localized("activation.done.headline");
    return text;
}
const std::string& doneLine() {
    static const std::string text = localized("activation.done.line");
    return text;
}
}  // namespace ActivationGuide

}  // namespace BrantelActivation
