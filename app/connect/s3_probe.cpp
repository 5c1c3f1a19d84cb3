/*
 * Proves that a key pair can write, read back and delete in a bucket by doing all three with one
 * throwaway object. A run claims a process-wide gate, checks the bucket name and address, sweeps
 * leftovers, then sends PUT, GET and DELETE in that order, each signed just before it goes out.
 * Transport errors and unwanted statuses both become one Failure, whose kind picks the sentence
 * shown to the person. The gate is static, so it spans S3Probe objects; the sweep neither takes
 * nor checks it.
 */
#include "app/connect/s3_probe.hpp"

#include <cstdio>
#include <mutex>

#include "app/connect/entropy.hpp"
#include "app/connect/sigv4.hpp"
#include "base/wire.hpp"
#include "engine/objectstore/r2.hpp"

namespace ConnectKit {
namespace {

using brantel_engine::Err;
using Failure = S3Probe::Failure;

// The mutex is held only while the flag is read or set, not for the length of a probe, so a second
// caller gets its answer at once instead of waiting.
struct FlightGate {
    std::mutex lock;
    bool taken = false;
};

FlightGate& flight() {
    static FlightGate gate;
    return gate;
}

// Clears the gate on every way out of a probe.
struct FlightRelease {
    ~FlightRelease() { S3Probe::endFlight(); }
};

bool success(int status) {
    return status >= 200 && status <= 299;
}

// The endpoint trimmed of white space at both ends, with one trailing "/" dropped.
std::string baseOf(std::string_view endpoint) {
    const auto first = endpoint.find_first_not_of(" \t\r\n\v\f");
    // Text that is all white space must leave here: substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    // Both searches see the untrimmed view. For "  ab " first is 2 and the last match is 3, so the
    // length is 3 - 2 + 1 = 2.
    endpoint = endpoint.substr(first, endpoint.find_last_not_of(" \t\r\n\v\f") - first + 1);
    // Request paths begin with "/", so a slash kept here would give "//bucket".
    if (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint);
}

// Needs at least 16 bytes. The masks set the version 4 and variant bits of a random UUID: a byte
// 0xF3 becomes 0x43 at index 6 and 0xB3 at index 8. The buffer holds 36 characters and the
// terminator.
std::string upperUUID(const std::vector<std::uint8_t>& b) {
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], (b[6] & 0x0F) | 0x40, b[7], (b[8] & 0x3F) | 0x80,
                  b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The keys of a ListObjectsV2 page, in order; no keys for a body that is not a listing.
std::vector<std::string> listedKeys(std::string_view xml) {
    std::vector<std::string> keys;
    // Each search resumes 5 characters on, the length of "<Key>", so the same tag is not found
    // twice.
    for (size_t at = xml.find("<Key>"); at != std::string_view::npos;
         at = xml.find("<Key>", at + 5)) {
        auto key = brantel_engine::r2::extract_tag(xml.substr(at), "Key");
        if (!key) break;
        if (!key->empty()) keys.push_back(std::move(*key));
    }
    return keys;
}

// Keeps references to the client and the target, so an object of this class must not outlive
// either.
class Requests {
  public:
    Requests(Http& http, const S3Probe::Target& t, std::string base, std::stop_token stop)
        : http_(http),
          target_(t),
          base_(std::move(base)),
          signer_{t.region && !t.region->empty() ? *t.region : "us-east-1", "s3"},
          stop_(std::move(stop)) {}

    brantel_engine::Result<HttpResponse, HttpError> send(std::string_view method,
                                                         const std::string& pathAndQuery,
                                                         std::string_view payload = {}) {
        const auto url = Url::parse(base_ + pathAndQuery);
        if (!url) return Err{HttpError{HttpError::Kind::invalidAddress, "invalid endpoint"}};
        // Taken anew for each request, so a slow sweep does not leave later requests with an old
        // signing time.
        const Date now = std::chrono::system_clock::now();
        const SignedRequest signedRequest =
            signer_.sign(*url, method, payload, target_.accessKeyID, target_.secretAccessKey, now);
        // The address must be the signer's, not the one built above: the signer re-encodes the
        // path and sorts the query, and the signature covers that form. The body must be the same
        // bytes that were hashed.
        HttpRequest request{std::string(method), signedRequest.url, signedRequest.headers,
                            std::string(payload)};
        return http_.send(request, Http::Schemes::httpOrHttps, stop_);
    }

    std::string objectPath(std::string_view key) const {
        return "/" + target_.bucket + "/" + std::string(key);
    }

  private:
    Http& http_;
    const S3Probe::Target& target_;
    std::string base_;
    SigV4 signer_;
    std::stop_token stop_;
};

// What a PUT or GET that did not succeed means.
Failure failureOf(const brantel_engine::Result<HttpResponse, HttpError>& answer) {
    if (!answer.ok()) {
        // An answer that is not HTTP has no status; 0 falls to the default case and gives a
        // network failure with the text "status 0".
        if (answer.error().kind == HttpError::Kind::notHttp) return S3Probe::classify(0);
        return Failure::network(answer.error().text);
    }
    return S3Probe::classify(answer.value().status, answer.value().body);
}

}  // namespace

std::string Failure::description() const {
    switch (kind) {
        case Kind::network:
            return "Couldn't reach the storage \u2014 check your internet connection, then try "
                   "again.";
        case Kind::writeRejected:
            return "This key can read the bucket but can't write to it. Give it write access on "
                   "your provider's page, then try again.";
        case Kind::auth:
            return "The keys were refused \u2014 check they're pasted whole, then try again.";
        case Kind::forbidden:
            return "Connected, but Brantel can't reach the bucket \u2014 check the bucket's name, "
                   "then try again.";
        case Kind::hashMismatch:
            return "The read-back didn't match \u2014 try again.";
        case Kind::busy:
            break;
    }
    return "Another check is running \u2014 try again in a moment.";
}

// A bare 404 counts as a rejected write; a missing bucket is recognised only by its code, in the
// overload that reads the body.
Failure S3Probe::classify(int status) {
    switch (status) {
        case 400:
        case 404:
            return Failure::writeRejected(status);
        case 401:
            return Failure::auth();
        case 403:
            return Failure::forbidden();
        default:
            return Failure::network("status " + std::to_string(status));
    }
}

Failure S3Probe::classify(int status, std::string_view body) {
    if (!body.empty()) {
        // An absent Code equals none of these strings and falls through to the status. A 403 with
        // SignatureDoesNotMatch is thus auth, while a bare 403 is forbidden.
        const auto code = brantel_engine::r2::extract_tag(body, "Code");
        if (code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId") return Failure::auth();
        if (code == "NoSuchBucket") return Failure::forbidden();
    }
    return classify(status);
}

// Test and set happen under one lock, so two callers cannot both find the gate free.
bool S3Probe::tryBeginFlight() {
    std::lock_guard guard(flight().lock);
    if (flight().taken) return false;
    flight().taken = true;
    return true;
}

bool S3Probe::probeInFlight() {
    std::lock_guard guard(flight().lock);
    return flight().taken;
}

// Takes the gate without looking. The flag is not a count: one endFlight frees it after any number
// of calls.
void S3Probe::beginFlight() {
    std::lock_guard guard(flight().lock);
    flight().taken = true;
}

void S3Probe::endFlight() {
    std::lock_guard guard(flight().lock);
    flight().taken = false;
}

void S3Probe::resetFlight() {
    endFlight();
}

std::vector<std::string> S3Probe::sweep(const Target& target, std::stop_token stop) {
    std::vector<std::string> deleted;
    if (!plainBucketName(target.bucket)) return deleted;
    Requests requests(http_, target, baseOf(target.endpoint), std::move(stop));
    // The signer sorts these items, so they go out as list-type, max-keys, prefix.
    const auto listing = requests.send("GET", "/" + target.bucket + "?list-type=2&prefix=" +
                                                  std::string(probePrefix) + "&max-keys=100");
    if (!listing.ok() || !success(listing.value().status)) return deleted;
    for (const std::string& key : listedKeys(listing.value().body)) {
        // Checked again on each key, so a store that ignores the prefix parameter cannot make the
        // sweep delete other objects.
        if (!key.starts_with(probePrefix)) continue;
        // Keys are sent percent-encoded, as the signer encodes them.
        const auto gone = requests.send("DELETE", requests.objectPath(key));
        if (gone.ok() && success(gone.value().status)) deleted.push_back(key);
    }
    return deleted;
}

brantel_engine::Result<S3Probe::ProbeResult, Failure> S3Probe::run(const Target& target,
                                                                   std::stop_token stop) {
    if (!tryBeginFlight()) return Err{Failure::busy()};
    // Must come after the gate is won; built earlier, it would free another probe's gate when this
    // call returns busy.
    const FlightRelease release;
    if (!plainBucketName(target.bucket)) return Err{Failure::forbidden()};
    const std::string base = baseOf(target.endpoint);
    // Checked before the sweep, which would swallow the same error and return an empty list.
    if (!Url::parse(base + "/" + target.bucket)) return Err{Failure::network("invalid endpoint")};

    (void)sweep(target, stop);

    auto uuid = entropy::randomBytes(16);
    auto body = entropy::randomBytes(512);
    if (!uuid.ok()) return Err{Failure::network(uuid.error().text())};
    if (!body.ok()) return Err{Failure::network(body.error().text())};
    // A fresh name for each run keeps the GET from reading an object left by an earlier one.
    const std::string key = std::string(probePrefix) + upperUUID(uuid.value());
    const std::string payload(body.value().begin(), body.value().end());
    const std::string expected = brantel_engine::wire::to_hex(entropy::sha256(payload));

    Requests requests(http_, target, base, std::move(stop));
    const std::string path = requests.objectPath(key);
    const auto put = requests.send("PUT", path, payload);
    if (!put.ok() || !success(put.value().status)) return Err{failureOf(put)};
    const auto get = requests.send("GET", path);
    // Leaving here, or on a mismatch below, sends no DELETE; the object keeps the prefix by which
    // a later sweep looks for it.
    if (!get.ok() || !success(get.value().status)) return Err{failureOf(get)};
    if (brantel_engine::wire::to_hex(entropy::sha256(get.value().body)) != expected)
        return Err{Failure::hashMismatch()};
    const auto removed = requests.send("DELETE", path);
    if (!removed.ok() && removed.error().kind != HttpError::Kind::notHttp)
        return Err{Failure::network(removed.error().text)};
    // A refused DELETE, say 403, still gives a result, with the flag false. A 404 counts as
    // deleted, since the object is gone.
    const bool deleted =
        removed.ok() && (success(removed.value().status) || removed.value().status == 404);
    return ProbeResult{true, expected, deleted};
}

}  // namespace ConnectKit
