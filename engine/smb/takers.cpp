/*
 * Keeps a table of connections by id, under one mutex, and chooses which to close when room runs
 * short. An entry starts with hold, is refreshed by update and ends with let_go or gone. Between
 * them, pick compares the latest standings and marks its choice, a mark that let_go respects and
 * that stops further picks while it stands.
 */
#include "engine/smb/takers.hpp"

#include <algorithm>
#include <tuple>

namespace brantel_engine::server {

void Takers::hold(std::uint64_t id, Close close) {
    std::lock_guard lock(mu_);
    // Replaces any entry already under this id, clearing its standing and its picked mark.
    entries_[id] = Entry{std::move(close), {}, false};
}

void Takers::update(std::uint64_t id, const Standing& standing) {
    std::lock_guard lock(mu_);
    // An unknown id is ignored, so a late update cannot bring back an erased entry.
    if (auto it = entries_.find(id); it != entries_.end()) it->second.standing = standing;
}

void Takers::let_go(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end() && !it->second.picked) entries_.erase(it);
}

void Takers::gone(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

std::optional<Takers::Picked> Takers::pick(std::uint64_t asker) {
    std::lock_guard lock(mu_);
    const auto me = entries_.find(asker);
    if (me == entries_.end()) return std::nullopt;
    if (std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.picked; }))
        return std::nullopt;
    const Standing& mine = me->second.standing;
    const auto serves_mine = [&](const Standing& s) { return s.in_memory > 0 && s.share == mine.share; };
    // Slowest first, then memory before a file, then the most held.
    const auto rank = [&](const Standing& s) {
        // The smallest tuple wins: false sorts before true, and ~ turns the larger total into the
        // smaller key, so a total of 10 beats 4.
        return std::make_tuple(s.pace, !serves_mine(s), ~(s.in_memory + s.on_disk));
    };
    auto chosen = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Standing& s = it->second.standing;
        if (!s.judged || (!serves_mine(s) && s.on_disk == 0)) continue;
        // The asker goes only when its peer took nothing: one that takes its answers, however
        // slowly, is left to those that take them faster.
        if (it == me ? s.pace > 0 : mine.judged ? s.pace > mine.pace : s.pace > 0) continue;
        // The strict comparison keeps the first of equals, which is the lowest id since the map is
        // ordered.
        if (chosen == entries_.end() || rank(s) < rank(chosen->second.standing)) chosen = it;
    }
    if (chosen == entries_.end()) return std::nullopt;
    chosen->second.picked = true;
    return Picked{chosen->first, chosen->second.close};
}

std::size_t Takers::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::optional<Takers::Standing> Takers::standing_for_test(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.standing;
}

}  // namespace brantel_engine::server
