// The daemon's only gateway to the S3-compatible bucket. Each operation builds one S3 REST
// request, signs it (sigv4), hands it to the transport and turns the answer into a typed result
// or a StorageError. The client holds only its configuration, so one instance is shared by every
// thread without a lock; every call blocks until its exchanges, retries and waits are over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/objectstore/r2_wire.hpp"

namespace brantel_engine::r2 {

struct CompletedPart {
    std::string etag;               // without surrounding quotes
    std::uint32_t part_number = 0;  // 1-based
    bool operator==(const CompletedPart&) const = default;
};

struct ListedObject {
    std::string key;  // never empty
    std::uint64_t size = 0;
    std::optional<std::uint64_t> last_modified;  // seconds since 1970-01-01 UTC
    bool operator==(const ListedObject&) const = default;
};

struct PendingUpload {
    std::string key;
    std::string upload_id;
    bool operator==(const PendingUpload&) const = default;
};

// The waits after the first, second and third failed attempt of a call. A call never makes
// more than three attempts; a single-shot call stops after the first wait, and a call whose
// transport was ended (`Transport::ended`) stops at once, without a wait.
inline constexpr std::chrono::milliseconds retry_waits[3] = {std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000)};
inline constexpr int max_attempts = 3;
// A listing stops with an error rather than follow more continuation pages than this.
inline constexpr int max_list_pages = 1000;

class Client {
  public:
    using Wait = std::function<void(std::chrono::milliseconds)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    Client(std::string endpoint, std::string bucket, std::string access_key, std::string secret_key,
           std::unique_ptr<Transport> transport);

    // Ranged read: the body of a 200 or 206 answer; nothing when the object does not exist.
    Result<std::optional<wire::Bytes>, StorageError> get_object(std::string_view key,
                                                                std::uint64_t offset,
                                                                std::uint64_t length) const;
    Result<void, StorageError> put_object(std::string_view key, wire::Bytes body) const;
    // The object's length; nothing when it does not exist.
    Result<std::optional<std::uint64_t>, StorageError> head_object(std::string_view key) const;
    Result<void, StorageError> delete_object(std::string_view key) const;

    Result<std::string, StorageError> create_multipart(std::string_view key) const;
    // The part's ETag, without quotes.
    Result<std::string, StorageError> upload_part(std::string_view key, std::string_view upload_id,
                                                  std::uint32_t part_number,
                                                  wire::Bytes body) const;
    Result<std::string, StorageError> copy_part(std::string_view key, std::string_view upload_id,
                                                std::uint32_t part_number,
                                                std::string_view source_key,
                                                std::string_view source_range) const;
    // Server-side copy of a whole object (CopyObject; stores allow sources up to 5 GiB).
    Result<void, StorageError> copy_object(std::string_view key, std::string_view source_key) const;
    Result<void, StorageError> complete_multipart(std::string_view key, std::string_view upload_id,
                                                  const std::vector<CompletedPart>& parts) const;
    Result<void, StorageError> abort_multipart(std::string_view key,
                                               std::string_view upload_id) const;

    // Listings (every page, in the store's order; an error discards what was gathered).
    Result<std::vector<ListedObject>, StorageError> list_objects(std::string_view prefix) const;
    Result<std::vector<std::string>, StorageError> list_prefixes(std::string_view prefix) const;
    Result<std::vector<PendingUpload>, StorageError> list_multipart_uploads(
        std::string_view prefix) const;

    // --- internal operations, shared by the listings ---

    WireRequest sign_arc(std::string_view method, std::string_view key, std::string_view query,
                         Body body, const Headers& signed_extra = {}) const;
    Result<WireResponse, StorageError> call_with_retry(std::string_view method,
                                                       std::string_view key, std::string_view query,
                                                       Body body, bool single_shot) const;
    Result<WireResponse, StorageError> exchange_retrying(const WireRequest& request) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& bucket() const { return bucket_; }
    std::string describe_transport() const { return transport_->describe(); }

    // Replace the blocking sleep between attempts and the real-time clock used for signing
    // dates. Called before the client is shared; tests record the waits instead of sleeping.
    void set_wait_for_test(Wait wait) { wait_ = std::move(wait); }
    void set_clock_for_test(Clock clock) { clock_ = std::move(clock); }
    // Every call makes one attempt, as a single-shot call does: for calls that must give up on
    // a bucket that does not answer rather than wait out its retries. Set before the client is
    // shared.
    void set_single_shot() { single_shot_ = true; }

  private:
    template <class Attempt>
    Result<WireResponse, StorageError> with_retries(Attempt&& attempt, bool single_shot) const;

    std::string endpoint_;
    std::string bucket_;
    std::string access_key_;
    std::string secret_key_;  // derives signing keys only; never sent, printed or logged
    std::unique_ptr<Transport> transport_;
    Wait wait_;
    Clock clock_;
    bool single_shot_ = false;
};

// The object's first bytes, up to `length` (a ranged read from offset 0); nothing when it does
// not exist. An empty object has no byte to send: a store refuses every range of it (416
// InvalidRange), which reads here as no bytes, as the whole empty object would.
Result<std::optional<wire::Bytes>, StorageError> first_bytes(const Client& client,
                                                            std::string_view key,
                                                            std::uint64_t length);

// The compact UTC date-time of Signature Version 4 ("20130524T000000Z"); instants before 1970
// give midnight of 1 January 1970.
std::string amz_date(std::chrono::system_clock::time_point at);

// Code and message of an error document: Code (else "Unknown") and Message (else the first 120
// characters of the body).
std::pair<std::string, std::string> error_parts(std::string_view body);
// The text of the first <tag>...</tag>, entities undone; nothing when either marker is missing.
std::optional<std::string> extract_tag(std::string_view text, std::string_view tag);
// Percent-encodes every byte except ASCII letters, digits, '-', '.', '_' and '~'.
std::string query_escape(std::string_view text);
// The CompleteMultipartUpload document for the parts, in the given order.
std::string complete_body(const std::vector<CompletedPart>& parts);

// "2024-01-02T03:04:05.000Z" as seconds since 1970 (UTC); nothing when unreadable or before 1970.
std::optional<std::uint64_t> iso8601_to_unix(std::string_view text);
// Days from 1970-01-01 to the date; nothing for a bad month or day, or a date before 1970.
std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day);
// An unsigned decimal 64-bit number: optional '+', then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace brantel_engine::r2
