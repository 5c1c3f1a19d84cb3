/*
 * Finds backup histories that other machine ids left under one storage root, keeps them on disk as
 * a pending offer, and decides whether one may be linked to this machine. detect lists and
 * measures the histories and writes the pending marker, and refresh later measures its candidates
 * again. gather boils the records in the data root down to Facts, which step turns, with an event,
 * into an Action or a Refusal without touching disk or storage. What lasts between calls lives in
 * those records, and one that is missing or malformed counts as absent. Local failures are
 * IoErrors, which detect and refresh wrap as LocalStateFailed.
 */
#include "daemon/adoption/adoption.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/log.hpp"
#include "base/durable_file.hpp"

namespace brantel_daemon::adoption {

namespace {

constexpr std::string_view kLogTarget = "brantel_daemon::adoption";

// Takes the error number as an argument, so a caller can save errno before a later call such as
// close overwrites it.
IoError os_error(int err) {
    return IoError{std::strerror(err)};
}

IoError fs_error(const std::error_code& ec) {
    return IoError{ec.message()};
}

// Compares with the six ASCII blanks directly, so the answer does not depend on the locale and a
// char with its high bit set needs no cast.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the argument's own bytes and must not outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of a text as the records read them: split at "\n", no empty piece after a final
// line feed, each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
    // The pieces are views into text, so the caller keeps the text alive while it uses them.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // For "a\r\n\nb\n" the pieces are "a", "" and "b": an empty line in the middle is kept, and
    // after the last line feed start equals the size, which ends the loop.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> read_text(const fs::path& path) {
    return brantel_platform::durable_file::read_no_follow(path);
}

// Writes the form that parse_optional reads back, so "none" must stay the same word in both.
std::string optional_number(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("none");
}

// "none" or a number; nothing at all when the value is neither.
std::optional<std::optional<std::uint64_t>> parse_optional(std::string_view text) {
    // The outer optional tells whether the text was valid, the inner one whether it holds a
    // number: "none" gives a filled outer with an empty inner, "12" fills both, and "x" leaves the
    // outer empty. Returning a plain nullopt here would turn "none" into a parse failure.
    if (text == "none") return std::optional<std::uint64_t>{};
    if (auto n = parse_number(text)) return std::optional<std::uint64_t>{*n};
    return std::nullopt;
}

// Returns 0 or the error number of the failure; a sync broken off by a signal is simply started
// again.
int sync_fd(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Forces a folder's entries (a rename, an unlink) to stable storage. File systems that cannot
// sync a folder report EINVAL; their entries are as durable as they can be made.
Result<void, IoError> sync_folder(const fs::path& dir) {
    // The parent path of a bare file name is empty, and "." then names the folder that holds it.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return brantel_engine::Err{os_error(errno)};
    const int err = sync_fd(fd);
    ::close(fd);
    // ENOTSUP is passed over for the same reason as EINVAL. The error was saved before close,
    // which may change errno.
    if (err != 0 && err != EINVAL && err != ENOTSUP) return brantel_engine::Err{os_error(err)};
    return {};
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be examined for another reason.
bool present(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// --- refusal texts ---

Refusal Refusal::unreadable(const brantel_engine::r2::StorageError& e) {
    using K = brantel_engine::r2::StorageError::Kind;
    Refusal r = with_text(Kind::StorageUnreadable, e.text());
    // Transport and Severed errors are flagged so that callers can tell them from other storage
    // errors; the text does not show the difference.
    r.unanswered = e.kind == K::Transport || e.kind == K::Severed;
    return r;
}

// The meaning of first and second depends on the kind: a time for RecentlyWritten, byte counts for
// ChangedWhileDeciding and OwnHistoryStarted. Code that builds a Refusal must fill whichever of
// detail, first and second its kind prints here.
std::string Refusal::text() const {
    switch (kind) {
        case Kind::SerialUnreadable:
            return "this Mac's platform serial could not be read, so its identity is not stable "
                   "enough to adopt a previous history";
        case Kind::NotHistoryPrefix:
            return fmt::format("not a backup history prefix: {}", detail);
        case Kind::AlreadyBound:
            return fmt::format(
                "this Mac already serves a previous history at {}; remove that link in Settings "
                "before adopting another",
                detail);
        case Kind::NothingPending:
            return "no previous backup history is waiting to be linked; search again from "
                   "Settings";
        case Kind::CheckStale:
            return "the check on the previous history is older than five minutes; try again to "
                   "re-check it";
        case Kind::RecentlyWritten:
            return fmt::format(
                "the previous history was written to recently ({}); make sure the old Mac is "
                "retired before linking",
                utc_text(first));
        case Kind::ChangedWhileDeciding:
            return fmt::format(
                "the previous history changed while you were deciding ({} bytes became {}); make "
                "sure the old Mac is retired and try again",
                first, second);
        case Kind::OwnHistoryStarted:
            return fmt::format(
                "this Mac has already started its own backup history ({} bytes); two histories "
                "cannot be merged",
                first);
        case Kind::RemeasureFailed:
            return fmt::format(
                "the storage budget could not be re-measured ({}); nothing was linked", detail);
        case Kind::StorageUnreadable:
            return fmt::format("cloud storage could not be read ({})", detail);
        case Kind::LocalStateFailed:
            return fmt::format("local state could not be updated ({})", detail);
        case Kind::Interrupted:
            return "the link check was interrupted before it finished; try again";
    }
    // Reached only when kind matches none of the cases. The switch has no default, so compiler
    // warnings can point at an enumerator that lacks a text.
    return {};
}

// --- reading rules ---

std::optional<std::string> field(std::string_view text, std::string_view name) {
    // The first matching line wins. The name must start the line and be followed at once by "=",
    // so asking for "id" does not match "new_id=ab". An empty value comes back as an empty string,
    // not as a missing field. The size test comes first because it keeps the index of the "="
    // inside the line.
    for (std::string_view line : lines_of(text)) {
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == '=') {
            return std::string(trim(line.substr(name.size() + 1)));
        }
    }
    return std::nullopt;
}

// Reads name=value from one line of blank-separated pieces, as the candidate lines are written. In
// "candidate id=ab used_bytes=5" the word "candidate" has no "=" and is passed over. A value ends
// at the first blank, so it cannot contain one.
std::optional<std::string> token(std::string_view line, std::string_view name) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        const std::string_view piece = line.substr(i, j - i);
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name &&
            piece[name.size()] == '=') {
            return std::string(piece.substr(name.size() + 1));
        }
        // j stands on a blank or at the end of the line; the next round skips the blanks. Trailing
        // blanks yield one empty piece, which fails the size test.
        i = j;
    }
    return std::nullopt;
}

// Accepts decimal digits with at most one leading plus; a minus, a blank, an empty text or a lone
// "+" gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since an unsigned product would wrap silently.
        // With v at 1844674407370955161, a last digit of 5 passes and gives exactly UINT64_MAX,
        // while for 6 the limit drops to 1844674407370955160 and the text is rejected.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// --- files ---

fs::path folder(const fs::path& data_root) {
    return data_root / kFolder;
}
fs::path file(const fs::path& data_root, std::string_view name) {
    return folder(data_root) / name;
}

Result<void, IoError> write_durable(const fs::path& path, std::string_view bytes) {
    // Creating the folder here lets the first record be written without any setup; a bare file
    // name has no parent to create.
    if (const fs::path dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return brantel_engine::Err{fs_error(ec)};
    }
    // The records hold no secret; they are readable like the rest of the data root.
    brantel_platform::durable_file::WriteOptions options;
    options.mode = 0644;
    auto written = brantel_platform::durable_file::write(path, bytes, options);
    if (!written) return brantel_engine::Err{IoError{written.error().text()}};
    return {};
}

Result<void, IoError> remove_durable(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        // A file that is already gone counts as removed, so a removal can be repeated.
        if (errno == ENOENT) return {};
        return brantel_engine::Err{os_error(errno)};
    }
    // Until the folder is synced, a crash could bring the removed name back. An error from here
    // therefore means that the file is unlinked but the removal may not last.
    return sync_folder(path.parent_path());
}

// --- pending marker ---

std::string PendingMarker::render() const {
    // parse relies on this layout: the header names, the two lines around the candidates, and one
    // line for each candidate starting with "candidate ". A change here needs the same change
    // there.
    std::string out = fmt::format(
        "version=1\nnew_id={}\ndetected_at={}\nprobed_at={}\nexpires_at={}\ncandidates_begin\n",
        new_id, detected_at, probed_at, expires_at);
    for (const auto& c : candidates) {
        out +=
            fmt::format("candidate id={} used_bytes={} last_write_at={} counter={}\n", c.id,
                        c.used_bytes, optional_number(c.last_write_at), optional_number(c.counter));
    }
    out += "candidates_end\n";
    return out;
}

std::optional<PendingMarker> PendingMarker::parse(std::string_view text) {
    // The comparison also fails when the version line is missing, so such a text is rejected as
    // well.
    if (field(text, "version") != "1") return std::nullopt;
    PendingMarker m;
    bool inside = false;
    for (std::string_view line : lines_of(text)) {
        // Lines outside the candidate block are passed over in this loop; the header fields are
        // looked up by name after it.
        if (!inside) {
            if (line == "candidates_begin") inside = true;
            continue;
        }
        if (line == "candidates_begin") continue;
        if (line == "candidates_end") {
            inside = false;
            continue;
        }
        // One bad line inside the block, even an empty one, rejects the whole marker, so a
        // shortened list of candidates is not offered.
        if (line.substr(0, 10) != "candidate ") return std::nullopt;
        auto id = token(line, "id");
        auto used = token(line, "used_bytes");
        auto last = token(line, "last_write_at");
        auto counter = token(line, "counter");
        if (!id || !used || !last || !counter) return std::nullopt;
        auto used_n = parse_number(*used);
        auto last_v = parse_optional(*last);
        auto counter_v = parse_optional(*counter);
        if (!used_n || !last_v || !counter_v) return std::nullopt;
        // The values follow the struct's member order, not the order in the text. Each dereference
        // removes only the outer optional, so a "none" stays an empty value.
        m.candidates.push_back(CandidateReading{*last_v, *counter_v, std::move(*id), *used_n});
    }
    // These lookups search the whole text, but lines in the block begin with "candidate " and so
    // cannot match a header name.
    auto new_id = field(text, "new_id");
    auto detected = field(text, "detected_at");
    auto probed = field(text, "probed_at");
    auto expires = field(text, "expires_at");
    if (!new_id || !detected || !probed || !expires) return std::nullopt;
    auto d = parse_number(*detected), p = parse_number(*probed), e = parse_number(*expires);
    if (!d || !p || !e) return std::nullopt;
    m.new_id = std::move(*new_id);
    m.detected_at = *d;
    m.probed_at = *p;
    m.expires_at = *e;
    return m;
}

// A missing file and a malformed one both give nothing. Expiry is not judged here; gather compares
// expires_at with the current time.
std::optional<PendingMarker> PendingMarker::load(const fs::path& data_root) {
    auto text = read_text(file(data_root, kPendingFile));
    if (!text) return std::nullopt;
    return parse(*text);
}

Result<void, IoError> PendingMarker::write(const fs::path& data_root) const {
    return write_durable(file(data_root, kPendingFile), render());
}

// The pointer leads into candidates, so it is valid only while this marker lives and the list is
// unchanged; it is null when no id matches.
const CandidateReading* PendingMarker::candidate(std::string_view id) const {
    for (const auto& c : candidates) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// --- binding ---

std::string BindingRecord::render() const {
    return fmt::format("version=1\nmachine_id={}\nbound_prefix={}\nadopted_at={}\n", machine_id,
                       bound_prefix, adopted_at);
}

std::optional<BindingRecord> BindingRecord::parse(std::string_view text) {
    // The three fields alone decide whether the record counts: if one is missing, or adopted_at is
    // not a number, there is no binding.
    auto id = field(text, "machine_id");
    auto prefix = field(text, "bound_prefix");
    auto at = field(text, "adopted_at");
    if (!id || !prefix || !at) return std::nullopt;
    auto n = parse_number(*at);
    if (!n) return std::nullopt;
    return BindingRecord{std::move(*id), std::move(*prefix), *n};
}

std::optional<BindingRecord> BindingRecord::load(const fs::path& data_root) {
    auto text = read_text(file(data_root, kBindingFile));
    if (!text) return std::nullopt;
    return parse(*text);
}

Result<void, IoError> BindingRecord::write(const fs::path& data_root) const {
    return write_durable(file(data_root, kBindingFile), render());
}

Result<void, IoError> BindingRecord::remove(const fs::path& data_root) {
    return remove_durable(file(data_root, kBindingFile));
}

// --- prefixes ---

bool is_history_prefix(std::string_view prefix) {
    // Accepts the root followed by exactly 16 hexadecimal digits of either case, with no slash
    // after them. The literal 3 must equal the length of kHistoryRoot: with a root of another
    // length the comparison would fail for every prefix. The length test runs first, so substr(3)
    // below cannot go out of range.
    if (prefix.size() != kHistoryRoot.size() + 16 || prefix.substr(0, 3) != kHistoryRoot) {
        return false;
    }
    for (char c : prefix.substr(3)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string prefix_id(std::string_view prefix) {
    // Cuts three characters without checking that they are the root; a shorter text gives an empty
    // id, where substr alone would throw.
    return std::string(prefix.size() >= 3 ? prefix.substr(3) : std::string_view{});
}

std::string history_prefix(std::string_view id) {
    return std::string(kHistoryRoot) + std::string(id);
}

Result<PrefixReading, Refusal> read_prefix(const brantel_engine::r2::Client& client,
                                           std::string_view prefix) {
    // An empty listing is not an error: the reading then comes back with any_object unset, which
    // detect uses to tell an empty history from a begun one.
    auto listed = client.list_objects(prefix);
    if (!listed) {
        return brantel_engine::Err{
            Refusal::unreadable(listed.error())};
    }
    PrefixReading r;
    // The history's own counter only: a file of that name below the top is one of its files.
    const std::string counter =
        std::string(prefix.substr(0, prefix.find_last_not_of('/') + 1)) + std::string(kUsageSuffix);
    for (const auto& object : *listed) {
        const std::string_view key = object.key;
        // A prefix that holds nothing but its counter therefore reads as having no objects; detect
        // looks at the counter separately.
        if (key == counter) continue;
        // The sum stops at UINT64_MAX instead of wrapping to a small figure: with 5 bytes of room
        // left, an object of 10 sets the total to the maximum.
        r.used_bytes =
            object.size > UINT64_MAX - r.used_bytes ? UINT64_MAX : r.used_bytes + object.size;
        r.any_object = true;
        // Keeps the latest time. An object without one still adds its size but leaves last_write
        // as it was.
        if (object.last_modified && (!r.last_write || *object.last_modified > *r.last_write)) {
            r.last_write = object.last_modified;
        }
    }
    return r;
}

Result<std::optional<std::uint64_t>, Refusal> read_usage_counter(
    const brantel_engine::r2::Client& client, std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    // read_prefix builds the same key to leave this object out of its sum, so the two must stay
    // alike.
    const std::string key = std::string(prefix) + std::string(kUsageSuffix);
    // An empty object, or one not in the counter's form, holds no count: the history is one
    // without a count, as it would be without the object.
    auto got = brantel_engine::r2::first_bytes(client, key, 64);
    if (!got) {
        return brantel_engine::Err{
            Refusal::unreadable(got.error())};
    }
    if (!got->has_value()) return std::optional<std::uint64_t>{};
    const auto& body = **got;
    // Only the ASCII line "used_bytes=N" matters; a byte that is not valid UTF-8 can only spoil
    // the number, which then reads as absent.
    const std::string text(body.begin(), body.end());
    // The line with the largest count has 31 characters, 11 up to the "=" and 20 digits, so it
    // fits in the 64 bytes asked for when it comes first.
    auto value = field(text, "used_bytes");
    if (!value) return std::optional<std::uint64_t>{};
    return parse_number(*value);
}

// --- detection and re-measurement ---

std::optional<Refusal> detect(const fs::path& data_root, std::string_view machine_id,
                              const brantel_engine::r2::Client& client, std::uint64_t now) {
    // The work sits in a lambda so that every failure in it, the early returns of TRY included,
    // ends at the one place below that logs it.
    auto run = [&]() -> Result<void, Refusal> {
        auto listed = client.list_prefixes(kHistoryRoot);
        if (!listed) {
            return brantel_engine::Err{
                Refusal::unreadable(listed.error())};
        }
        // Gives the part after the root without trailing slashes, so that it can be compared with
        // machine_id; a prefix outside the root gives an empty id.
        auto id_of = [](std::string_view p) -> std::string_view {
            if (p.substr(0, kHistoryRoot.size()) != kHistoryRoot) return {};
            p.remove_prefix(kHistoryRoot.size());
            while (!p.empty() && p.back() == '/') p.remove_suffix(1);
            return p;
        };
        // This machine's own history is read first: once it has begun nothing is offered, and the
        // others need not be read (a slow bucket takes its time over each read).
        std::stable_partition(listed->begin(), listed->end(),
                              [&](const std::string& p) { return id_of(p) == machine_id; });
        std::vector<CandidateReading> candidates;
        for (const std::string& p : *listed) {
            const std::string_view id = id_of(p);
            // One unreadable history stops the whole detection. The marker is written only after
            // the loop, so a partly measured list does not reach the disk.
            auto reading = TRY(read_prefix(client, p));
            if (id == machine_id && reading.any_object) return {};
            auto counter = TRY(read_usage_counter(client, p));
            if (id == machine_id) {
                // A counter alone also shows that this machine's own history has begun, even
                // though read_prefix saw no objects.
                if (counter) return {};
                // An empty prefix of this machine's own is no obstacle, but it is not a candidate
                // for adoption either.
                continue;
            }
            if (reading.any_object) {
                candidates.push_back(CandidateReading{reading.last_write, counter, std::string(id),
                                                      reading.used_bytes});
            }
        }
        // With nothing to offer no marker is written, and one already on disk stays as it is.
        if (candidates.empty()) return {};
        PendingMarker marker{std::string(machine_id), std::move(candidates), now, now,
                             now + kPendingLifetime};
        auto written = marker.write(data_root);
        if (!written) {
            return brantel_engine::Err{
                Refusal::with_text(Refusal::Kind::LocalStateFailed, written.error().text())};
        }
        return {};
    };
    auto result = run();
    // No refusal covers several endings: a marker was written, this machine's own history had
    // begun, or no candidate was found. A caller that needs to know which must load the marker.
    if (result) return std::nullopt;
    brantel_engine::log::emit(brantel_engine::log::Level::warn, kLogTarget,
                              "brantel: adoption detection stopped: " + result.error().text());
    return result.error();
}

Result<void, Refusal> refresh(const fs::path& data_root, const brantel_engine::r2::Client& client,
                              std::uint64_t now) {
    // No machine id is passed, so a binding would read as OtherMac; that does not matter here,
    // because step looks only at pending for a refresh.
    const Facts facts = gather(data_root, std::nullopt, now);
    const Outcome outcome = step(facts, RefreshEvent{});
    if (!std::holds_alternative<Action>(outcome) ||
        std::get<Action>(outcome) != Action::Remeasure) {
        return brantel_engine::Err{Refusal::of(Refusal::Kind::NothingPending)};
    }
    auto marker = PendingMarker::load(data_root);
    // Facts carries only the flag, so the marker is read a second time, and it may have gone since
    // gather saw it.
    if (!marker) return brantel_engine::Err{Refusal::of(Refusal::Kind::NothingPending)};
    for (auto& c : marker->candidates) {
        // The new figures go into the copy in memory. If a read fails, the function returns before
        // the write and the marker on disk keeps its old figures and probed_at.
        auto reading = TRY(read_prefix(client, history_prefix(c.id)));
        c.used_bytes = reading.used_bytes;
        c.last_write_at = reading.last_write;
    }
    // Only probed_at moves; expires_at stays, so measuring again does not prolong the offer.
    marker->probed_at = now;
    auto written = marker->write(data_root);
    if (!written) {
        return brantel_engine::Err{
            Refusal::with_text(Refusal::Kind::LocalStateFailed, written.error().text())};
    }
    return {};
}

// --- decision ---

Outcome step(const Facts& facts, const Event& event) {
    if (const auto* confirm = std::get_if<ConfirmEvent>(&event)) {
        // Confirming the prefix this machine is already bound to is allowed without a pending
        // offer, so a confirmation can be sent again: it yields Repeat once a restart has been
        // requested, and Link before that.
        if (facts.binding == BindingFact::ThisMac && confirm->prefix == facts.bound_prefix) {
            return facts.restart ? Action::Repeat : Action::Link;
        }
        // Must come after the test above. What is left is a binding to another prefix or one of
        // another machine, and either blocks the link even while an offer is pending.
        if (facts.binding != BindingFact::None) {
            return Refusal::with_text(Refusal::Kind::AlreadyBound, facts.bound_prefix);
        }
        if (facts.pending) return Action::Link;
        return Refusal::of(Refusal::Kind::NothingPending);
    }
    // Events other than a confirmation end here, and a binding plays no part in them.
    if (facts.pending) return Action::Remeasure;
    return Refusal::of(Refusal::Kind::NothingPending);
}

Facts gather(const fs::path& data_root, std::optional<std::string_view> machine_id,
             std::uint64_t now) {
    Facts facts;
    if (auto binding = BindingRecord::load(data_root)) {
        // Without a machine id, or with a different one, an existing record counts as OtherMac.
        facts.binding = machine_id && binding->machine_id == *machine_id ? BindingFact::ThisMac
                                                                         : BindingFact::OtherMac;
        facts.bound_prefix = binding->bound_prefix;
    }
    // The offer ends at expires_at itself: with 1000 there, it is pending at 999 and no longer at
    // 1000.
    if (auto marker = PendingMarker::load(data_root)) facts.pending = now < marker->expires_at;
    facts.restart = restart_requested(data_root);
    return facts;
}

std::string bound_prefix_or(const fs::path& data_root, std::string_view machine_id) {
    // A binding recorded for another machine id is ignored, so it cannot redirect this machine;
    // the fallback is the machine's own history.
    if (auto binding = BindingRecord::load(data_root);
        binding && binding->machine_id == machine_id) {
        return binding->bound_prefix;
    }
    return history_prefix(machine_id);
}

// Only the file's presence counts; its content is not read.
bool restart_requested(const fs::path& data_root) {
    return present(file(data_root, kRestartFile));
}

// A failure is dropped, and the marker may then remain, so restart_requested can still answer true
// afterwards.
void clear_restart_marker(const fs::path& data_root) {
    (void)remove_durable(file(data_root, kRestartFile));
}

// Withdraws the offer by removing its marker, and succeeds when there is none. Nothing records the
// dismissal, so a later detect can write the offer again.
Result<void, IoError> dismiss(const fs::path& data_root) {
    return remove_durable(file(data_root, kPendingFile));
}

}  // namespace brantel_daemon::adoption
