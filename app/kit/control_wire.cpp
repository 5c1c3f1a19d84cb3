/*
 * Converts the control interface's values between JSON and C++ structs. Each fromJson() fills a
 * fresh value through an ObjectReader, naming the required and optional keys, and finish() turns
 * it into the Decoded result; each toJson() builds an object under the same keys. Enumerations
 * pass through tables of raw words indexed by the enumerator's value, so table order and enum
 * order must agree. Nested values are written through their own toJson(), so a key changed in one
 * direction has to be changed in the other too.
 */
#include "app/kit/control_wire.hpp"

namespace BrantelKit::ControlWire {
namespace {

using json_read::ObjectReader;

// Leaves the key out altogether when there is no value, rather than writing null.
template <class T>
void putOptional(OrderedJson& o, const char* key, const std::optional<T>& v) {
    // This tests presence, not the value held: an optional bool holding false is written as false,
    // and a quota of 0 as 0.
    if (v) o[key] = *v;
}

// Entry i is the word for the enumerator with value i. Inserting or reordering an enumerator
// without the same change here would silently pair words with the wrong values.
constexpr std::array<std::string_view, 3> kConnectionRaw{"connected", "unreachable", "unknown"};
constexpr std::array<std::string_view, 7> kProviderRaw{"r2",    "digitalocean", "b2",   "wasabi",
                                                       "minio", "s3",           "other"};
// Runs parallel to kProviderRaw: index 2 is "b2" there and "Backblaze B2" here.
constexpr std::array<std::string_view, 7> kProviderTitle{
    "Cloudflare R2", "DigitalOcean Spaces", "Backblaze B2", "Wasabi",
    "MinIO",         "Amazon S3",           "Other"};
constexpr std::array<std::string_view, 6> kPhaseRaw{"none", "pending", "running",
                                                    "done", "failed",  "unknown"};

// Compares exactly, case included, and casts the matching index to the enum. With the provider
// table "b2" matches at index 2 and gives Provider::b2, while "B2" matches nothing. The cast is
// right only for enums numbered from 0 without gaps.
template <class E, size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& table, std::string_view raw) {
    for (size_t i = 0; i < N; ++i)
        if (table[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// The returned text is the error, so an empty optional means success. On failure `out` keeps its
// earlier value.
template <class E, size_t N>
std::optional<std::string> readEnum(const Json& j, E& out,
                                    const std::array<std::string_view, N>& table,
                                    const char* what) {
    if (!j.is_string()) return std::string("expected text, found ") + json_read::typeName(j);
    auto e = fromRaw<E>(table, j.get_ref<const std::string&>());
    // Reading "ftp" as a provider gives: "ftp" is not a known provider.
    if (!e) return "\"" + j.get<std::string>() + "\" is not a known " + what;
    out = *e;
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(Connection c) {
    // The index is not checked, so the value must be one of the declared enumerators; the same
    // holds for the other lookups by enum below.
    return kConnectionRaw[size_t(c)];
}
std::optional<Connection> parseConnection(std::string_view raw) {
    return fromRaw<Connection>(kConnectionRaw, raw);
}
std::string_view rawValue(Provider p) {
    return kProviderRaw[size_t(p)];
}
// For display only: parseProvider() takes "s3" but not "Amazon S3".
std::string_view title(Provider p) {
    return kProviderTitle[size_t(p)];
}
std::optional<Provider> parseProvider(std::string_view raw) {
    return fromRaw<Provider>(kProviderRaw, raw);
}
std::string_view rawValue(AdoptionState::Phase p) {
    return kPhaseRaw[size_t(p)];
}
std::optional<AdoptionState::Phase> parsePhase(std::string_view raw) {
    return fromRaw<AdoptionState::Phase>(kPhaseRaw, raw);
}

// Strict reading still accepts the word "unknown", since it is an entry of the table; only words
// outside the table are errors.
std::optional<std::string> read(const Json& j, Connection& out) {
    return readEnum(j, out, kConnectionRaw, "connection");
}
std::optional<std::string> read(const Json& j, Provider& out) {
    return readEnum(j, out, kProviderRaw, "provider");
}

// Listener

Decoded<Listener> Listener::fromJson(const Json& j) {
    Listener v;
    ObjectReader r(j, "listener");
    r.required("port", v.port).required("shares", v.shares);
    return r.finish(std::move(v));
}

OrderedJson Listener::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["port"] = port;
    o["shares"] = shares;
    return o;
}

// LastBackup

Decoded<LastBackup> LastBackup::fromJson(const Json& j) {
    LastBackup v;
    ObjectReader r(j, "last_backup");
    r.required("finished_at", v.finishedAt).required("bytes", v.bytes);
    return r.finish(std::move(v));
}

OrderedJson LastBackup::toJson() const {
    OrderedJson o = OrderedJson::object();
    // JSON has no date type, so the instant travels as ISO 8601 text.
    o["finished_at"] = Iso8601::format(finishedAt);
    o["bytes"] = bytes;
    return o;
}

// Durability

Decoded<Durability> Durability::fromJson(const Json& j) {
    Durability v;
    ObjectReader r(j, "durability");
    r.required("acked_bytes", v.ackedBytes).required("durable_bytes", v.durableBytes);
    return r.finish(std::move(v));
}

OrderedJson Durability::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["acked_bytes"] = ackedBytes;
    o["durable_bytes"] = durableBytes;
    return o;
}

// Status

Decoded<Status> Status::fromJson(const Json& j) {
    Status v;
    ObjectReader r(j, "status");
    // Keys marked optional may be missing from a status that still decodes.
    r.required("version", v.version)
        .optional("smb_user", v.smbUser)
        .required("control_api", v.controlApi)
        .required("uptime_secs", v.uptimeSecs)
        .required("listener", v.listener)
        .required("connection", v.connection)
        .optional("last_backup", v.lastBackup)
        .required("durability", v.durability)
        .optional("r2_backing", v.r2Backing);
    return r.finish(std::move(v));
}

OrderedJson Status::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["version"] = version;
    putOptional(o, "smb_user", smbUser);
    o["control_api"] = controlApi;
    o["uptime_secs"] = uptimeSecs;
    o["listener"] = listener.toJson();
    o["connection"] = rawValue(connection);
    // putOptional() assigns the held value as it is, so an optional struct is tested here and
    // converted through its own toJson().
    if (lastBackup) o["last_backup"] = lastBackup->toJson();
    o["durability"] = durability.toJson();
    putOptional(o, "r2_backing", r2Backing);
    return o;
}

// Destination and its Spec

Decoded<Destination::Spec> Destination::Spec::fromJson(const Json& j) {
    Spec v;
    ObjectReader r(j, "destination spec");
    // The same keys as Destination without "connected" and "used_bytes", which a Spec does not
    // hold.
    r.required("id", v.id)
        .required("provider", v.provider)
        .required("endpoint", v.endpoint)
        .required("bucket", v.bucket)
        .required("prefix", v.prefix)
        .optional("quota_bytes", v.quotaBytes);
    return r.finish(std::move(v));
}

OrderedJson Destination::Spec::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["id"] = id;
    o["provider"] = rawValue(provider);
    o["endpoint"] = endpoint;
    o["bucket"] = bucket;
    o["prefix"] = prefix;
    // Without a quota the body has no "quota_bytes" key, which differs from sending 0.
    putOptional(o, "quota_bytes", quotaBytes);
    return o;
}

Decoded<Destination> Destination::fromJson(const Json& j) {
    Destination v;
    ObjectReader r(j, "destination");
    r.required("id", v.id)
        .required("provider", v.provider)
        .required("endpoint", v.endpoint)
        .required("bucket", v.bucket)
        .required("prefix", v.prefix)
        .required("connected", v.connected)
        .optional("quota_bytes", v.quotaBytes)
        .optional("used_bytes", v.usedBytes);
    return r.finish(std::move(v));
}

OrderedJson Destination::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["id"] = id;
    o["provider"] = rawValue(provider);
    o["endpoint"] = endpoint;
    o["bucket"] = bucket;
    o["prefix"] = prefix;
    o["connected"] = connected;
    putOptional(o, "quota_bytes", quotaBytes);
    putOptional(o, "used_bytes", usedBytes);
    return o;
}

// Credentials

Decoded<Credentials> Credentials::fromJson(const Json& j) {
    Credentials v;
    ObjectReader r(j, "credentials");
    r.required("access_key_id", v.accessKeyId).required("secret_access_key", v.secretAccessKey);
    return r.finish(std::move(v));
}

// Both keys are written even when their text is empty; nothing is checked here.
OrderedJson Credentials::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["access_key_id"] = accessKeyId;
    o["secret_access_key"] = secretAccessKey;
    return o;
}

// VerifyResult

Decoded<VerifyResult> VerifyResult::fromJson(const Json& j) {
    VerifyResult v;
    ObjectReader r(j, "verify result");
    // Both keys are required, so an answer with "ok" false must carry "rtt_ms" as well.
    r.required("ok", v.ok).required("rtt_ms", v.rttMs);
    return r.finish(std::move(v));
}

OrderedJson VerifyResult::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["ok"] = ok;
    o["rtt_ms"] = rttMs;
    return o;
}

// Adoption

Decoded<AdoptionCandidate> AdoptionCandidate::fromJson(const Json& j) {
    AdoptionCandidate v;
    ObjectReader r(j, "adoption candidate");
    r.required("prefix", v.prefix)
        .required("used_bytes", v.usedBytes)
        .optional("last_write_at", v.lastWriteAt);
    return r.finish(std::move(v));
}

OrderedJson AdoptionCandidate::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["prefix"] = prefix;
    o["used_bytes"] = usedBytes;
    putOptional(o, "last_write_at", lastWriteAt);
    return o;
}

Decoded<AdoptionBinding> AdoptionBinding::fromJson(const Json& j) {
    AdoptionBinding v;
    ObjectReader r(j, "adoption binding");
    r.required("machine_id", v.machineId)
        .required("bound_prefix", v.boundPrefix)
        .required("adopted_at", v.adoptedAt);
    return r.finish(std::move(v));
}

OrderedJson AdoptionBinding::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["machine_id"] = machineId;
    o["bound_prefix"] = boundPrefix;
    o["adopted_at"] = adoptedAt;
    return o;
}

Decoded<AdoptionState> AdoptionState::fromJson(const Json& j) {
    AdoptionState v;
    // Taken as plain text first because a strict enum reader would turn an unfamiliar word into an
    // error.
    std::string state;
    // The field is a plain vector, so this optional local lets the key be absent or null; the
    // field then keeps its empty default.
    std::optional<std::vector<AdoptionCandidate>> candidates;
    ObjectReader r(j, "adoption");
    r.required("state", state)
        .optional("candidates", candidates)
        .optional("binding", v.binding)
        .optional("error", v.error);
    // The phase is read leniently: a newer daemon's phase shows as unknown, never as a failure.
    v.state = parsePhase(state).value_or(Phase::unknown);
    // Has to come before finish(), which takes v by move.
    if (candidates) v.candidates = std::move(*candidates);
    return r.finish(std::move(v));
}

// An unfamiliar phase does not survive a round trip: "paused" is read as Phase::unknown and
// written as "unknown".
OrderedJson AdoptionState::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["state"] = rawValue(state);
    // Set to an array before the loop so that an empty list is written as [] and the key is
    // present in every case.
    o["candidates"] = OrderedJson::array();
    for (const auto& c : candidates) o["candidates"].push_back(c.toJson());
    if (binding) o["binding"] = binding->toJson();
    putOptional(o, "error", error);
    return o;
}

Decoded<AdoptionConfirmResult> AdoptionConfirmResult::fromJson(const Json& j) {
    AdoptionConfirmResult v;
    ObjectReader r(j, "adoption confirmation");
    // Here "state" stays free text and is not matched against the phase table, so any word is kept
    // as received.
    r.required("state", v.state)
        .optional("measured_bytes", v.measuredBytes)
        .optional("restart_requested", v.restartRequested);
    return r.finish(std::move(v));
}

OrderedJson AdoptionConfirmResult::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["state"] = state;
    putOptional(o, "measured_bytes", measuredBytes);
    putOptional(o, "restart_requested", restartRequested);
    return o;
}

// ErrorBody

Decoded<ErrorBody> ErrorBody::fromJson(const Json& j) {
    ErrorBody v;
    ObjectReader r(j, "error body");
    // Only the code is required; an error answer without a sentence still decodes and leaves
    // detail empty.
    r.required("error", v.error).optional("detail", v.detail);
    return r.finish(std::move(v));
}

OrderedJson ErrorBody::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["error"] = error;
    putOptional(o, "detail", detail);
    return o;
}

}  // namespace BrantelKit::ControlWire
