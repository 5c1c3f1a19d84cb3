// The names that folder listings read ahead for their next pages, kept within one budget for the
// whole daemon.
//
// A listing always knows where it stands without them: the last name it passed (see
// ListingCursor). What it read ahead only spares it reading its folder again, so however many
// listings are open, the names they keep stay within the budget: when keeping a listing's names
// would pass it, the names kept longest without use are dropped (the session's own first while it
// holds its share or more), and those listings read their folder again at their next page. A
// listing takes its names out while a page uses them and gives back the rest; names out of the
// store are a page's working memory, which one request at a time per connection holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace brantel_engine::handles {

struct ListingLimits {
    std::size_t total = 64u << 20;        // the names of every listing of the daemon
    std::size_t per_session = 16u << 20;  // those of one session's listings
    std::size_t per_listing = 1u << 20;   // what one listing reads ahead at a time
};

class ListingCaches : public std::enable_shared_from_this<ListingCaches> {
  public:
    using Limits = ListingLimits;
    // What each kept entry costs beside its names (its place in the store's maps).
    static constexpr std::size_t kEntryCost = 128;

    // A listing's claim on the names it kept, given up when the listing ends or its handle
    // closes. Empty when nothing is kept (or never was). A copy claims nothing: a copied listing
    // knows its place and reads its folder again.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) {}
        Lease& operator=(const Lease& other) {
            if (this != &other) reset();
            return *this;
        }
        ~Lease();

      private:
        friend class ListingCaches;
        Lease(std::shared_ptr<ListingCaches> store, std::uint64_t id)
            : store_(std::move(store)), id_(id) {}
        void reset();
        std::shared_ptr<ListingCaches> store_;
        std::uint64_t id_ = 0;
    };

    // Made only as a shared object (its leases hold it).
    explicit ListingCaches(Limits limits = {}) : limits_(limits) {}

    // Keeps `names` for a listing of `session` (a HandleTable's id), dropping the names kept
    // longest without use as the budget needs; an empty lease when they alone pass a limit.
    Lease keep(std::uint64_t session, std::string names);
    // The names the lease kept, taken out of the store (the lease left empty); empty when they
    // were dropped.
    std::string take(Lease& lease);
    // Whether the lease's names are still kept.
    bool holds(const Lease& lease) const;

    // The bytes kept (names and entries), in all and for one session; how many entries were
    // dropped for the budget since the store was made.
    std::size_t bytes() const;
    std::size_t bytes_of(std::uint64_t session) const;
    std::uint64_t dropped() const;

    Limits limits() const;
    void set_limits(Limits limits);

  private:
    struct Entry {
        std::uint64_t session = 0;
        std::string names;
        std::size_t cost = 0;
    };
    struct Session {
        std::size_t bytes = 0;
        std::set<std::uint64_t> ids;  // oldest first
    };
    // Removes an entry under the mutex; its names go to `freed`, released after the mutex.
    void erase(std::map<std::uint64_t, Entry>::iterator it, std::vector<std::string>& freed);
    void release(std::uint64_t id);

    mutable std::mutex mutex_;
    Limits limits_;
    // Ids rise with every keep, so the map runs from the entry kept longest ago.
    std::map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::uint64_t, Session> sessions_;
    std::size_t bytes_ = 0;
    std::uint64_t last_id_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace brantel_engine::handles
