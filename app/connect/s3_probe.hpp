// The bucket write probe: before a key pair is stored, prove that it can write, read back and
// delete in the bucket. A sweep first lists and deletes earlier probe objects (those whose keys
// begin with the probe prefix, first page only); then a PUT of 512 random bytes, a GET whose bytes
// must hash the same, and a DELETE. Every request is path-style and signed by the kit's signer
// (region "us-east-1" when none is given). One probe runs at a time in the process: a second one
// fails at once with `busy`, having sent nothing.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/connect/http.hpp"
#include "app/connect/records.hpp"
#include "base/result.hpp"

namespace ConnectKit {

class S3Probe {
  public:
    static constexpr std::string_view probePrefix = ".brantel-connect-probe-";

    struct ProbeResult {
        bool ok = true;
        std::string roundTripHash;  // lower-case hexadecimal SHA-256 of the probe body
        bool probeKeyDeleted = false;
        bool operator==(const ProbeResult&) const = default;
    };

    struct Failure {
        enum class Kind { network, writeRejected, auth, forbidden, hashMismatch, busy };
        Kind kind;
        std::string text;  // network: the transport's description or "status N"
        int status = 0;    // writeRejected

        static Failure network(std::string text) { return {Kind::network, std::move(text), 0}; }
        static Failure writeRejected(int status) { return {Kind::writeRejected, {}, status}; }
        static Failure auth() { return {Kind::auth, {}, 0}; }
        static Failure forbidden() { return {Kind::forbidden, {}, 0}; }
        static Failure hashMismatch() { return {Kind::hashMismatch, {}, 0}; }
        static Failure busy() { return {Kind::busy, {}, 0}; }

        // The sentence shown to the person; it never carries the text or the status.
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    struct Target {
        std::string endpoint;
        std::string bucket;
        std::string accessKeyID;
        std::string secretAccessKey;
        std::optional<std::string> region;
    };

    explicit S3Probe(Http& http) : http_(http) {}

    // Takes the gate, sweeps, then writes, reads back and deletes one probe object.
    brantel_engine::Result<ProbeResult, Failure> run(const Target& target,
                                                     std::stop_token stop = {});
    // Deletes earlier probe objects; gives the keys it deleted. Never fails; takes no gate.
    std::vector<std::string> sweep(const Target& target, std::stop_token stop = {});

    // The failure for a status that is not a success.
    static Failure classify(int status);
    // The same, reading the error document's Code first: a refused key is `auth`, a missing
    // bucket `forbidden`, whatever the status.
    static Failure classify(int status, std::string_view body);

    static bool tryBeginFlight();
    static bool probeInFlight();
    static void beginFlight();
    static void endFlight();
    static void resetFlight();

  private:
    Http& http_;
};

}  // namespace ConnectKit
