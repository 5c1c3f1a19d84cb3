// How much the daemon's log takes from whoever makes it write: repeated lines of one kind pass a
// few a second, and the rest are counted and reported in one line ("N similar lines suppressed
// in the last T s") once their second is over. A kind is the level, the target and the message
// with its runs of digits set aside, so that lines differing only in a peer's port or a count
// are one kind. The day's file has a size cap, kept by the file itself (logging.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// One line that stands for the lines of one kind that did not pass.
struct Suppressed {
    brantel_engine::log::Level level;
    std::string target;
    std::string like;  // the message of the first of them
    std::uint64_t count = 0;
    std::uint64_t seconds = 0;  // since the window of the first of them began (whole, at least 1)
    // "N similar lines suppressed in the last T s"
    std::string message() const;
};

class RateLimiter {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Verdict {
        bool pass = false;
        // What an earlier window of this kind held back, to be written before the line.
        std::optional<Suppressed> before;
    };

    explicit RateLimiter(std::size_t per_window = kLinesPerKind,
                         std::chrono::milliseconds window = kKindWindow,
                         std::size_t max_kinds = kMaxKinds);

    Verdict admit(brantel_engine::log::Level level, std::string_view target,
                  std::string_view message, TimePoint now);
    // The counts of every kind whose window is over (each reported once), oldest first; kinds
    // with nothing held back are forgotten.
    std::vector<Suppressed> due(TimePoint now);

  private:
    struct Kind {
        brantel_engine::log::Level level;
        std::string target;
        TimePoint window_start;
        std::size_t passed = 0;
        std::uint64_t suppressed = 0;
        TimePoint suppressed_since;
        std::string like;
    };
    Suppressed report(Kind& kind, TimePoint now) const;

    std::size_t per_window_;
    std::chrono::milliseconds window_;
    std::size_t max_kinds_;
    std::mutex mu_;
    std::unordered_map<std::string, Kind> kinds_;
};

// The kind's key of a line: level, target and the message with each run of digits as "#".
std::string kind_key(brantel_engine::log::Level level, std::string_view target,
                     std::string_view message);

}  // namespace brantel_daemon::logging
