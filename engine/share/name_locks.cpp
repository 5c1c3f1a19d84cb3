/*
 * Keeps one queue of requested names and works out from it who may go ahead: no entry records that
 * it was granted, so this is judged afresh from the entries before it. `acquire` and `stand` both
 * append an entry and return a Hold pointing at it, the first after waiting its turn, the second
 * at once. Ending a Hold erases its entry and wakes the waiters to test their places again. Names
 * are split and folded before the mutex is taken.
 */
#include "engine/share/name_locks.hpp"

#include "base/blocking.hpp"

namespace brantel_engine::handles {

namespace {

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` is `b` or a folder above it.
bool at_or_above(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() > b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

std::vector<std::string> folded_components(std::string_view name) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // For "\\A\\b\\" the empty stretches between separators are skipped, leaving "a" and "b";
    // after a last component with no separator, `at` passes the size and the loop ends.
    while (at < name.size()) {
        std::size_t end = name.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = name.size();
        if (end > at) {
            std::string c(name.substr(at, end - at));
            for (char& ch : c) ch = fold(ch);
            out.push_back(std::move(c));
        }
        at = end + 1;
    }
    return out;
}

// Clearing `owner_` first makes a second call do nothing. The NameLocks must outlive its holds,
// since this reaches into its list and mutex.
void NameLocks::Hold::release() {
    if (!owner_) return;
    NameLocks* owner = owner_;
    owner_ = nullptr;
    {
        std::lock_guard lock(owner->mutex_);
        owner->entries_.erase(entry_);
    }
    owner->changed_.notify_all();
}

// A change of "a" conflicts with a use of "a/b", but a change of "a/b" does not conflict with a
// use of "a".
bool NameLocks::conflict(const Entry& a, const Entry& b) {
    constexpr auto use = static_cast<std::uint8_t>(Mode::Use);
    if (a.mode == use && b.mode == use) return false;
    for (const auto& x : a.names)
        for (const auto& y : b.names) {
            // A change reaches its names and everything below them; a use only its own name.
            if (a.mode != use && at_or_above(x, y)) return true;
            if (b.mode != use && at_or_above(y, x)) return true;
        }
    return false;
}

// Entries still waiting count as much as granted ones, which keeps the order asked.
bool NameLocks::grantable(std::list<Entry>::iterator it) const {
    for (auto before = entries_.begin(); before != it; ++before)
        if (conflict(*before, *it)) return false;
    return true;
}

std::optional<NameLocks::Hold> NameLocks::acquire(const std::vector<std::string>& names, Mode mode,
                                                  Clock::time_point deadline) {
    Entry entry = entry_of(names, mode);
    std::unique_lock lock(mutex_);
    auto it = entries_.insert(entries_.end(), std::move(entry));
    if (!grantable(it)) {
        blocking::BlockingRegion waiting;
        // A deadline already past still gets one last test, so names freed just in time are
        // granted.
        if (!changed_.wait_until(lock, deadline, [&] { return grantable(it); })) {
            entries_.erase(it);
            lock.unlock();
            // Those asked after it may be grantable now.
            changed_.notify_all();
            return std::nullopt;
        }
    }
    return Hold(this, it);
}

bool NameLocks::reaches(std::string_view changed, std::string_view used) {
    return at_or_above(folded_components(changed), folded_components(used));
}

NameLocks::Entry NameLocks::entry_of(const std::vector<std::string>& names, Mode mode) {
    Entry entry;
    entry.mode = static_cast<std::uint8_t>(mode);
    for (const auto& n : names) entry.names.push_back(folded_components(n));
    return entry;
}

NameLocks::Hold NameLocks::stand(const std::vector<std::string>& names, Mode mode) {
    // Appending last cannot make an earlier entry grantable, so nobody is woken.
    Entry entry = entry_of(names, mode);
    std::lock_guard lock(mutex_);
    return Hold(this, entries_.insert(entries_.end(), std::move(entry)));
}

bool NameLocks::would_wait(const std::vector<std::string>& names, Mode mode) const {
    const Entry entry = entry_of(names, mode);
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (conflict(e, entry)) return true;
    return false;
}

bool NameLocks::granted(const Hold& hold) const {
    // Tested first because an empty hold's iterator points into no list.
    if (hold.owner_ != this) return false;
    std::lock_guard lock(mutex_);
    return grantable(hold.entry_);
}

std::size_t NameLocks::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace brantel_engine::handles
