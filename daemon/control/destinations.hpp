// The destination routes. The daemon serves one destination at a time:
// - fixed by the environment (BRANTEL_R2_ENDPOINT and BRANTEL_R2_BUCKET): its id is the bucket
//   followed by "-tm"; only its budget changes at run time, and it cannot be deleted;
// - otherwise configured by the application: PUT /destinations/<id> with its spec keeps it in the
//   data root, PUT /destinations/<id>/credentials keeps its keys in the daemon's keychain rows,
//   and once endpoint, bucket and keys are all there the daemon restarts to mount the bucket;
//   DELETE removes it and its keys and returns the daemon to local-only (again by a restart when
//   a bucket was mounted).
// Every budget change is kept in the data root, so it survives a restart.
//
// The handlers block (state files, the keychain tool, the bucket) and run on the pool for
// blocking work; they take the state's lock only for short copies and updates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/control/answer.hpp"
#include "daemon/control/state.hpp"
#include "engine/objectstore/r2.hpp"
#include "base/result.hpp"

namespace brantel_daemon::control {

// What a destination handler did: its answer, and whether it asked for the restart that mounts
// or unmounts the bucket (the router then fires the shutdown notification after a short grace).
struct Handled {
    Answer answer;
    bool restart = false;
};

using Handler = brantel_engine::Result<Handled, ControlError>;

Handler destination_put(const StatePtr& state, std::string_view id, std::string_view body);
Handler destination_delete(const StatePtr& state, std::string_view id);
// DELETE /destinations/<id>/budget: removes the storage budget (kept across restarts, also over
// BRANTEL_QUOTA_BYTES); answers the destination object.
Handler destination_budget_delete(const StatePtr& state, std::string_view id);
// The id of a budget path ("/destinations/" + non-empty id + "/budget"), else nothing.
std::optional<std::string_view> destination_budget_path(std::string_view path);
// PUT /destinations/<id>/credentials: {"access_key_id":…,"secret_access_key":…}. The body is a
// secret: it is never logged, stored in the clear or echoed.
Handler destination_credentials(const StatePtr& state, std::string_view id, std::string_view body);

// The id of a verification path ("/destinations/" + non-empty id + "/verify"), else nothing.
std::optional<std::string_view> destination_verify_path(std::string_view path);
// The id of a credentials path ("/destinations/" + non-empty id + "/credentials"), else nothing.
std::optional<std::string_view> destination_credentials_path(std::string_view path);

// POST /destinations/<id>/verify before its round trip: the client to verify with, or the error.
brantel_engine::Result<std::shared_ptr<const brantel_engine::r2::Client>, ControlError>
verify_target(const StatePtr& state, std::string_view id);

// The probe key of one verification: "tm/.brantel-verify-probe-" and 32 random hexadecimal
// digits, so concurrent checks from several machines on one bucket never meet.
std::string probe_key();

// Write, read back and delete a probe object of 32 random bytes: whether the bytes came back.
brantel_engine::Result<bool, brantel_engine::r2::StorageError> verify_round_trip(
    const brantel_engine::r2::Client& client);

// {"ok":B,"rtt_ms":N}
std::string verify_json(bool ok, std::int64_t rtt_ms);

namespace detail {
inline constexpr std::string_view kNotFound =
    "no such destination; the daemon serves exactly one, mounted at startup";
inline constexpr std::string_view kNoBucketToVerify =
    "this daemon runs local-only; there is no bucket to verify";
inline constexpr std::string_view kNoCredentials =
    "no object-storage credentials are resolved; the bucket cannot be verified";
inline constexpr std::string_view kVerifyInternal = "the verification task failed";
inline constexpr std::string_view kVerifyTimedOut =
    "the bucket round trip failed: the bucket did not answer in time";
}  // namespace detail

}  // namespace brantel_daemon::control
