/*
 * Limits how many similar log lines get through and counts the rest. RateLimiter::admit groups
 * lines by kind_key and passes up to a set number per window for each kind; lines from peers must
 * also pay for their bytes from one shared ByteBudget. Suppressed lines are reported later as a
 * count: by admit when the kind's next window opens, by due for windows that have ended, or by
 * all, which empties the table. The lock mu_ guards the table and also the budget, which has none
 * of its own.
 */
#include "daemon/service/log_limits.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brantel_daemon::logging {
namespace {

using namespace std::chrono;
using brantel_engine::log::Source;

// The key shared by the lines of kinds met while the table is full.
std::string overflow_key(Source source) {
    // One character cannot clash with a result of kind_key, which has at least three.
    return std::string(1, source == Source::peer ? 'p' : 'd');
}

}  // namespace

std::string Suppressed::message() const {
    return fmt::format("{} similar lines suppressed in the last {} s", count, seconds);
}

ByteBudget::ByteBudget(std::uint64_t burst, std::uint64_t per_second)
    : full_(burst * kScale), per_second_(per_second), tokens_(full_) {}

void ByteBudget::refill(TimePoint now) {
    if (last_ && now > *last_) {
        const auto us =
            static_cast<std::uint64_t>(duration_cast<microseconds>(now - *last_).count());
        // Past the time a refill from empty takes, the bucket is full whatever the rate.
        const std::uint64_t to_full_us = per_second_ == 0 ? UINT64_MAX : full_ / per_second_ + 1;
        // Below to_full_us the product is at most full_, so a long idle time cannot overflow it. A
        // rate of zero adds nothing.
        tokens_ = us >= to_full_us ? full_ : std::min(full_, tokens_ + us * per_second_);
    }
    last_ = now;  // a clock that steps back adds nothing
}

// `keep` must be left over but is not spent: with 60 bytes in the bucket, taking 50 and keeping 20
// is refused, while keeping 10 succeeds and leaves 10. A refusal costs nothing.
bool ByteBudget::take(std::uint64_t bytes, TimePoint now, std::uint64_t keep) {
    refill(now);
    const std::uint64_t most = full_ / kScale;
    // Compared by subtraction, so that bytes + keep cannot wrap in the sum below.
    if (bytes > most || keep > most - bytes) return false;
    const std::uint64_t want = (bytes + keep) * kScale;
    if (tokens_ < want) return false;
    tokens_ -= bytes * kScale;
    return true;
}

// Each run of digits becomes one '#', so "port 8080 closed" and "port 22 closed" share a kind. The
// zero byte keeps target and message apart: "ab" with "c" differs from "a" with "bc".
std::string kind_key(brantel_engine::log::Level level, std::string_view target,
                     std::string_view message, Source source) {
    std::string key;
    key.reserve(target.size() + message.size() + 4);
    key += source == Source::peer ? 'p' : 'd';
    key += static_cast<char>('0' + static_cast<int>(level));
    key += target;
    key += '\0';
    bool in_digits = false;
    for (char c : message) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit)
            key += c;
        else if (!in_digits)
            key += '#';
        in_digits = digit;
    }
    return key;
}

RateLimiter::RateLimiter(std::size_t per_window, milliseconds window, std::size_t max_kinds,
                         PeerBudget peers, Measure measure)
    : per_window_(per_window),
      window_(window),
      max_kinds_(max_kinds),
      reserve_(peers.reserve),
      measure_(std::move(measure)),
      peers_(peers.burst, peers.per_second) {}

Suppressed RateLimiter::count_of(const Kind& kind, TimePoint now) const {
    const auto span =
        now > kind.suppressed_since ? now - kind.suppressed_since : TimePoint::duration{};
    // 1499 ms gives 1 and 1500 ms gives 2; the report never says less than 1 s.
    const auto whole = duration_cast<seconds>(span + milliseconds(500)).count();  // to the nearest
    return Suppressed{kind.level,
                      kind.target,
                      kind.like,
                      kind.suppressed,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(1, whole)),
                      kind.source};
}

// The caller holds mu_. A peer count the budget cannot pay for stays in the kind, sample included,
// and is tried again later.
std::optional<Suppressed> RateLimiter::take_count(Kind& kind, TimePoint now) {
    Suppressed s = count_of(kind, now);
    if (kind.source == Source::peer && !peers_.take(measure_ ? measure_(s) : 0, now)) return {};
    kind.suppressed = 0;
    kind.like.clear();
    return s;
}

RateLimiter::Verdict RateLimiter::admit(brantel_engine::log::Level level, std::string_view target,
                                        std::string_view message, TimePoint now, Source source,
                                        const Size& bytes) {
    std::string key = kind_key(level, target, message, source);
    std::lock_guard lock(mu_);
    auto it = kinds_.find(key);
    if (it == kinds_.end()) {
        // A full table sends new kinds to one shared entry per source, so it grows at most two
        // past max_kinds_.
        if (kinds_.size() >= max_kinds_) key = overflow_key(source);
        it = kinds_
                 .try_emplace(std::move(key),
                              Kind{level, std::string(target), source, now, 0, 0, now, {}})
                 .first;
    }
    Kind& kind = it->second;
    Verdict verdict;
    if (now - kind.window_start >= window_ || now < kind.window_start) {
        // When the count cannot be paid for, it stays above zero, so the new window passes nothing
        // and its lines add to the count.
        if (kind.suppressed > 0) verdict.before = take_count(kind, now);
        kind.window_start = now;
        kind.passed = 0;
    }
    // A peers' line takes the shared budget only while a count waits for none of it.
    if (kind.passed < per_window_ && kind.suppressed == 0 &&
        (source != Source::peer || peers_.take(bytes ? bytes() : 0, now, reserve_))) {
        ++kind.passed;
        verdict.pass = true;
        return verdict;
    }
    if (kind.suppressed == 0) {
        kind.suppressed_since = kind.window_start;
        kind.like = std::string(message);
    }
    ++kind.suppressed;
    return verdict;
}

std::vector<Suppressed> RateLimiter::due(TimePoint now) {
    // Erasing an element leaves the iterators to the others valid.
    std::vector<decltype(kinds_)::iterator> over;
    std::vector<Suppressed> reports;
    std::lock_guard lock(mu_);
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        const Kind& kind = it->second;
        if (now - kind.window_start < window_ && now >= kind.window_start) {
            ++it;
        } else if (kind.suppressed == 0) {
            // An ended window with no count has nothing to report, so its place is freed for new
            // kinds.
            it = kinds_.erase(it);
        } else {
            over.push_back(it);
            ++it;
        }
    }
    // Oldest first, also in what the budget takes first.
    std::stable_sort(over.begin(), over.end(), [](const auto& a, const auto& b) {
        return a->second.suppressed_since < b->second.suppressed_since;
    });
    for (const auto it : over) {
        // An unpaid kind stays for a later call; the loop goes on, since a smaller report may
        // still fit the budget.
        if (auto s = take_count(it->second, now)) {
            reports.push_back(std::move(*s));
            kinds_.erase(it);
        }
    }
    return reports;
}

// Reports running windows too and asks no budget, so no count is lost when the table is cleared.
std::vector<Suppressed> RateLimiter::all(TimePoint now) {
    std::vector<std::pair<TimePoint, Suppressed>> held;
    std::lock_guard lock(mu_);
    for (const auto& [key, kind] : kinds_)
        if (kind.suppressed > 0) held.emplace_back(kind.suppressed_since, count_of(kind, now));
    kinds_.clear();
    std::stable_sort(held.begin(), held.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Suppressed> reports;
    reports.reserve(held.size());
    for (auto& [since, s] : held) reports.push_back(std::move(s));
    return reports;
}

}  // namespace brantel_daemon::logging
