// The daemon's log: structured events (engine/log.hpp) filtered by BRANTEL_LOG (else
// SPDLOG_LEVEL, the conventional variable of our logging library, else "info"), formatted on the
// caller's thread and handed to a bounded queue of 128000 lines; one writer thread appends them
// to daily files "brantel.log.YYYY-MM-DD" (UTC) in the data root's folder "logs". A full queue
// drops lines rather than making a caller wait. Nothing goes to standard error. Whoever makes the
// daemon write cannot fill the disk: repeated lines of one kind pass a few a second, the rest are
// counted in one line, what peers cause without a password shares one budget that keeps it far
// below the cap (log_limits.hpp), and past its size cap a day's file takes only errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "daemon/service/log_filter.hpp"
#include "daemon/service/log_limits.hpp"
#include "engine/log.hpp"

namespace brantel_daemon::logging {

inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kFilePrefix = "brantel.log";
inline constexpr std::size_t kQueueLines = 128000;
inline constexpr const char* kFilterVariable = "BRANTEL_LOG";
inline constexpr const char* kConventionalVariable = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultFilter = "info";
inline constexpr std::string_view kAlreadyInstalled =
    "logging subscriber already installed; keeping the first";
inline constexpr std::string_view kLoggingTarget = "brantel_daemon::logging";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "2026-01-02T03:04:05.678901Z"
std::string rfc3339_micros(std::chrono::system_clock::time_point t);
// "brantel.log.2026-01-02"
std::string file_name_for(std::chrono::system_clock::time_point t);
// One line, with its line end: time, level right-aligned in five, "target: ", message, then
// name=value fields. Whatever an event carries, the line reads as one event and its own fields:
// a value holding a space, a double quote, an equals sign or a backslash is written in double
// quotes; a backslash is doubled; C1 controls, line and paragraph separators, format characters
// (the bidirectional ones among them), the other characters that show as nothing and spaces
// other than U+0020 are written as "\u{202e}", and line ends, tabs, other C0 controls, DEL and
// bytes that are not UTF-8 as "\n", "\r", "\t" and "\x1b".
std::string format_line(const brantel_engine::log::Event& event,
                        std::chrono::system_clock::time_point t);

// One line of the suppressed lines' count, with its line end.
std::string format_suppressed(const Suppressed& s, std::chrono::system_clock::time_point t);
// "brantel: today's log reached its cap of N bytes; only errors are written until the next day"
std::string cap_message(std::uint64_t cap);

// The file of the current UTC day in one folder, reopened when the day changes. Past `cap` bytes
// one line says so and only errors are written to it.
class DailyFile {
  public:
    DailyFile(std::filesystem::path folder, Clock clock, std::uint64_t cap = kDayCap);
    ~DailyFile();
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;

    // Opens today's file; false when it cannot be opened.
    bool open();
    // Appends, first switching files when the clock has passed the start of the next UTC day.
    void write(std::string_view bytes, Level level = Level::info);

  private:
    bool open_for(std::chrono::system_clock::time_point now);
    void append(std::string_view bytes);
    std::filesystem::path folder_;
    Clock clock_;
    std::uint64_t cap_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool capped_ = false;
    std::chrono::system_clock::time_point next_day_{};
};

// The bounded queue and its writer thread. Destroying it writes out what is queued and stops.
// `tick`, when given, runs on the writer thread about once a second (it may push lines).
class Writer {
  public:
    using Tick = std::function<void(Writer&)>;
    // Throws std::system_error when the system refuses the thread.
    Writer(std::unique_ptr<DailyFile> file, std::size_t capacity, Tick tick = nullptr);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // False when the line was dropped because the queue was full.
    bool push(std::string line, Level level = Level::info);
    // Waits until every line pushed so far has been written.
    void flush();
    std::uint64_t dropped() const;

  private:
    struct Line {
        std::string text;
        Level level;
    };
    void run();
    std::unique_ptr<DailyFile> file_;
    std::size_t capacity_;
    Tick tick_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable written_cv_;
    std::deque<Line> queue_;
    std::uint64_t pushed_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// What the installation keeps: the filter, the writer (none when the file could not be
// opened; events are then discarded) and the limiter of repeated lines, whose counts the writer
// writes out every second.
struct Subscriber {
    Filter filter;
    std::shared_ptr<Writer> writer;
    Clock clock;
    std::shared_ptr<RateLimiter> limiter;
};

// The filter from BRANTEL_LOG, else SPDLOG_LEVEL, else "info"; unparsable values are skipped.
Filter choose_filter();

// The subscriber for the data root's log folder; fails (with the line to print) only when the
// writer thread cannot be started.
brantel_engine::Result<Subscriber, std::string> build_subscriber(
    const std::filesystem::path& data_root, Filter filter, Clock clock = nullptr);
brantel_engine::Result<void, std::string> install_with_filter(
    const std::filesystem::path& data_root, Filter filter, Clock clock = nullptr);
brantel_engine::Result<void, std::string> install(const std::filesystem::path& data_root);

// Waits until the queued lines are written.
void flush();
// Writes out every count of lines held back so far, then flushes (the daemon calls it before it
// exits, so that the counts of its last seconds, and those the peers' budget kept waiting, are
// not lost).
void finish();

// Test hooks: the same wait; write out the counts of suppressed lines now (as the writer does
// every second); remove the installation (writing out first).
void flush_for_test();
void report_suppressed_for_test();
void uninstall_for_test();

}  // namespace brantel_daemon::logging
