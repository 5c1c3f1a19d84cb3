// ControlWire: the JSON that crosses the daemon's control interface, as the application reads and
// writes it. Plain values compared field by field. Every key is an explicit snake_case name; dates
// are ISO 8601 text; an optional field is left out when writing and reads as empty when absent or
// null. Connection and Provider are read strictly (any other text fails the whole answer), while
// the adoption phase reads unknown text as `unknown`. The tool types share the namespace
// (tool_wire.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kit/json_read.hpp"

namespace BrantelKit::ControlWire {

using Instant = Iso8601::Instant;

// Outcome of the daemon's start-up bucket check.
enum class Connection { connected, unreachable, unknown };
std::string_view rawValue(Connection c);
std::optional<Connection> parseConnection(std::string_view raw);

// The storage providers, in the order the interface lists them.
enum class Provider { r2, digitalocean, b2, wasabi, minio, s3, other };
inline constexpr std::array<Provider, 7> kAllProviders{
    Provider::r2,    Provider::digitalocean, Provider::b2,   Provider::wasabi,
    Provider::minio, Provider::s3,           Provider::other};
std::string_view rawValue(Provider p);
std::string_view title(Provider p);  // display name
std::optional<Provider> parseProvider(std::string_view raw);

// Readers of the enumerations as JSON text (strict).
std::optional<std::string> read(const Json& j, Connection& out);
std::optional<std::string> read(const Json& j, Provider& out);

// Where the SMB share listens.
struct Listener {
    int64_t port = 0;
    std::vector<std::string> shares;

    static Decoded<Listener> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const Listener&) const = default;
};

// The newest completed backup file.
struct LastBackup {
    Instant finishedAt{};
    int64_t bytes = 0;

    static Decoded<LastBackup> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const LastBackup&) const = default;
};

// Acknowledged and durable byte totals.
struct Durability {
    int64_t ackedBytes = 0;
    int64_t durableBytes = 0;

    static Decoded<Durability> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const Durability&) const = default;
};

// The answer of GET "/status". Field order is the decoding and encoding order.
struct Status {
    std::string version;
    std::optional<std::string> smbUser;
    int64_t controlApi = 0;
    int64_t uptimeSecs = 0;
    Listener listener;
    Connection connection = Connection::unknown;
    std::optional<LastBackup> lastBackup;
    Durability durability;
    std::optional<bool> r2Backing;

    static Decoded<Status> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const Status&) const = default;
};

// One element of GET "/destinations".
struct Destination {
    // The body of PUT "/destinations/<id>".
    struct Spec {
        std::string id;
        Provider provider = Provider::other;
        std::string endpoint;
        std::string bucket;
        std::string prefix;
        std::optional<int64_t> quotaBytes;

        static Decoded<Spec> fromJson(const Json& j);
        OrderedJson toJson() const;
        bool operator==(const Spec&) const = default;
    };

    std::string id;
    Provider provider = Provider::other;
    std::string endpoint;
    std::string bucket;
    std::string prefix;
    std::optional<int64_t> quotaBytes;
    // Optional: the daemon writes null when it has no figure for the usage.
    std::optional<int64_t> usedBytes;
    bool connected = false;

    Spec spec() const { return {id, provider, endpoint, bucket, prefix, quotaBytes}; }
    // The storage budget under the name the interface uses; no value means no budget.
    std::optional<int64_t> budgetBytes() const { return quotaBytes; }

    static Decoded<Destination> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const Destination&) const = default;
};

// The body of PUT "/destinations/<id>/credentials". It carries a secret: it is built only to be
// written into that request body, and nothing in the kit logs or stores it.
struct Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;

    static Decoded<Credentials> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const Credentials&) const = default;
};

// The answer of POST "/destinations/<id>/verify".
struct VerifyResult {
    bool ok = false;
    int64_t rttMs = 0;

    static Decoded<VerifyResult> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const VerifyResult&) const = default;
};

// An earlier backup history found in the bucket.
struct AdoptionCandidate {
    std::string prefix;
    int64_t usedBytes = 0;
    std::optional<int64_t> lastWriteAt;  // Unix seconds of its newest write

    const std::string& id() const { return prefix; }

    static Decoded<AdoptionCandidate> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const AdoptionCandidate&) const = default;
};

// The history this Mac is linked to.
struct AdoptionBinding {
    std::string machineId;
    std::string boundPrefix;
    int64_t adoptedAt = 0;  // Unix seconds

    static Decoded<AdoptionBinding> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const AdoptionBinding&) const = default;
};

// The answer of GET "/adoption".
struct AdoptionState {
    enum class Phase { none, pending, running, done, failed, unknown };

    Phase state = Phase::none;
    std::vector<AdoptionCandidate> candidates;  // absent or null reads as empty
    std::optional<AdoptionBinding> binding;
    std::optional<std::string> error;

    static Decoded<AdoptionState> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const AdoptionState&) const = default;
};
std::string_view rawValue(AdoptionState::Phase p);
std::optional<AdoptionState::Phase> parsePhase(std::string_view raw);

// The answer of POST "/adoption/confirm".
struct AdoptionConfirmResult {
    std::string state;
    std::optional<int64_t> measuredBytes;
    std::optional<bool> restartRequested;

    static Decoded<AdoptionConfirmResult> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const AdoptionConfirmResult&) const = default;
};

// The body of every error answer.
struct ErrorBody {
    std::string error;                  // short snake_case code
    std::optional<std::string> detail;  // the sentence

    static Decoded<ErrorBody> fromJson(const Json& j);
    OrderedJson toJson() const;
    bool operator==(const ErrorBody&) const = default;
};

// Reads a whole answer body as one value, or as a list for GET "/destinations".
template <json_read::SelfDecoding T>
Decoded<T> decode(std::string_view body) {
    auto j = json_read::parse(body);
    if (!j.ok()) return brantel_engine::Err{std::move(j).error()};
    return T::fromJson(j.value());
}

template <json_read::SelfDecoding T>
Decoded<std::vector<T>> decodeList(std::string_view body) {
    auto j = json_read::parse(body);
    if (!j.ok()) return brantel_engine::Err{std::move(j).error()};
    std::vector<T> out;
    if (auto e = json_read::read(j.value(), out)) return brantel_engine::Err{DecodeError{*e}};
    return out;
}

// Writes a value as compact JSON text.
template <class T>
std::string encode(const T& value) {
    return value.toJson().dump();
}

}  // namespace BrantelKit::ControlWire
