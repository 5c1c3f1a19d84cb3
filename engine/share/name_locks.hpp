// The order in which commands touch the share's names. The bucket keys every object by its
// file's name, so a change of names (a rename, a removal) and a step that uses a name for its
// object (a commit, an open) must not interleave: a commit racing a rename of its folder would
// leave the object under a name that no longer exists. Each takes its names here first: a
// change holds the names it changes, with everything below them, from its first step to its
// last, the bucket's included; a use holds its file's name.
//
// Two holds conflict when a name of one is a name of the other or lies below it, compared as
// the share finds names (ASCII letters regardless of case), and at least one of them changes
// names; uses never conflict with each other. Holds are granted in the order asked, so a
// change is not kept waiting by a stream of later uses. A command takes at most one hold at a
// time (a second, asked while holding one, could wait behind a hold that waits for the first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantel_engine::handles {

class NameLocks {
    struct Entry {
        std::vector<std::vector<std::string>> names;  // each split into folded components
        std::uint8_t mode = 0;
    };

  public:
    enum class Mode : std::uint8_t { Use, Change };
    using Clock = std::chrono::steady_clock;

    // Granted names, given back when it ends.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept : owner_(other.owner_), entry_(other.entry_) {
            other.owner_ = nullptr;
        }
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = other.owner_;
                entry_ = other.entry_;
                other.owner_ = nullptr;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void release();

      private:
        friend class NameLocks;
        Hold(NameLocks* owner, std::list<Entry>::iterator entry) : owner_(owner), entry_(entry) {}
        NameLocks* owner_ = nullptr;
        std::list<Entry>::iterator entry_{};
    };

    // Names are share-relative, components separated by "/" or "\" (leading separators and
    // empty components do not count; the empty name is the share's root, above every name).
    // Nothing when they could not be had by `deadline`.
    std::optional<Hold> acquire(const std::vector<std::string>& names, Mode mode,
                                Clock::time_point deadline);

    // Whether holds asked now for `names` in `mode` would wait for others; never waits itself.
    bool would_wait(const std::vector<std::string>& names, Mode mode) const;

    // Holds granted or asked for now (for tests).
    std::size_t size() const;

  private:
    static bool conflict(const Entry& a, const Entry& b);
    // Whether `it` conflicts with none asked before it; under mutex_.
    bool grantable(std::list<Entry>::iterator it) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> entries_;  // in the order asked
};

// "a/b" and "\\A\\b\\" name one place; its folded components.
std::vector<std::string> folded_components(std::string_view name);

}  // namespace brantel_engine::handles
