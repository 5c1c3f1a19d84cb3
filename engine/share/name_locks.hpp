// The order in which commands touch the share's names. The bucket keys every object by its
// file's name, so a change of names (a rename, a removal) and a step that uses a name for its
// object (a commit, an open) must not interleave: a commit racing a rename of its folder would
// leave the object under a name that no longer exists. Each takes its names here first: a
// change holds the names it changes, with everything below them, from its first step to its
// last, the bucket's included; a use holds its file's name.
//
// Names are compared as the share finds them (ASCII letters regardless of case). Two changes
// conflict when a name of one is a name of the other or lies below it; a use conflicts with a
// change of its own name or of a folder above it (a folder stays usable while something inside
// it is renamed); uses never conflict with each other. Holds are granted in the order asked, so
// a change is not kept waiting by a stream of later uses. A command takes at most one hold at a
// time (a second, asked while holding one, could wait behind a hold that waits for the first).
//
// A change whose bucket part could not be finished keeps its names (`stand`, or a hold handed
// over) until it is: it stays in the queue without a thread waiting for it, and everything
// asked after it that meets its names waits behind it.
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
    // Asks for `names` without waiting: the hold takes its place in the queue at once, and is
    // granted once nothing asked before it conflicts with it (`granted`).
    Hold stand(const std::vector<std::string>& names, Mode mode);
    // Whether `hold` is granted now (false for an empty hold).
    bool granted(const Hold& hold) const;

    // Whether a change of `changed` reaches `used` (the name itself or a folder above it).
    static bool reaches(std::string_view changed, std::string_view used);

    // Whether holds asked now for `names` in `mode` would wait for others; never waits itself.
    bool would_wait(const std::vector<std::string>& names, Mode mode) const;

    // Holds granted or asked for now (for tests).
    std::size_t size() const;

  private:
    static Entry entry_of(const std::vector<std::string>& names, Mode mode);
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
