// Structured log events: a level, a target (the emitting module's path), a message and fields.
// The engine only emits; the daemon decides where events go (files, filters) by installing a
// backend at start-up. Until then events go to spdlog's default logger at level info.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brantel_engine::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Whose doing a line is: the daemon's own work, or what a peer sent, which needs no password (a
// connection's frames and logons, a control request without the token). The daemon's log gives
// the peers' lines one budget together, so that they cannot crowd out its own.
enum class Source : std::uint8_t { daemon, peer };

struct Field {
    std::string_view key;
    std::string value;
};
using Fields = std::initializer_list<Field>;

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    Source source = Source::daemon;
};

using Backend = std::function<void(const Event&)>;
using Filter = std::function<bool(Level, std::string_view target)>;

// Installs the process-wide destination and filter of events. Thread-safe.
void set_backend(Backend backend, Filter filter);
// Restores the default (spdlog's default logger, level info and above).
void reset_backend();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {},
          Source source = Source::daemon);

std::string_view level_name(Level level);
// "WARN brantel_engine::server: message key=value key2=value2"
std::string format_line(const Event& event);

// Collects every event emitted while it lives, at every level; for tests.
class CaptureForTest {
public:
    CaptureForTest();
    ~CaptureForTest();
    CaptureForTest(const CaptureForTest&) = delete;
    CaptureForTest& operator=(const CaptureForTest&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace brantel_engine::log
