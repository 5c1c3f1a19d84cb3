// How much the daemon's log takes from whoever makes it write: repeated lines of one kind pass a
// few a second, and the rest are counted and reported in one line ("N similar lines suppressed
// in the last T s") once their second is over. A kind is the level, the target, the source and
// the message with its runs of digits set aside, so that lines differing only in a peer's port
// or a count are one kind. The day's file has a size cap, kept by the file itself (logging.hpp).
//
// Lines that peers cause without a password (log::Source::peer: framing errors, refused logons,
// connections closed for want of a logon, control requests without the token) share one budget
// of bytes on top of that, a bucket of `kPeerBurstBytes` refilled at `kPeerBytesPerSecond`. A
// line the budget cannot take is counted with its kind like a suppressed one, and a kind's count
// waits until the budget can take the line that reports it; nothing is lost from the counts.
// Lines take the budget only above `kPeerReserveBytes`, which stays for those counts.
//
// Worst case: in one UTC day of one run, the peers' lines, their counts included, write at most
// the full bucket plus a day of refill, 262,144 + 48 * 86,400 = 4,409,344 bytes (4.2 MiB), about
// a quarter of the day's 16 MiB cap; every kind together, however many, cannot make them reach
// it, so the daemon's own warnings and errors keep their room. (Each kind alone may write five
// lines a second, some 80 MB a day: the budget is what bounds them together.) When the daemon
// exits it writes one more line for each kind whose count is still held (`RateLimiter::all`);
// the next run starts with a full bucket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/log.hpp"

namespace brantel_daemon::logging {

inline constexpr std::size_t kLinesPerKind = 5;  // in each window
inline constexpr std::chrono::milliseconds kKindWindow{1000};
// Kinds tracked at once; lines of further kinds share one kind until the window is over.
inline constexpr std::size_t kMaxKinds = 1024;
// A day's log file stops taking anything but errors past this size.
inline constexpr std::uint64_t kDayCap = 16ull << 20;
// The peers' shared budget (see above).
inline constexpr std::uint64_t kPeerBurstBytes = 256ull << 10;
inline constexpr std::uint64_t kPeerBytesPerSecond = 48;
inline constexpr std::uint64_t kPeerReserveBytes = 512;
static_assert(kPeerBurstBytes + kPeerBytesPerSecond * 86400 < kDayCap / 2,
              "the peers' lines keep well below the day's cap");

// One line that stands for the lines of one kind that did not pass.
struct Suppressed {
    brantel_engine::log::Level level;
    std::string target;
    std::string like;  // the message of the first of them
    std::uint64_t count = 0;
    std::uint64_t seconds = 0;  // since the window of the first of them began (whole, at least 1)
    brantel_engine::log::Source source = brantel_engine::log::Source::daemon;
    // "N similar lines suppressed in the last T s"
    std::string message() const;
};

// A bucket of bytes: full at first, refilled at a steady rate up to its size.
class ByteBudget {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    ByteBudget(std::uint64_t burst, std::uint64_t per_second);
    // Takes `bytes` when more than `bytes + keep` are there; false (nothing taken) otherwise.
    bool take(std::uint64_t bytes, TimePoint now, std::uint64_t keep = 0);

  private:
    void refill(TimePoint now);
    static constexpr std::uint64_t kScale = 1'000'000;  // tokens are millionths of a byte
    std::uint64_t full_;
    std::uint64_t per_second_;
    std::uint64_t tokens_;
    std::optional<TimePoint> last_;
};

// The peers' shared budget: what it holds at once, what it gains a second, and what of it only
// the counts may take.
struct PeerBudget {
    std::uint64_t burst = kPeerBurstBytes;
    std::uint64_t per_second = kPeerBytesPerSecond;
    std::uint64_t reserve = kPeerReserveBytes;
};

class RateLimiter {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The bytes of the line that reports a count (the peers' budget pays for it).
    using Measure = std::function<std::uint64_t(const Suppressed&)>;
    // The bytes of the line being admitted.
    using Size = std::function<std::uint64_t()>;
    struct Verdict {
        bool pass = false;
        // What an earlier window of this kind held back, to be written before the line.
        std::optional<Suppressed> before;
    };
    explicit RateLimiter(std::size_t per_window = kLinesPerKind,
                         std::chrono::milliseconds window = kKindWindow,
                         std::size_t max_kinds = kMaxKinds, PeerBudget peers = PeerBudget{},
                         Measure measure = nullptr);

    // `bytes`: the line's size, which a peer's line pays from the shared budget; asked for only
    // when the line's kind would let it pass, so a line the kind holds back is never measured.
    Verdict admit(brantel_engine::log::Level level, std::string_view target,
                  std::string_view message, TimePoint now,
                  brantel_engine::log::Source source = brantel_engine::log::Source::daemon,
                  const Size& bytes = nullptr);
    // The counts of every kind whose window is over (each reported once), oldest first; kinds
    // with nothing held back are forgotten. A peers' count the budget cannot take yet stays.
    std::vector<Suppressed> due(TimePoint now);
    // Every count held back so far, whatever its window and the budget (the daemon's last lines
    // before it exits: at most one for each kind), oldest first; the kinds are forgotten.
    std::vector<Suppressed> all(TimePoint now);

  private:
    struct Kind {
        brantel_engine::log::Level level;
        std::string target;
        brantel_engine::log::Source source;
        TimePoint window_start;
        std::size_t passed = 0;
        std::uint64_t suppressed = 0;
        TimePoint suppressed_since;
        std::string like;
    };
    Suppressed count_of(const Kind& kind, TimePoint now) const;
    // The kind's count when it may be written now (paid from the budget for a peers' kind), and
    // the kind cleared of it; nothing, and the kind untouched, when it must wait.
    std::optional<Suppressed> take_count(Kind& kind, TimePoint now);

    std::size_t per_window_;
    std::chrono::milliseconds window_;
    std::size_t max_kinds_;
    std::uint64_t reserve_;
    Measure measure_;
    std::mutex mu_;
    ByteBudget peers_;
    std::unordered_map<std::string, Kind> kinds_;
};

// The kind's key of a line: level, source, target and the message with each run of digits as "#".
std::string kind_key(brantel_engine::log::Level level, std::string_view target,
                     std::string_view message,
                     brantel_engine::log::Source source = brantel_engine::log::Source::daemon);

}  // namespace brantel_daemon::logging
