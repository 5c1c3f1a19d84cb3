// Where the bucket is and how to sign in to it: the daemon's environment first, then its own
// keychain rows. Read afresh at every call; nothing is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/objectstore/r2.hpp"

namespace brantel_daemon::storage {

inline constexpr const char* kAccessAccount = "brantel-r2-access";
inline constexpr const char* kSecretAccount = "brantel-r2-secret";

struct Credentials {
    std::string access_key;
    std::string secret_key;  // held only in memory, handed to the client
};

struct Settings {
    std::string endpoint;
    std::string bucket;
    Credentials credentials;
};

// BRANTEL_R2_ACCESS_KEY and BRANTEL_R2_SECRET_KEY, both counting, or nothing.
std::optional<Credentials> env_r2_pair();
// The environment pair, else both keychain rows, else nothing.
std::optional<Credentials> r2_credentials(std::optional<Credentials> env_pair);
// Endpoint, bucket and credentials when all are present.
std::optional<Settings> complete_settings();
// A new, independent client over its own HTTPS transport, or nothing.
std::shared_ptr<brantel_engine::r2::Client> client_for(const Settings& settings);
// The same, its calls ended at once when `halt` is set (and any it would make after).
std::shared_ptr<brantel_engine::r2::Client> client_for(const Settings& settings,
                                                       std::shared_ptr<const std::atomic<bool>> halt);
// A client of the settings the daemon would mount now, or nothing; with `halt`, as the second
// `client_for`.
std::shared_ptr<brantel_engine::r2::Client> adoption_client(
    std::shared_ptr<const std::atomic<bool>> halt = nullptr);
// A client whose calls give up as the small calls of opening a file's upload are counted as
// unanswered: one attempt, ended once no byte has moved for `stall`, or at once when `stop` is
// set. The start's own calls go through it: a bucket that takes connections and never answers
// holds neither the commits waiting for them nor the daemon's stop.
std::shared_ptr<brantel_engine::r2::Client> start_client_for(
    const Settings& settings, std::chrono::milliseconds stall,
    std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace brantel_daemon::storage
