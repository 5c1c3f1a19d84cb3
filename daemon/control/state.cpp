/*
 * Builds the control interface's state record at start-up, derives the reported figures from it
 * and renders the status and destinations documents as JSON text. An acknowledgement snapshot
 * enters through refresh, which turns it into summaries; acked_bytes, durable_bytes and
 * last_backup then fold those entries, and status_json is handed the folded figures instead of
 * computing them. The ControlState methods take no lock themselves, so once the record is shared
 * they have to run inside SharedControlState::with. keep_last_backup and control_token take that
 * lock themselves and leave file work outside it.
 */
#include "daemon/control/state.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "daemon/control/json.hpp"
#include "daemon/service/machine.hpp"
#include "engine/log.hpp"
#include "engine/objectstore/r2.hpp"

namespace brantel_daemon::control {
namespace {

// What listen_port falls back to when it can read no port from the listen text.
constexpr std::uint16_t kDefaultSmbPort = 445;
// The host suffix of Cloudflare R2's storage service is "r2.cloudflarestorage.com"; its
// second-level label alone is enough to recognise it.
constexpr std::string_view kR2Label = "cloudflarestorage";

// Accepts plain decimal digits for 0 to 65535 and nothing else. One leading '+' is skipped when
// the caller allows it; a second one fails as a non-digit.
std::optional<std::uint16_t> port_text(std::string_view s, bool plus_allowed) {
    if (plus_allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
    // Capping the length first keeps v at 99999 or less, so the arithmetic below cannot overflow.
    // Leading zeros count towards the five: "000445" is refused.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits can still be too large: "70000" gets through the loop and stops here, before the
    // cast could cut it down.
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// The result goes into the JSON unquoted, so an absent value becomes the literal null and not a
// string.
std::string optional_number(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : "null";
}

// The status's word for the bucket's state; "unknown" counts as reachable in the application.
std::string_view connection_word(BucketReach reach) {
    // The silent case breaks out instead of returning, so the last line also answers for a value
    // outside the enumeration and every path returns a word.
    switch (reach) {
        case BucketReach::answers:
            return "connected";
        case BucketReach::unknown:
            return "unknown";
        case BucketReach::silent:
            break;
    }
    return "unreachable";
}

}  // namespace

Answer ControlError::answer() const {
    return Answer{status,
                  "{\"error\":" + json_string(code) + ",\"detail\":" + json_string(detail) + "}"};
}

ControlState ControlState::make(std::string listen, std::vector<std::string> shares,
                                StorageSummary storage, std::filesystem::path data_root,
                                std::string smb_user) {
    ControlState s;
    s.quota = storage.quota;
    s.used = storage.used;
    s.endpoint = std::move(storage.endpoint);
    s.bucket = std::move(storage.bucket);
    s.prefix = std::move(storage.prefix);
    s.connected = storage.connected;
    s.listen = std::move(listen);
    s.shares = std::move(shares);
    // Has to come before data_root is moved in the next statement, or it would be given a
    // moved-from path.
    s.machine_id = machine::machine_id_in(data_root);
    s.data_root = std::move(data_root);
    s.smb_user = std::move(smb_user);
    s.started = std::chrono::steady_clock::now();
    s.shutdown = std::make_shared<brantel_engine::server::ShutdownSignal>();
    s.token_cache = std::make_shared<TokenCache>();
    // Decided once, at start: later code goes by this flag, so a change of the environment in the
    // running process does not switch where the destination comes from.
    s.environment_fixed = environment_fixes_destination();
    // mounted() ensures that bucket and prefix hold values before they are dereferenced. A backup
    // kept for another bucket or prefix is ignored, so its time is not reported for this
    // destination.
    if (s.mounted())
        if (auto kept = read_last_backup(s.data_root);
            kept && kept->bucket == *s.bucket && kept->prefix == *s.prefix)
            s.kept_last_backup = std::pair{kept->at, kept->bytes};
    // When the environment fixes the destination, `stored` stays empty even if a destination file
    // lies in the data root.
    if (!s.environment_fixed) {
        s.stored = read_stored_destination(s.data_root);
        // A destination that is stored but not mounted yet still shows its budget.
        if (s.stored && !s.mounted() && !s.quota) s.quota = read_stored_budget(s.data_root);
    }
    return s;
}

void ControlState::refresh(const std::vector<AckRecord>& snapshot) {
    entries.clear();
    entries.reserve(snapshot.size());
    for (const auto& r : snapshot) {
        // Compares with the room left above offset, because the plain sum could wrap. With M as
        // the largest value, offset M - 10 and length 20 give M, while offset 4096 and length 512
        // give 4608.
        const std::uint64_t end = r.length > std::numeric_limits<std::uint64_t>::max() - r.offset
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : r.offset + r.length;
        entries.push_back(AckSummary{r.key, end, r.durable, r.at, r.kind});
    }
}

// Several records may name one key, so their ends are not added up: ends 100 and 300 for one key
// and 50 for another give 350.
std::uint64_t ControlState::acked_bytes() const {
    // The map's keys are views into the strings of `entries`, so `entries` must not change while
    // the map is in use.
    std::unordered_map<std::string_view, std::uint64_t> best;
    for (const auto& e : entries) {
        auto& v = best[e.key];
        v = std::max(v, e.end);
    }
    std::uint64_t sum = 0;
    for (const auto& [k, v] : best) sum += v;
    return sum;
}

// Takes a maximum per key as acked_bytes does, but over `durable`; a later record with a lower
// figure does not reduce it. Durable 100, then 80, for the same key counts as 100.
std::uint64_t ControlState::durable_bytes() const {
    if (!endpoint) return 0;
    std::unordered_map<std::string_view, std::uint64_t> best;
    for (const auto& e : entries) {
        auto& v = best[e.key];
        v = std::max(v, e.durable);
    }
    std::uint64_t sum = 0;
    for (const auto& [k, v] : best) sum += v;
    return sum;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ControlState::last_backup() const {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> best = kept_last_backup;
    for (const auto& e : entries) {
        if (e.kind != kCommitKind) continue;
        std::pair<std::uint64_t, std::uint64_t> v{e.at, e.end};
        // Pairs compare by time first and by end only when the times are equal, so (100, 5)
        // replaces (99, 900).
        if (!best || v >= *best) best = v;
    }
    return best;
}

// The order of the checks matters: a pending unmount hides the destination although its bucket is
// still mounted, and a stored id wins over one made from the bucket name. A mounted bucket
// "photos" without a stored record gives "photos-tm".
std::optional<std::string> ControlState::destination_id() const {
    if (unmounting) return std::nullopt;
    if (!environment_fixed && stored) return stored->id;
    if (mounted()) return *bucket + "-tm";
    return std::nullopt;
}

std::string ControlState::destinations_json() const {
    auto id = destination_id();
    // Past this point the record is mounted or holds a stored destination, since destination_id
    // gives an id in no other case. The else branch below relies on that when it dereferences
    // `stored`.
    if (!id) return "[]";
    std::string provider, ep, bk, px, used_text;
    bool conn = false;
    if (mounted()) {
        // A destination fixed by the environment has no stored provider word, so it is judged from
        // the endpoint.
        provider =
            !environment_fixed && stored ? stored->provider : std::string(provider_of(*endpoint));
        ep = *endpoint;
        bk = *bucket;
        px = *prefix;
        // The live counter of the mounted store; the start-up figure only without one.
        used_text = bands ? std::to_string(bands->used()) : optional_number(used);
        // Not known yet is not reported as a failure: the application counts only a bucket known
        // not to answer as one.
        conn = bucket_reach() != BucketReach::silent;
    } else {
        // Stored by the application, mounted at the next start.
        provider = stored->provider;
        ep = stored->endpoint;
        bk = stored->bucket;
        // The stored record has no prefix field, so the prefix is made from the machine identity:
        // "m1" gives "tm/m1".
        px = "tm/" + machine_id;
        used_text = "0";
    }
    return "[{\"id\":" + json_string(*id) + ",\"provider\":" + json_string(provider) +
           ",\"endpoint\":" + json_string(ep) + ",\"bucket\":" + json_string(bk) +
           ",\"prefix\":" + json_string(px) + ",\"quota_bytes\":" + optional_number(quota) +
           ",\"used_bytes\":" + used_text + ",\"connected\":" + (conn ? "true" : "false") + "}]";
}

// Tries a strict socket address first, then two looser forms: a port after the last "]:" and a
// bare ":port". The looser ones also take a leading '+'.
std::uint16_t listen_port(std::string_view listen) {
    // A socket address: a.b.c.d:port or [v6]:port.
    if (auto colon = listen.rfind(':'); colon != std::string_view::npos) {
        auto host = listen.substr(0, colon);
        auto port = port_text(listen.substr(colon + 1), false);
        bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        std::error_code ec;
        auto addr = asio::ip::make_address(std::string(host), ec);
        // Brackets and address family have to agree. "[::1]:4450" gives 4450, but "::1:4450" fails
        // here and in both looser forms, so it ends at the default 445.
        if (port && !ec && (bracketed ? addr.is_v6() : addr.is_v4())) return *port;
    }
    if (auto bracket = listen.rfind(']'); bracket != std::string_view::npos &&
                                          bracket + 1 < listen.size() &&
                                          listen[bracket + 1] == ':') {
        if (auto p = port_text(listen.substr(bracket + 2), true)) return *p;
    }
    // ":4450" arrives here because its empty host is not an address; the result is 4450.
    if (!listen.empty() && listen.front() == ':') {
        if (auto p = port_text(listen.substr(1), true)) return *p;
    }
    return kDefaultSmbPort;
}

std::string_view provider_of(std::string_view endpoint) {
    // A case-sensitive search through the whole endpoint, so whatever stands before or after the
    // label makes no difference.
    return endpoint.find(kR2Label) != std::string_view::npos ? "r2" : "s3";
}

// Besides the figures passed in, this reads the record and asks the live store whether the bucket
// answers, so a shared state has to be locked during the call.
std::string status_json(const ControlState& s, std::uint64_t acked, std::uint64_t durable,
                        std::optional<std::pair<std::uint64_t, std::uint64_t>> last_backup,
                        CommitBacklog backlog) {
    const auto now = std::chrono::steady_clock::now();
    // The guard keeps a start time that is not in the past from becoming a negative span and then
    // a huge unsigned number. Part seconds are dropped: 59.9 gives 59.
    const std::uint64_t uptime =
        now > s.started
            ? static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(now - s.started).count())
            : 0;
    std::string shares;
    for (const auto& name : s.shares) {
        if (!shares.empty()) shares += ',';
        shares += json_string(name);
    }
    std::string last = "null";
    if (last_backup)
        last = "{\"finished_at\":" + json_string(utc_text(last_backup->first)) +
               ",\"bytes\":" + std::to_string(last_backup->second) + "}";
    return "{\"version\":\"1.0.0\",\"smb_user\":" + json_string(s.smb_user) +
           ",\"control_api\":1,\"uptime_secs\":" + std::to_string(uptime) +
           ",\"listener\":{\"port\":" + std::to_string(listen_port(s.listen)) + ",\"shares\":[" +
           shares +
           "]},\"connection\":" + json_string(connection_word(s.bucket_reach())) +
           ",\"last_backup\":" + last +
           ",\"durability\":{\"acked_bytes\":" + std::to_string(acked) +
           ",\"durable_bytes\":" + std::to_string(durable) +
           ",\"waiting_files\":" + std::to_string(backlog.files) +
           ",\"waiting_bytes\":" + std::to_string(backlog.bytes) +
           "},\"r2_backing\":" + (s.endpoint ? "true" : "false") + "}";
}

// Works in three steps: choose and copy the values under the lock, write the file without it, then
// take the lock again to note what was written.
void keep_last_backup(const StatePtr& state) {
    struct Wanted {
        std::filesystem::path root;
        KeptLastBackup last;
    };
    auto wanted = state->with([](ControlState& s) -> std::optional<Wanted> {
        auto last = s.last_backup();
        // An unchanged backup ends the call here, without touching the disk.
        if (!s.mounted() || !last || last == s.kept_last_backup) return std::nullopt;
        return Wanted{s.data_root, {*s.bucket, *s.prefix, last->first, last->second}};
    });
    if (!wanted) return;
    auto written = write_last_backup(wanted->root, wanted->last);
    if (!written) {
        // kept_last_backup is left as it was, so the next call finds the same difference and tries
        // the write again.
        brantel_engine::log::emit(brantel_engine::log::Level::warn, "brantel_daemon::control",
                                  "brantel: the last backup could not be kept: " +
                                      written.error().text);
        return;
    }
    state->with([&](ControlState& s) {
        const std::pair now{wanted->last.at, wanted->last.bytes};
        // Another call may have noted a later backup while the lock was free; the comparison keeps
        // this one from putting the older pair back.
        if (!s.kept_last_backup || *s.kept_last_backup < now) s.kept_last_backup = now;
    });
}

std::optional<std::string> control_token(const StatePtr& state) {
    // Copies the shared pointer and the path, so both stay valid after the lock is released.
    auto [cache, root] = state->with([](ControlState& s) {
        return std::pair{s.token_cache, s.data_root};
    });
    if (!cache) return std::nullopt;
    // The cache has its own lock; loading the file happens outside the state's lock.
    return cache->get(root, desktop_user());
}

}  // namespace brantel_daemon::control
