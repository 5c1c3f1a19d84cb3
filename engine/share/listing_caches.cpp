#include "engine/share/listing_caches.hpp"

#include <utility>

namespace brantel_engine::handles {

ListingCaches::Lease::Lease(Lease&& other) noexcept
    : store_(std::move(other.store_)), id_(std::exchange(other.id_, 0)) {}

ListingCaches::Lease& ListingCaches::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        store_ = std::move(other.store_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ListingCaches::Lease::~Lease() {
    reset();
}

void ListingCaches::Lease::reset() {
    if (store_ && id_ != 0) store_->release(id_);
    store_.reset();
    id_ = 0;
}

void ListingCaches::erase(std::map<std::uint64_t, Entry>::iterator it,
                          std::vector<std::string>& freed) {
    auto session = sessions_.find(it->second.session);
    session->second.bytes -= it->second.cost;
    session->second.ids.erase(it->first);
    if (session->second.ids.empty()) sessions_.erase(session);
    bytes_ -= it->second.cost;
    freed.push_back(std::move(it->second.names));
    entries_.erase(it);
}

ListingCaches::Lease ListingCaches::keep(std::uint64_t session, std::string names) {
    std::vector<std::string> freed;  // released once the mutex is
    std::unique_lock lock(mutex_);
    const std::size_t cost = names.capacity() + kEntryCost;
    if (cost > limits_.per_session || cost > limits_.total) return {};
    for (auto own = sessions_.find(session);
         own != sessions_.end() && own->second.bytes + cost > limits_.per_session;
         own = sessions_.find(session)) {
        erase(entries_.find(*own->second.ids.begin()), freed);
        ++dropped_;
    }
    while (bytes_ + cost > limits_.total) {
        erase(entries_.begin(), freed);
        ++dropped_;
    }
    const std::uint64_t id = ++last_id_;
    entries_.emplace(id, Entry{session, std::move(names), cost});
    auto& own = sessions_[session];
    own.bytes += cost;
    own.ids.insert(id);
    bytes_ += cost;
    lock.unlock();
    return Lease(shared_from_this(), id);
}

std::string ListingCaches::take(Lease& lease) {
    std::string names;
    if (lease.store_.get() != this || lease.id_ == 0) return names;
    std::vector<std::string> freed;
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(lease.id_); it != entries_.end()) {
            erase(it, freed);
            names = std::move(freed.back());
        }
    }
    lease.id_ = 0;
    lease.store_.reset();
    return names;
}

bool ListingCaches::holds(const Lease& lease) const {
    if (lease.store_.get() != this || lease.id_ == 0) return false;
    std::lock_guard lock(mutex_);
    return entries_.count(lease.id_) != 0;
}

void ListingCaches::release(std::uint64_t id) {
    std::vector<std::string> freed;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) erase(it, freed);
}

std::size_t ListingCaches::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ListingCaches::bytes_of(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? 0 : it->second.bytes;
}

std::uint64_t ListingCaches::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

ListingCaches::Limits ListingCaches::limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void ListingCaches::set_limits(Limits limits) {
    std::vector<std::string> freed;
    std::lock_guard lock(mutex_);
    limits_ = limits;
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (bytes_ > limits_.total || sessions_[it->second.session].bytes > limits_.per_session) {
            erase(it, freed);
            ++dropped_;
        }
        it = next;
    }
}

}  // namespace brantel_engine::handles
