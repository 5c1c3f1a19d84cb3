/*
 * Carries out changes to the daemon's one destination and checks that its bucket answers. A
 * handler that changes something validates what it can, takes the change mutex with changes_of(),
 * copies the state with view_of() and then decides from that copy whether the mount is fixed or
 * configurable. Each step writes its file or keys before it updates the shared state, so a failed
 * write is not announced as done. Nothing is mounted or unmounted here: request_restart() files
 * the request and Handled::restart tells the caller. Verification takes no change mutex;
 * verify_target() picks a client and verify_round_trip() uses it outside the state's lock.
 */
#include "daemon/control/destinations.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>

#include "daemon/control/json.hpp"
#include "daemon/control/stored_destination.hpp"
#include "base/digest.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::control {
namespace {

using brantel_engine::Err;
using nlohmann::json;

constexpr std::string_view kPrefix = "/destinations/";
constexpr std::string_view kVerifySuffix = "/verify";
constexpr std::string_view kCredentialsSuffix = "/credentials";
constexpr std::string_view kProbeBase = "tm/.brantel-verify-probe-";
constexpr std::size_t kProbeBytes = 32;
// The error text in put_configured() spells out the same names, so a provider added here must be
// added there too.
constexpr std::array<std::string_view, 7> kProviders = {"r2",    "digitalocean", "b2",   "wasabi",
                                                        "minio", "s3",           "other"};

// These helpers fill a ControlError in the order text for people, short code for programs, HTTP
// status.
ControlError bad_request(std::string detail) {
    return {std::move(detail), "bad_request", 400};
}
ControlError not_found() {
    return {std::string(detail::kNotFound), "not_found", 404};
}
ControlError no_backing(std::string_view detail) {
    return {std::string(detail), "no_backing", 503};
}
ControlError internal(std::string detail) {
    return {std::move(detail), "internal", 500};
}

constexpr std::string_view kNoDestinationToConfigure =
    "this daemon runs local-only; there is no destination to configure";
constexpr std::string_view kBadBudget = "quota_bytes must be a non-negative integer";

// What the handlers read of the state, copied under its lock.
struct View {
    // The mounted endpoint, bucket and prefix stand apart from `stored`, the spec kept on disk:
    // the two differ after a PUT until a restart mounts the new spec.
    bool environment_fixed = false;
    bool mounted = false;
    std::optional<std::string> endpoint, bucket, prefix, id;
    std::optional<StoredDestination> stored;
    std::filesystem::path data_root;
    std::shared_ptr<BudgetTarget> bands;
    bool restart_pending = false;
    bool unmounting = false;
};

// Held for the whole of one destination change.
std::unique_lock<std::mutex> changes_of(const StatePtr& state) {
    // Only the pointer is fetched under the state's lock; waiting for the mutex happens after that
    // lock is released. A slow destination change therefore holds up other changes but not readers
    // of the state.
    auto mu = state->with([](ControlState& s) { return s.destination_changes; });
    // The mutex lives as long as the state, which outlives every request.
    return std::unique_lock<std::mutex>(*mu);
}

View view_of(const StatePtr& state) {
    // One call copies all the fields, so they belong to the same moment. Take the view after
    // changes_of(), otherwise another handler could change the destination between the copy and
    // its use.
    return state->with([](ControlState& s) {
        return View{s.environment_fixed, s.mounted(), s.endpoint,  s.bucket, s.prefix,
                    s.destination_id(),  s.stored,    s.data_root, s.bands,  s.restart_pending,
                    s.unmounting};
    });
}

// The destination the daemon mounted from its environment (or mounted without a stored spec):
// only its budget changes at run time.
bool fixed_mount(const View& v) {
    // A DELETE of a mounted destination clears `stored` while the bucket stays mounted until the
    // restart. Without the `unmounting` test that state would look like a mount without a spec,
    // and a new PUT would be refused as fixed.
    return v.environment_fixed || (v.mounted && !v.stored && !v.unmounting);
}

// "quota_bytes": absent or null = no change; a JSON integer 0..2^63-1 = the new budget (the
// largest a client decodes as a signed 64-bit count).
brantel_engine::Result<std::optional<std::uint64_t>, ControlError> budget_of(const json& body) {
    auto it = body.find("quota_bytes");
    if (it == body.end() || it->is_null()) return std::optional<std::uint64_t>{};
    // The parser keeps a whole number without a sign as unsigned, so this test turns away -1, 2.5
    // and the text "5". The limit then admits 9223372036854775807 and refuses 9223372036854775808.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
    return Err{bad_request(std::string(kBadBudget))};
}

// The string member `key` when present: nothing when absent; an error when it is not a usable
// setting.
brantel_engine::Result<std::optional<std::string>, ControlError> setting(const json& body,
                                                                         std::string_view key) {
    // The result has two layers: the outer one tells a bad value from a usable one, the inner one
    // tells absent from given. Callers test both before they read the text with a double
    // dereference.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string() || !valid_setting(it->get_ref<const std::string&>()))
        return Err{bad_request(std::string(key) +
                               " must be a non-empty text of at most 1024 bytes without control "
                               "characters")};
    return std::optional<std::string>{it->get<std::string>()};
}

// Keeps a new budget durably, then applies it to the live band store and to the state.
brantel_engine::Result<void, ControlError> apply_budget(const StatePtr& state, const View& v,
                                                        std::uint64_t quota) {
    // The file comes first: if it cannot be written, the live band store and the state still hold
    // the old budget and the caller gets a 500.
    if (auto kept = write_stored_budget(v.data_root, quota); !kept)
        return Err{internal("the budget could not be stored: " + kept.error().text)};
    // Without a band store the budget is still kept on disk and noted in the state.
    if (v.bands) v.bands->set_quota(quota);
    state->with([quota](ControlState& s) { s.quota = quota; });
    return {};
}

// The destination object of GET /destinations for `id`, re-serialised with its keys in ascending
// byte order, plus whatever `extra` adds.
brantel_engine::Result<json, ControlError> destination_object(const StatePtr& state,
                                                              std::string_view id) {
    // Going through the state's own list keeps the answer to a PUT in step with what a GET shows.
    // The handlers call this after their changes, so an error from here does not undo them.
    auto text = state->with([](ControlState& s) { return s.destinations_json(); });
    // With exceptions switched off, a parse failure comes back as a discarded value, which the
    // next line tests.
    auto list = json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return Err{internal("the destination list broke")};
    for (const auto& element : list) {
        if (!element.is_object()) continue;
        auto it = element.find("id");
        if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id)
            return element;
    }
    return Err{internal("the destination vanished")};
}

// Writes the restart request and marks it in the state; true when this call asked for it.
brantel_engine::Result<bool, ControlError> request_restart(const StatePtr& state,
                                                           const std::filesystem::path& data_root,
                                                           std::string_view reason) {
    // A request already pending needs no second file; the false result keeps the caller from
    // announcing the restart again.
    bool already = state->with([](ControlState& s) { return s.restart_pending; });
    if (already) return false;
    // The flag is set only once the file is written. After a failed write it stays clear, so a
    // later call tries again instead of taking the restart as arranged.
    if (auto w = write_restart_request(data_root, reason); !w)
        return Err{internal("the restart request could not be stored: " + w.error().text)};
    return state->with([](ControlState& s) {
        // The flag is read again under the lock because it was released during the file write. If
        // the flag was set in between, this call reports false, so one pending restart is claimed
        // once.
        bool fresh = !s.restart_pending;
        s.restart_pending = true;
        return fresh;
    });
}

// Handles PUT for a mount whose place cannot change. Repeating the mounted endpoint, bucket and
// prefix is accepted, so a client may send its whole spec back along with a new quota_bytes. The
// fields are compared before the budget is touched, so a refused request changes nothing.
Handler put_fixed(const StatePtr& state, const View& v, std::string_view id, const json& body,
                  std::optional<std::uint64_t> budget) {
    if (!v.mounted) return Err{no_backing(kNoDestinationToConfigure)};
    if (id != *v.id) return Err{not_found()};
    for (auto [key, mount] : {std::pair{"endpoint", &v.endpoint}, std::pair{"bucket", &v.bucket},
                              std::pair{"prefix", &v.prefix}}) {
        auto it = body.find(key);
        if (it == body.end()) continue;
        // A value that is null or not a string counts as empty text here and is compared as such.
        // This differs from setting(), where null means absent.
        const std::string given = it->is_string() ? it->get<std::string>() : std::string();
        if (!*mount || given != **mount)
            return Err{ControlError{std::string(key) +
                                        " is fixed by the daemon's mount; only quota_bytes "
                                        "changes at runtime",
                                    "immutable_field", 409}};
    }
    if (budget) {
        if (!v.bands) return Err{no_backing(kNoDestinationToConfigure)};
        if (auto applied = apply_budget(state, v, *budget); !applied) return Err{applied.error()};
    }
    auto object = destination_object(state, id);
    if (!object) return Err{object.error()};
    return Handled{Answer{200, object->dump()}, false};
}

// Creates or updates the stored spec. All checks of the body come before the first write. The
// order after that is spec file, state, budget, restart request, answer; an error in a later step
// leaves the earlier ones in place, and the same PUT can be sent again.
Handler put_configured(const StatePtr& state, const View& v, std::string_view id, const json& body,
                       std::optional<std::uint64_t> budget) {
    // An id is a single path segment, so "a/b" is answered as not found rather than as a bad id.
    if (id.find('/') != std::string_view::npos) return Err{not_found()};
    if (!valid_setting(id))
        return Err{bad_request(
            "the destination id must be a non-empty text of at most 1024 bytes without control "
            "characters")};
    // A different id is never taken as a rename. The stored destination has to be deleted first,
    // and the message names the id to delete.
    if (v.stored && v.stored->id != id)
        return Err{ControlError{"the daemon serves one destination; DELETE /destinations/" +
                                    v.stored->id + " before adding another",
                                "destination_exists", 409}};
    auto endpoint = setting(body, "endpoint");
    if (!endpoint) return Err{endpoint.error()};
    auto bucket = setting(body, "bucket");
    if (!bucket) return Err{bucket.error()};
    auto provider = setting(body, "provider");
    if (!provider) return Err{provider.error()};

    // Starting from the stored spec makes the PUT a partial update: a body with only "bucket"
    // keeps the endpoint. Without a stored spec the fields start empty, and the check below
    // demands both endpoint and bucket.
    StoredDestination next = v.stored.value_or(StoredDestination{std::string(id), {}, {}, {}});
    if (*endpoint) next.endpoint = **endpoint;
    if (*bucket) next.bucket = **bucket;
    if (next.endpoint.empty() || next.bucket.empty())
        return Err{bad_request("a new destination needs endpoint and bucket")};
    if (!next.endpoint.starts_with("https://") && !next.endpoint.starts_with("http://"))
        return Err{bad_request("endpoint must be an http or https URL")};
    if (*provider) {
        bool known = false;
        for (auto p : kProviders) known = known || **provider == p;
        if (!known)
            return Err{bad_request(
                "provider must be one of r2, digitalocean, b2, wasabi, minio, s3, other")};
        next.provider = **provider;
    } else if (next.provider.empty()) {
        // The provider is worked out from the endpoint only when neither the body nor the stored
        // spec names one.
        next.provider = std::string(provider_of(next.endpoint));
    }

    // A PUT that alters nothing, or only the budget, skips rewriting the spec file.
    if (!v.stored || !(*v.stored == next)) {
        if (auto kept = write_stored_destination(v.data_root, next); !kept)
            return Err{internal("the destination could not be stored: " + kept.error().text)};
    }
    state->with([&next](ControlState& s) { s.stored = next; });
    if (budget) {
        if (auto applied = apply_budget(state, v, *budget); !applied) return Err{applied.error()};
    }

    // The bucket is mounted only at start: a complete destination that is not mounted as stored
    // asks for the restart that mounts it.
    const bool mounted_as_stored =
        v.mounted && v.endpoint == next.endpoint && v.bucket == next.bucket;
    bool restart = false;
    // Without keys a restart could not complete the mount, so none is requested yet;
    // destination_credentials() asks for it once the keys arrive. A change of provider alone asks
    // for no restart, since only endpoint and bucket are compared.
    if (!mounted_as_stored && keys_present()) {
        auto asked = request_restart(state, v.data_root, "destination");
        if (!asked) return Err{asked.error()};
        restart = *asked;
    }
    // The answer's restart_requested is the pending flag and stays true for later PUTs, while
    // Handled::restart is true only for the call that newly asked.
    auto object = destination_object(state, id);
    if (!object) return Err{object.error()};
    (*object)["restart_requested"] = state->with([](ControlState& s) { return s.restart_pending; });
    return Handled{Answer{200, object->dump()}, restart};
}

// Random bytes from the operating system; the error number on failure.
int fill_entropy(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getentropy() refuses requests above 256 bytes, so larger buffers are filled in steps:
        // 600 bytes take 256, 256 and 88. The 32-byte probe needs one.
        const std::size_t step = std::min<std::size_t>(out.size() - done, 256);
        if (::getentropy(out.data() + done, step) != 0) return errno;
        done += step;
    }
    return 0;
}

std::string restart_body(std::string_view state_word, bool pending) {
    return "{\"state\":" + json_string(state_word) +
           ",\"restart_requested\":" + (pending ? "true" : "false") + "}";
}

}  // namespace

// Parsing and the budget check run before the change mutex is taken, so a malformed body is
// refused without waiting for another change to finish. The view decides between the two kinds of
// mount and stays current with respect to other destination changes while `changes` is held.
Handler destination_put(const StatePtr& state, std::string_view id, std::string_view body) {
    if (id.empty()) return Err{bad_request("PUT a JSON spec to /destinations/<id>")};
    auto parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Err{bad_request("the body is not one JSON object")};
    auto budget = budget_of(parsed);
    if (!budget) return Err{budget.error()};
    const auto changes = changes_of(state);
    const View v = view_of(state);
    if (fixed_mount(v)) return put_fixed(state, v, id, parsed, *budget);
    return put_configured(state, v, id, parsed, *budget);
}

// Removes the spec file, the budget file and the keys, then updates the state, and asks for a
// restart only if a bucket is mounted.
Handler destination_delete(const StatePtr& state, std::string_view id) {
    if (id.empty()) return Err{bad_request("DELETE one destination at /destinations/<id>")};
    const auto changes = changes_of(state);
    const View v = view_of(state);
    if (fixed_mount(v)) {
        if (!v.id || id != *v.id) return Err{not_found()};
        return Err{ControlError{
            "the destination is the daemon's startup mount; change the mount and restart to "
            "disconnect",
            "immutable_field", 409}};
    }
    if (!v.stored || v.stored->id != id) return Err{not_found()};
    // An error here returns before the state changes. `stored` therefore still holds the id, and a
    // repeated DELETE gets past the check above.
    for (auto file : {kDestinationFile, kBudgetFile}) {
        if (auto removed = remove_state_file(v.data_root / file); !removed)
            return Err{internal("the destination could not be removed: " + removed.error().text)};
    }
    remove_keys();
    // With a bucket still mounted, `unmounting` marks the time until the restart and the quota
    // stays in the state. With nothing mounted there is nothing to wait for, so the quota is
    // cleared at once.
    state->with([&v](ControlState& s) {
        s.stored.reset();
        if (v.mounted)
            s.unmounting = true;
        else
            s.quota.reset();
    });
    bool restart = false;
    if (v.mounted) {
        auto asked = request_restart(state, v.data_root, "local-only");
        if (!asked) return Err{asked.error()};
        restart = *asked;
    }
    const bool pending = state->with([](ControlState& s) { return s.restart_pending; });
    return Handled{Answer{200, restart_body("removed", pending)}, restart};
}

Handler destination_credentials(const StatePtr& state, std::string_view id, std::string_view body) {
    auto parsed = json::parse(body.begin(), body.end(), nullptr, false);
    // Absent, non-text and unusable values all become nothing, as does a body that is not a JSON
    // object. The single error text below names the two members but repeats nothing from the body.
    auto key = [&parsed](const char* name) -> std::optional<std::string> {
        if (!parsed.is_object()) return std::nullopt;
        auto it = parsed.find(name);
        if (it == parsed.end() || !it->is_string() ||
            !valid_setting(it->get_ref<const std::string&>()))
            return std::nullopt;
        return it->get<std::string>();
    };
    auto access = key("access_key_id");
    auto secret = key("secret_access_key");
    if (!access || !secret)
        return Err{bad_request("the body must name access_key_id and secret_access_key")};
    const auto changes = changes_of(state);
    const View v = view_of(state);
    if (fixed_mount(v)) {
        if (!v.id || id != *v.id) return Err{not_found()};
        return Err{ControlError{
            "the destination is fixed by the daemon's environment; its keys change with it",
            "immutable_field", 409}};
    }
    if (!v.stored || v.stored->id != id)
        return Err{ControlError{"no such destination; PUT its spec to /destinations/<id> first",
                                "not_found", 404}};
    // The keys are stored before the restart is requested, since the next start is when they are
    // read. If the request then fails, the keys remain stored and the call answers 500.
    if (auto stored = store_keys(*access, *secret); !stored)
        return Err{ControlError{stored.error().text, "keychain_failed", 500}};
    // New keys, or a first complete destination: the mount takes them at the next start.
    auto asked = request_restart(state, v.data_root, "destination");
    if (!asked) return Err{asked.error()};
    const bool pending = state->with([](ControlState& s) { return s.restart_pending; });
    return Handled{Answer{200, restart_body("stored", pending)}, *asked};
}

std::optional<std::string_view> destination_verify_path(std::string_view path) {
    // The length test makes sure the id is not empty and that prefix and suffix do not share a
    // slash. The two are 14 and 7 bytes long: "/destinations/verify" has 20 bytes and is refused,
    // while "/destinations/a/verify" has 22 and yields "a". The result points into `path`.
    if (path.size() <= kPrefix.size() + kVerifySuffix.size() || !path.starts_with(kPrefix) ||
        !path.ends_with(kVerifySuffix))
        return std::nullopt;
    return path.substr(kPrefix.size(), path.size() - kPrefix.size() - kVerifySuffix.size());
}

std::optional<std::string_view> destination_credentials_path(std::string_view path) {
    // Same rule as for the verify path, with a suffix of 12 bytes: the path must be longer than
    // 26.
    if (path.size() <= kPrefix.size() + kCredentialsSuffix.size() || !path.starts_with(kPrefix) ||
        !path.ends_with(kCredentialsSuffix))
        return std::nullopt;
    return path.substr(kPrefix.size(), path.size() - kPrefix.size() - kCredentialsSuffix.size());
}

brantel_engine::Result<std::shared_ptr<const brantel_engine::r2::Client>, ControlError>
verify_target(const StatePtr& state, std::string_view id) {
    // The shared pointer is copied under the lock, so the client outlives the lock and stays
    // usable for the whole round trip even if the state drops its own.
    auto [mounted, dest, client] = state->with([](ControlState& s) {
        return std::tuple{s.mounted(), s.destination_id(), s.verify_client};
    });
    if (!mounted) return Err{no_backing(detail::kNoBucketToVerify)};
    if (!dest || id != *dest) return Err{not_found()};
    if (!client) return Err{no_backing(detail::kNoCredentials)};
    return client;
}

std::string probe_key() {
    std::array<std::uint8_t, 16> suffix;
    // Sixteen random bytes give the 32 hexadecimal digits of the key. They are separate from the
    // 32 bytes of content that verify_round_trip() writes.
    brantel_engine::crypto::random_bytes(suffix);
    return std::string(kProbeBase) + brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(
                                         suffix.data(), suffix.size()));
}

brantel_engine::Result<bool, brantel_engine::r2::StorageError> verify_round_trip(
    const brantel_engine::r2::Client& client) {
    brantel_engine::wire::Bytes probe(kProbeBytes);
    // The content is drawn before anything is sent, so a failure here leaves the bucket untouched.
    if (int e = fill_entropy(probe); e != 0)
        return Err{brantel_engine::r2::StorageError::http(
            "ProbeEntropy", std::string("cannot source probe bytes: ") + std::strerror(e), 500)};
    const std::string key = probe_key();
    if (auto put = client.put_object(key, probe); !put) return Err{put.error()};
    auto got = client.get_object(key, 0, kProbeBytes);
    if (!got) return Err{got.error()};
    // An object that is absent or differs gives false, not an error; errors are kept for calls
    // that failed. The comparison is settled before the delete, and a failed delete is reported as
    // an error even when the bytes matched.
    const bool ok = got->has_value() && **got == probe;
    if (auto del = client.delete_object(key); !del) return Err{del.error()};
    return ok;
}

std::string verify_json(bool ok, std::int64_t rtt_ms) {
    return std::string("{\"ok\":") + (ok ? "true" : "false") +
           ",\"rtt_ms\":" + std::to_string(rtt_ms) + "}";
}

}  // namespace brantel_daemon::control
