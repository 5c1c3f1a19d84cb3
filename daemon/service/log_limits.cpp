#include "daemon/service/log_limits.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brantel_daemon::logging {
namespace {

using namespace std::chrono;

// The key shared by the lines of kinds met while the table is full.
const std::string kOverflowKey;

}  // namespace

std::string Suppressed::message() const {
    return fmt::format("{} similar lines suppressed in the last {} s", count, seconds);
}

std::string kind_key(brantel_engine::log::Level level, std::string_view target,
                     std::string_view message) {
    std::string key;
    key.reserve(target.size() + message.size() + 3);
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

RateLimiter::RateLimiter(std::size_t per_window, milliseconds window, std::size_t max_kinds)
    : per_window_(per_window), window_(window), max_kinds_(max_kinds) {}

Suppressed RateLimiter::report(Kind& kind, TimePoint now) const {
    const auto span =
        now > kind.suppressed_since ? now - kind.suppressed_since : TimePoint::duration{};
    const auto whole = duration_cast<seconds>(span + milliseconds(500)).count();  // to the nearest
    Suppressed s{kind.level, kind.target, std::move(kind.like), kind.suppressed,
                 static_cast<std::uint64_t>(std::max<std::int64_t>(1, whole))};
    kind.suppressed = 0;
    kind.like.clear();
    return s;
}

RateLimiter::Verdict RateLimiter::admit(brantel_engine::log::Level level, std::string_view target,
                                        std::string_view message, TimePoint now) {
    std::string key = kind_key(level, target, message);
    std::lock_guard lock(mu_);
    auto it = kinds_.find(key);
    if (it == kinds_.end()) {
        if (kinds_.size() >= max_kinds_) key = kOverflowKey;
        it =
            kinds_.try_emplace(std::move(key), Kind{level, std::string(target), now, 0, 0, now, {}})
                .first;
    }
    Kind& kind = it->second;
    Verdict verdict;
    if (now - kind.window_start >= window_ || now < kind.window_start) {
        if (kind.suppressed > 0) verdict.before = report(kind, now);
        kind.window_start = now;
        kind.passed = 0;
    }
    if (kind.passed < per_window_) {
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
    std::vector<std::pair<TimePoint, Suppressed>> out;
    std::lock_guard lock(mu_);
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& kind = it->second;
        if (now - kind.window_start < window_ && now >= kind.window_start) {
            ++it;
            continue;
        }
        if (kind.suppressed > 0) {
            const auto since = kind.suppressed_since;
            out.emplace_back(since, report(kind, now));
        }
        it = kinds_.erase(it);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Suppressed> reports;
    reports.reserve(out.size());
    for (auto& [since, s] : out) reports.push_back(std::move(s));
    return reports;
}

}  // namespace brantel_daemon::logging
